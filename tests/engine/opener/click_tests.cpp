// The link-click script in the real engine: which clicks reach the system's opener, with which
// address. The opener is a stand-in xdg-open on PATH that appends its argument to a file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "demo_service/demo_service.hpp"
#include "harness/engine_harness.hpp"
#include "harness/fake_opener.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {
namespace {

using bridge::Json;
using demo::DemoService;

// Test links in the page, and listeners around the link-click script's that note whether the
// script took the click (prevented its default) and then stop the engine from following it.
constexpr const char* kFixture = R"JS(
const box = document.createElement("div");
box.id = "links";
box.style = "position:fixed;left:0;top:0;z-index:1000;background:#fff;padding:4px";
box.innerHTML = `
  <a id="blank-https" target="_blank" href="https://example.org/page?x=1#top">a</a>
  <a id="blank-caps" target="_blank" href="HTTP://Example.ORG/A b">b</a>
  <a id="blank-mailto" target="_blank" href="mailto:someone@example.org">c</a>
  <a id="blank-tel" target="_blank" href="tel:+49301234567">d</a>
  <a id="plain" href="https://example.org/plain">e</a>
  <a id="self" target="_self" href="https://example.org/self">f</a>
  <a id="blank-ftp" target="_blank" href="ftp://example.org/file">g</a>
  <a id="blank-file" target="_blank" href="file:///etc/hosts">h</a>
  <a id="blank-hash" target="_blank" href="#">i</a>
  <a id="blank-nohref" target="_blank">j</a>
  <a id="blank-span" target="_blank" href="https://example.org/span"><span id="inner-span">k</span></a>
  <a id="prevented" target="_blank" href="https://example.org/prevented"><span id="prevented-span">l</span></a>
  <div id="shadow-host"></div>`;
document.body.append(box);
document.getElementById("prevented-span").addEventListener("click", (e) => e.preventDefault());
const shadow = document.getElementById("shadow-host").attachShadow({ mode: "open" });
shadow.innerHTML = `<a target="_blank" href="https://example.org/shadow"><b id="shadow-b">m</b></a>`;
window.__shadowTarget = shadow.getElementById("shadow-b");
const outer = document.createElement("a");
outer.target = "_blank";
outer.href = "https://example.org/outer";
const inner = document.createElement("a");
inner.target = "_blank";
inner.href = "https://example.org/inner";
inner.id = "nested-inner";
inner.textContent = "n";
outer.append(inner);
box.append(outer);
window.__taken = [];
let preventedBefore = false;
document.addEventListener("click", (e) => { preventedBefore = e.defaultPrevented; });
window.addEventListener("click", (e) => {
  window.__taken.push(!preventedBefore && e.defaultPrevented);
  e.preventDefault();
});
window.__click = (target, init) => {
  const el = typeof target === "string" ? document.getElementById(target) : target;
  el.dispatchEvent(new MouseEvent("click", Object.assign(
    { bubbles: true, cancelable: true, composed: true, button: 0 }, init)));
  return window.__taken[window.__taken.length - 1];
};
)JS";

// A click as the person makes it: button press and release events from the toolkit at the
// element's centre, so the engine makes a trusted event with the real button and modifiers.
void pointer_click(EngineHarness& page, const std::string& id, guint button, guint modifiers = 0) {
    const auto centre = page.eval("const r = document.getElementById(" + Json(id).dump() +
                                  ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
    GtkWidget* widget = GTK_WIDGET(page.view());
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    const double x = centre[0].get<double>();
    const double y = centre[1].get<double>();
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);

    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    motion->motion.window = GDK_WINDOW(g_object_ref(window));
    motion->motion.send_event = TRUE;
    motion->motion.time = GDK_CURRENT_TIME;
    motion->motion.x = x;
    motion->motion.y = y;
    motion->motion.x_root = origin_x + x;
    motion->motion.y_root = origin_y + y;
    motion->motion.state = modifiers;
    gdk_event_set_device(motion, pointer);
    gtk_main_do_event(motion);
    gdk_event_free(motion);
    page.spin(50ms);

    const guint button_mask = button == 1 ? GDK_BUTTON1_MASK : button == 2 ? GDK_BUTTON2_MASK : GDK_BUTTON3_MASK;
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.x_root = origin_x + x;
        event->button.y_root = origin_y + y;
        event->button.button = button;
        event->button.state = modifiers | (type == GDK_BUTTON_RELEASE ? button_mask : 0);
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
        page.spin(50ms);
    }
}

struct ClickCase {
    const char* target;  // element id, or a script expression for the element
    Json init;           // MouseEvent options beyond a bubbling primary click
    std::optional<std::string> opened;
};

TEST(ClickScript, WhichClicksOpen) {
    FakeOpener opener;
    EngineHarness page(with_opener(opener));
    page.eval(kFixture);
    const auto start = page.eval("return location.href;");

    const ClickCase cases[] = {
        {"blank-https", Json::object(), "https://example.org/page?x=1#top"},
        {"blank-caps", Json::object(), "http://example.org/A%20b"},
        {"blank-mailto", Json::object(), "mailto:someone@example.org"},
        {"blank-tel", Json::object(), "tel:+49301234567"},
        {"inner-span", Json::object(), "https://example.org/span"},
        {"nested-inner", Json::object(), "https://example.org/inner"},
        {"window.__shadowTarget", Json::object(), "https://example.org/shadow"},
        {"plain", {{"ctrlKey", true}}, "https://example.org/plain"},
        {"self", {{"shiftKey", true}}, "https://example.org/self"},
        {"blank-https", {{"ctrlKey", true}}, "https://example.org/page?x=1#top"},
        {"plain", Json::object(), std::nullopt},
        {"self", Json::object(), std::nullopt},
        {"blank-https", {{"button", 1}}, std::nullopt},
        {"blank-https", {{"button", 2}}, std::nullopt},
        {"blank-https", {{"altKey", true}}, std::nullopt},
        {"blank-https", {{"metaKey", true}}, std::nullopt},
        {"plain", {{"ctrlKey", true}, {"altKey", true}}, std::nullopt},
        {"prevented-span", Json::object(), std::nullopt},
        {"blank-ftp", Json::object(), std::nullopt},
        {"blank-file", Json::object(), std::nullopt},
        {"blank-hash", Json::object(), std::nullopt},
        {"blank-nohref", Json::object(), std::nullopt},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        const std::string target =
            std::string(c.target).starts_with("window.") ? std::string(c.target) : Json(c.target).dump();
        SCOPED_TRACE(std::string(c.target) + " " + c.init.dump());
        const auto taken = page.eval("return window.__click(" + target + ", " + c.init.dump() + ");");
        EXPECT_EQ(taken, Json(c.opened.has_value()));
        if (c.opened) expected.push_back(*c.opened);
    }

    // Every taken click reaches the opener once, and nothing else does.
    ASSERT_TRUE(page.wait_until([&] { return opener.opened().size() >= expected.size(); }, 20s));
    page.spin(500ms);
    auto opened = opener.opened();
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(page.eval("return location.href;"), start);
}

// Real pointer clicks: a primary click on a "_blank" link opens it, a middle click and an
// Alt-click do not, and Ctrl-click on a link without a target does.
TEST(ClickScript, PointerClicks) {
    FakeOpener opener;
    EngineHarness page(with_opener(opener));
    page.eval(kFixture);
    const auto start = page.eval("return location.href;");

    pointer_click(page, "blank-mailto", 2);
    pointer_click(page, "blank-https", 1, GDK_MOD1_MASK);
    pointer_click(page, "blank-tel", 1);
    ASSERT_TRUE(page.wait_until([&] { return !opener.opened().empty(); }, 20s));
    pointer_click(page, "plain", 1, GDK_CONTROL_MASK);
    ASSERT_TRUE(page.wait_until([&] { return opener.opened().size() >= 2; }, 20s));
    page.spin(500ms);

    EXPECT_EQ(opener.opened(), (std::vector<std::string>{"tel:+49301234567", "https://example.org/plain"}));
    // The middle button makes no "click" at all (the engine sends "auxclick"); the Alt-click
    // reaches the script, which leaves it alone.
    EXPECT_EQ(page.eval("return window.__taken;"), Json({false, true, true}));
    EXPECT_EQ(page.eval("return location.href;"), start);
}

// A failing opener leaves no trace in the page: the call's rejection is swallowed.
TEST(ClickScript, OpenerFailureIsIgnored) {
    TempDir empty("mirastel-click");
    EngineOptions options;
    options.environment["PATH"] = empty.path().string();
    EngineHarness page(options);
    page.eval(std::string(kFixture) +
              "window.__rejections = 0;"
              "window.addEventListener('unhandledrejection', () => { window.__rejections += 1; });");
    EXPECT_EQ(page.eval("return window.__click('blank-https', {});"), Json(true));
    page.spin(1s);
    EXPECT_EQ(page.eval("return window.__rejections;"), Json(0));
}

// The page script of the group: openUrl is permitted within the address scope, openPath is not.
TEST(OpenerNamespace, PageOperations) {
    FakeOpener opener;
    EngineHarness page(with_opener(opener));

    EXPECT_EQ(page.eval("return await __HOST__.opener.openUrl('https://example.org/direct');"), Json(nullptr));
    EXPECT_EQ(page.eval_error("await __HOST__.opener.openUrl('ftp://example.org/x');"),
              "Not allowed to open url ftp://example.org/x");
    EXPECT_EQ(page.eval_error("await __HOST__.opener.openUrl('https://example.org/', 'firefox');"),
              "Not allowed to open url https://example.org/ with firefox");
    EXPECT_EQ(page.eval_error("await __HOST__.opener.openUrl('HTTPS://example.org/');"),
              "Not allowed to open url HTTPS://example.org/");
    EXPECT_EQ(page.eval_error("await __HOST__.opener.openPath('/etc/hosts');"),
              "Command plugin:opener|open_path not allowed by ACL");
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.org/direct"});
}

// The real dashboard: a bookmark card opens in the system's browser and the window stays on the
// dashboard; a card without an address ("#") opens nothing.
TEST(ClickScript, BookmarkCards) {
    FakeOpener opener;
    DemoService service;
    service.set_dashboard({
        {"tenant", {{"name", "Cards"}}},
        {"categories",
         {{{"title", "Links"},
           {"bookmarks",
            {{{"title", "Real"}, {"url", "https://bookmark.example/real"}, {"description", "d"}},
             {{"title", "Empty"}, {"url", ""}, {"description", "d"}}}}}}},
    });
    auto options = with_opener(opener);
    options.local_storage["mirastel.config"] =
        Json{{"baseUrl", service.base_url()}, {"token", DemoService::demo_token}}.dump();
    EngineHarness page(options);
    ASSERT_TRUE(page.wait_for_js("document.querySelectorAll('a.bookmark').length === 2", 20s));
    const auto start = page.eval("return location.href;");

    page.eval("const cards = document.querySelectorAll('a.bookmark'); cards[1].click();");
    page.spin(500ms);
    EXPECT_TRUE(opener.opened().empty());
    page.eval("document.querySelectorAll('a.bookmark')[0].click();");
    ASSERT_TRUE(page.wait_until([&] { return !opener.opened().empty(); }, 20s));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://bookmark.example/real"});
    page.spin(300ms);
    EXPECT_EQ(page.eval("return location.href;"), start);
    EXPECT_EQ(page.eval("return document.querySelectorAll('a.bookmark').length;"), Json(2));
}

}  // namespace
}  // namespace mirastel::test
