// The page from the keyboard and for assistive technology, in the real engine: keys are pressed
// through the toolkit, so the page gets the same events as from a person's keyboard and the
// engine's own default actions (typing, following a focused link) run.

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/fake_opener.hpp"
#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

Json bookmarks(const std::string& name, int count) {
    Json list = Json::array();
    for (int i = 1; i <= count; ++i) {
        const std::string title = name + " " + std::to_string(i);
        list.push_back({{"title", title}, {"url", "https://example.org/" + name + "/" + std::to_string(i)}});
    }
    return list;
}

// Three categories of 7, 2 and 5 cards: with five columns, rows of different lengths.
Json grid_document() {
    return {{"tenant", {{"name", "Keys"}}},
            {"categories",
             {{{"title", "Alpha"}, {"bookmarks", bookmarks("Alpha", 7)}},
              {{"title", "Beta"}, {"bookmarks", bookmarks("Beta", 2)}},
              {{"title", "Gamma"}, {"bookmarks", bookmarks("Gamma", 5)}}}}};
}

class Keyboard : public WebPageTest {
protected:
    FakeOpener opener;

    void open_dashboard(const Json& document, std::optional<std::uint32_t> color_scheme = std::nullopt) {
        service.set_dashboard(document);
        EngineOptions options = with_opener(opener, page_options(signed_in_record()));
        options.portal_color_scheme = color_scheme;
        page = std::make_unique<EngineHarness>(options);
        ASSERT_TRUE(wait_for_view());
        ASSERT_TRUE(shown("dashboard"));
    }

    void focus_card(const std::string& title) {
        page->eval(
            "Array.from(document.querySelectorAll('#grid .bookmark'))"
            ".find((card) => card.querySelector('.title').textContent === " +
            js(title) + ").focus();");
    }

    // The title of the focused card, or "#id" / the tag of any other focused element.
    std::string focused() {
        return page
            ->eval(R"JS(
const element = document.activeElement;
if (element && element.classList.contains('bookmark')) return element.querySelector('.title').textContent;
return element && element.id ? '#' + element.id : String(element && element.tagName);)JS")
            .get<std::string>();
    }
};

TEST_F(Keyboard, ArrowsHomeAndEndMoveBetweenTheDisplayedCards) {
    open_dashboard(grid_document());
    ASSERT_EQ(page->eval("return getComputedStyle(document.querySelector('.cards'))"
                         ".gridTemplateColumns.split(' ').length;"),
              5)
        << "the cases below are written for five columns";
    struct Case {
        const char* from;
        guint key;
        const char* to;
    };
    const Case cases[] = {
        {"Alpha 1", GDK_KEY_Right, "Alpha 2"}, {"Alpha 5", GDK_KEY_Right, "Alpha 6"},
        {"Alpha 7", GDK_KEY_Right, "Beta 1"},  // reading order runs on into the next category
        {"Beta 1", GDK_KEY_Left, "Alpha 7"},   {"Alpha 1", GDK_KEY_Left, "Alpha 1"},  // nothing before the first card
        {"Alpha 2", GDK_KEY_Down, "Alpha 7"},                                         // the card below
        {"Alpha 4", GDK_KEY_Down, "Alpha 7"},  // nothing right below: the last card of the row below
        {"Alpha 7", GDK_KEY_Down, "Beta 2"},   // same column in the next category
        {"Alpha 6", GDK_KEY_Up, "Alpha 1"},    {"Beta 1", GDK_KEY_Up, "Alpha 6"},  // the last row of the category above
        {"Gamma 4", GDK_KEY_Up, "Beta 2"},                                         // the short row above: its last card
        {"Gamma 3", GDK_KEY_Down, "Gamma 3"},                                      // nothing below the last row
        {"Alpha 1", GDK_KEY_Up, "Alpha 1"},    {"Beta 2", GDK_KEY_End, "Gamma 5"},
        {"Gamma 2", GDK_KEY_Home, "Alpha 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + gdk_keyval_name(c.key));
        focus_card(c.from);
        page->press_key(c.key);
        EXPECT_EQ(focused(), c.to);
    }
    // Cards the search hides are skipped, and so are categories left without a card.
    page->eval(
        "const box = document.getElementById('search'); box.value = '1';"
        "box.dispatchEvent(new Event('input'));");
    const Case filtered[] = {
        {"Alpha 1", GDK_KEY_Right, "Beta 1"},
        {"Alpha 1", GDK_KEY_Down, "Beta 1"},
        {"Beta 1", GDK_KEY_Right, "Gamma 1"},
        {"Alpha 1", GDK_KEY_End, "Gamma 1"},
    };
    for (const Case& c : filtered) {
        SCOPED_TRACE(std::string("filtered: ") + c.from + " " + gdk_keyval_name(c.key));
        focus_card(c.from);
        page->press_key(c.key);
        EXPECT_EQ(focused(), c.to);
    }
    EXPECT_EQ(opener.opened(), std::vector<std::string>{}) << "moving the focus opens nothing";
}

TEST_F(Keyboard, SearchBoxFromTheKeyboard) {
    open_dashboard(grid_document());
    const auto selection = [&] {
        return page->eval(
            "const box = document.getElementById('search');"
            "return [box.value, box.selectionStart, box.selectionEnd];");
    };

    const Json start = page->eval("return location.href;");
    // "/" from a card: the search box takes the focus, and the slash is not typed.
    focus_card("Beta 2");
    page->press_key(GDK_KEY_slash);
    EXPECT_EQ(focused(), "#search");
    type("gamma");
    EXPECT_EQ(displayed_cards(), 5);
    // In the search box "/" is a character like any other.
    page->press_key(GDK_KEY_slash);
    EXPECT_EQ(selection(), (Json{"gamma/", 6, 6}));
    page->press_key(GDK_KEY_BackSpace);

    // Ctrl+F from a card selects the whole query, so typing replaces it.
    focus_card("Gamma 2");
    page->press_key(GDK_KEY_f, GDK_CONTROL_MASK);
    EXPECT_EQ(focused(), "#search");
    EXPECT_EQ(selection(), (Json{"gamma", 0, 5}));
    type("  BETA 2 ");
    EXPECT_EQ(displayed_cards(), 1);

    // Enter opens the first displayed card through the link opener, as a click does.
    page->press_key(GDK_KEY_Return);
    ASSERT_TRUE(page->wait_until([&] { return !opener.opened().empty(); }, 10s));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.org/Beta/2"});
    EXPECT_EQ(page->eval("return location.href;"), start) << "the page stays";

    // Escape empties the box and every card returns.
    page->press_key(GDK_KEY_Escape);
    EXPECT_EQ(selection(), (Json{"", 0, 0}));
    EXPECT_EQ(displayed_cards(), 14);
    EXPECT_EQ(page->eval("return Array.from(document.querySelectorAll('#grid .category'))"
                         ".every((section) => getComputedStyle(section).display !== 'none');"),
              true);

    // Enter opens nothing with nothing found, nor in an empty box, where nothing was looked for.
    type("nothing like this");
    page->press_key(GDK_KEY_Return);
    page->eval("const box = document.getElementById('search'); box.value = ''; box.dispatchEvent(new Event('input'));");
    page->press_key(GDK_KEY_Return);
    page->spin(300ms);
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.org/Beta/2"});
    // ArrowDown leads from the box into the grid.
    page->press_key(GDK_KEY_Down);
    EXPECT_EQ(focused(), "Alpha 1");
    // A focused card opens with Enter by the engine's own link activation.
    page->press_key(GDK_KEY_Return);
    ASSERT_TRUE(page->wait_until([&] { return opener.opened().size() >= 2; }, 10s));
    page->spin(300ms);
    EXPECT_EQ(opener.opened(), (std::vector<std::string>{"https://example.org/Beta/2", "https://example.org/Alpha/1"}));
}

TEST_F(Keyboard, CardsCarryTheirFullTexts) {
    const std::string long_title(200, 'T');
    const std::string long_description = "A description far longer than a card " + std::string(150, 'd');
    open_dashboard(
        {{"categories",
          {{{"title", "All"},
            {"bookmarks",
             {{{"title", long_title}, {"url", "https://example.org/long"}, {"description", long_description}},
              {{"url", "https://example.org/untitled"}},
              {{"title", "plain"}}}}}}}});
    EXPECT_EQ(page->eval("return Array.from(document.querySelectorAll('#grid .bookmark'), (card) => card.title);"),
              (Json{long_title + "\n" + long_description, "https://example.org/untitled", "plain"}));
    // The title line is really cut on screen, so the tooltip is needed.
    EXPECT_EQ(page->eval("const line = document.querySelector('#grid .bookmark .title');"
                         "return line.scrollWidth > line.clientWidth;"),
              true);
}

TEST_F(Keyboard, NamesAndStatesForAssistiveTechnology) {
    open_dashboard(DemoService::default_dashboard());
    ASSERT_TRUE(page->wait_for_js("!document.querySelector('.menu-wrap').classList.contains('hidden')"));
    const auto attributes = [&](const std::string& id) {
        return page->eval("const e = document.getElementById(" + js(id) +
                          ");"
                          "return Object.fromEntries(['aria-label', 'aria-expanded', 'aria-controls', 'role', 'title']"
                          ".map((name) => [name, e.getAttribute(name)]));");
    };
    const Json menu_button = attributes("menu-button");
    EXPECT_EQ(menu_button["aria-label"], "About and updates");
    EXPECT_EQ(menu_button["title"], "About and updates");
    EXPECT_EQ(menu_button["aria-expanded"], "false");
    EXPECT_EQ(menu_button["aria-controls"], "menu");
    EXPECT_EQ(page->eval("return document.getElementById('menu').getAttribute('role');"), "menu");
    EXPECT_EQ(attributes("signout")["aria-label"], "Sign out");
    EXPECT_EQ(attributes("login-error")["role"], "alert");
    EXPECT_EQ(attributes("refresh-error")["role"], "alert");
    EXPECT_EQ(attributes("update-progress")["aria-label"], "Update download");
    // The visible texts of the two buttons stay their symbols; the names are for screen readers.
    EXPECT_EQ(text("#menu-button"), "\xE2\x8B\xAF");
    EXPECT_EQ(text("#signout"), "\xE2\x8E\x8B");

    // The expanded state follows the menu, opened and closed with the pointer's clicks.
    page->eval("document.getElementById('menu-button').click();");
    EXPECT_EQ(attributes("menu-button")["aria-expanded"], "true");
    page->eval("document.body.click();");
    EXPECT_EQ(attributes("menu-button")["aria-expanded"], "false");
    EXPECT_TRUE(page->eval("return document.getElementById('menu').classList.contains('hidden');").get<bool>());
}

TEST_F(Keyboard, MenuFromTheKeyboard) {
    open_dashboard(DemoService::default_dashboard());
    ASSERT_TRUE(page->wait_for_js("!document.querySelector('.menu-wrap').classList.contains('hidden')"));
    const auto menu_open = [&] {
        return !page->eval("return document.getElementById('menu').classList.contains('hidden');").get<bool>();
    };
    const auto expanded = [&] {
        return page->eval("return document.getElementById('menu-button').getAttribute('aria-expanded');");
    };
    for (const guint opening : {GDK_KEY_Return, GDK_KEY_space, GDK_KEY_Down}) {
        SCOPED_TRACE(gdk_keyval_name(opening));
        page->eval("document.getElementById('menu-button').focus();");
        page->press_key(opening);
        EXPECT_TRUE(menu_open());
        EXPECT_EQ(expanded(), "true");
        EXPECT_EQ(page->eval("return document.activeElement.textContent;"), "Check for updates");
        page->press_key(GDK_KEY_Escape);
        EXPECT_FALSE(menu_open());
        EXPECT_EQ(expanded(), "false");
        EXPECT_EQ(focused(), "#menu-button");
    }
    // Tab out of the menu closes it.
    page->press_key(GDK_KEY_Return);
    ASSERT_TRUE(menu_open());
    page->press_key(GDK_KEY_Tab);
    EXPECT_TRUE(page->wait_for_js("document.getElementById('menu').classList.contains('hidden')", 2s));
    EXPECT_EQ(expanded(), "false");
    EXPECT_EQ(focused(), "#signout");
}

TEST_F(Keyboard, FocusRingsInBothSchemes) {
    const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR");
    struct Scheme {
        const char* name;
        std::uint32_t portal_value;
        const char* ring;
    };
    for (const Scheme& scheme : {Scheme{"light", 0, "rgb(79, 70, 229)"}, Scheme{"dark", 1, "rgb(129, 140, 248)"}}) {
        SCOPED_TRACE(scheme.name);
        open_dashboard(DemoService::default_dashboard(), scheme.portal_value);
        const auto ring_of = [&](const std::string& selector) {
            return page->eval("const e = document.querySelector(" + js(selector) +
                              "); const s = getComputedStyle(e);"
                              "return [e.matches(':focus-visible'), s.outlineStyle, s.outlineColor, s.outlineWidth];");
        };
        // From the keyboard: a ring on the card.
        focus_card(DemoService::default_dashboard()["categories"][0]["bookmarks"][0]["title"].get<std::string>());
        page->press_key(GDK_KEY_Right);
        EXPECT_EQ(ring_of("#grid .bookmark:focus"), (Json{true, "solid", scheme.ring, "2px"}));
        if (directory) {
            // The pictures on screen drawn first, so that the picture shows the page as a person sees it.
            page->wait_for_js(
                "Array.from(document.querySelectorAll('.favicon img'))"
                ".filter((img) => img.getBoundingClientRect().top < innerHeight)"
                ".every((img) => img.complete && img.naturalWidth > 0)");
            page->spin(200ms);
            page->snapshot(
                (std::filesystem::path(directory) / (std::string("focus-") + scheme.name + ".png")).string());
        }
        page->press_key(GDK_KEY_slash);
        EXPECT_EQ(ring_of("#search"), (Json{true, "solid", scheme.ring, "2px"}));
        page->eval("document.getElementById('signout').focus();");
        page->press_key(GDK_KEY_Shift_L);
        EXPECT_EQ(ring_of("#signout"), (Json{true, "solid", scheme.ring, "2px"}));
        page.reset();
    }
}

// Retry: the stored settings are tried again from "Try again" and when the system is back online.
class Retry : public WebPageTest {};

TEST_F(Retry, TryAgainAfterTheServiceComesBack) {
    const int port = service.port();
    const std::string record = signed_in_record();
    service.stop();
    open_and_settle(record);
    EXPECT_EQ(text("#login-error"), start_failed);
    ASSERT_TRUE(shown("retry"));
    EXPECT_EQ(text("#retry"), "Try again");
    EXPECT_EQ(*stored(), record) << "the settings stay";

    // Still down: the same message, still offered.
    page->eval("document.getElementById('retry').focus();");
    page->press_key(GDK_KEY_Return);
    page->spin(500ms);
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('retry').disabled"));
    EXPECT_TRUE(shown("login"));
    EXPECT_EQ(text("#login-error"), start_failed);
    EXPECT_TRUE(shown("retry"));

    // Back up on the same address: Try again shows the dashboard.
    DemoService again(port);
    page->eval("document.getElementById('retry').focus();");
    page->press_key(GDK_KEY_Return);
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    EXPECT_FALSE(shown("login"));
    EXPECT_EQ(again.requests_to("GET", "/api/dashboard").size(), 1U);
}

TEST_F(Retry, BackOnlineTriesAgainByItself) {
    const int port = service.port();
    const std::string record = signed_in_record();
    service.stop();
    open_and_settle(record);
    ASSERT_TRUE(shown("retry"));
    DemoService again(port);
    page->eval("window.dispatchEvent(new Event('online'));");
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    // Online again while the dashboard is up: nothing more is fetched.
    page->eval("window.dispatchEvent(new Event('online'));");
    page->spin(500ms);
    EXPECT_EQ(again.requests_to("GET", "/api/dashboard").size(), 1U);
}

TEST_F(Retry, OfferedOnlyAfterAFailedStartWithAStoredToken) {
    struct Case {
        const char* name;
        std::function<void(DemoService&)> arrange;
        const char* message;  // nullptr: no error shown
        bool offered;
    };
    const std::vector<Case> cases{
        {"server error at start",
         [](DemoService& s) {
             s.answer_with("GET", "/api/dashboard", {500, "{}"});
         },
         start_failed, true},
        {"token refused at start", [](DemoService& s) { s.set_token("another"); }, token_expired, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset_answers();
        service.set_token(DemoService::demo_token);
        c.arrange(service);
        open_and_settle(signed_in_record());
        EXPECT_EQ(text("#login-error"), c.message);
        EXPECT_EQ(shown("retry"), c.offered);
        page.reset();
    }
    // Without a token there is nothing to try again, whatever the network says.
    service.reset_answers();
    service.set_token(DemoService::demo_token);
    service.clear_requests();
    open_and_settle();
    EXPECT_FALSE(shown("retry"));
    page->eval("window.dispatchEvent(new Event('online'));");
    page->spin(300ms);
    EXPECT_TRUE(service.requests_to("GET", "/api/dashboard").empty());
    page.reset();

    // A failed sign-in after a failed start shows its own message, without the offer.
    service.answer_with("GET", "/api/dashboard", {500, "{}"});
    open_and_settle(signed_in_record());
    ASSERT_TRUE(shown("retry"));
    page->eval(
        "document.getElementById('token').value = 'wrong';"
        "document.getElementById('baseUrl').value = " +
        js(service.base_url()) +
        ";"
        "document.getElementById('submit').click();");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('login-error').textContent !== " + js(start_failed)));
    EXPECT_EQ(text("#login-error"), "This token is not valid. Check it, or create a new one.");
    EXPECT_FALSE(shown("retry"));
}

// F5 and Ctrl+R fetch the dashboard again and render it in place.
class Refresh : public Keyboard {};

TEST_F(Refresh, RendersInPlaceAndKeepsTheSearch) {
    open_dashboard(grid_document());
    page->eval(
        "const box = document.getElementById('search'); box.value = 'beta';"
        "box.dispatchEvent(new Event('input'));");
    Json changed = grid_document();
    changed["tenant"]["name"] = "Keys, refreshed";
    changed["categories"][1]["bookmarks"].push_back({{"title", "Beta 3"}, {"url", "https://example.org/Beta/3"}});
    service.set_dashboard(changed);
    const Json start = page->eval("window.__sameDocument = true; return location.href;");
    for (const auto& [key, modifiers] : {std::pair<guint, guint>{GDK_KEY_F5, 0}, {GDK_KEY_r, GDK_CONTROL_MASK}}) {
        SCOPED_TRACE(gdk_keyval_name(key));
        service.clear_requests();
        focus_card("Beta 1");
        page->press_key(key, modifiers);
        ASSERT_TRUE(page->wait_for_js("document.getElementById('tenantName').textContent === 'Keys, refreshed'"));
        EXPECT_EQ(service.requests_to("GET", "/api/dashboard").size(), 1U);
        EXPECT_EQ(value("search"), "beta");
        EXPECT_EQ(displayed_cards(), 3) << "the search is applied to the new cards";
        EXPECT_EQ(page->eval("return location.href;"), start) << "the page stays";
        EXPECT_EQ(page->eval("return window.__sameDocument === true;"), true) << "the page was not reloaded";
    }
}

TEST_F(Refresh, FailuresKeepTheDashboardUnlessTheTokenIsRefused) {
    open_dashboard(grid_document());
    const std::string record = signed_in_record();
    // The service cannot answer: the dashboard stays, marked as kept, with "Try again".
    service.answer_with("GET", "/api/dashboard", {503, "{}"});
    page->press_key(GDK_KEY_F5);
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('offline').classList.contains('hidden')"));
    EXPECT_EQ(text("#offline p").rfind("Offline. Showing your bookmarks from ", 0), 0u);
    EXPECT_TRUE(shown("retry"));
    EXPECT_FALSE(shown("refresh-error"));
    EXPECT_TRUE(shown("dashboard"));
    EXPECT_EQ(displayed_cards(), 14);
    EXPECT_EQ(*stored(), record);

    // The next refresh that works takes the notice away.
    service.reset_answers();
    page->press_key(GDK_KEY_F5);
    ASSERT_TRUE(page->wait_for_js("document.getElementById('offline').classList.contains('hidden')"));
    EXPECT_FALSE(shown("retry"));
    EXPECT_TRUE(shown("dashboard"));

    // 401: the token is gone, as at start.
    service.set_token("revoked");
    page->press_key(GDK_KEY_r, GDK_CONTROL_MASK);
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
    EXPECT_FALSE(shown("dashboard"));
    EXPECT_EQ(text("#login-error"), token_expired);
    EXPECT_FALSE(shown("retry"));
    EXPECT_EQ(stored(), std::nullopt);
}

// After F5 the keyboard focus is where it was: on the card of the same bookmark, or else on the
// card at the same place among those displayed, so that the arrow keys go on from there.
TEST_F(Refresh, KeepsTheKeyboardFocus) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* query;  // the search applied before and after
        const char* focused;
        const char* after;
        const char* right_of_it;
    };
    const auto remove = [](Json& document, int category, int index) {
        auto& list = document["categories"][category]["bookmarks"];
        list.erase(list.begin() + index);
    };
    const std::vector<Case> cases{
        {"the same bookmark after a new card before it",
         [](Json& d) {
             auto& list = d["categories"][0]["bookmarks"];
             list.insert(list.begin(), {{"title", "Alpha 0"}, {"url", "https://example.org/Alpha/0"}});
         },
         "", "Beta 1", "Beta 1", "Beta 2"},
        {"its bookmark gone: the card at its place", [&](Json& d) { remove(d, 1, 0); }, "", "Beta 1", "Beta 2",
         "Gamma 1"},
        {"fewer cards than its place: the last one",
         [](Json& d) {
             d["categories"] = {{{"title", "Alpha"}, {"bookmarks", bookmarks("Alpha", 3)}}};
         },
         "", "Gamma 5", "Alpha 3", "Alpha 3"},
        {"under a search, its bookmark gone: the card at its place among those found",
         [&](Json& d) { remove(d, 1, 1); }, "2", "Beta 2", "Gamma 2", "Gamma 2"},
    };
    open_dashboard(grid_document());
    int step = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json document = grid_document();
        document["tenant"]["name"] = "before " + std::to_string(++step);
        service.set_dashboard(document);
        page->press_key(GDK_KEY_F5);
        ASSERT_TRUE(page->wait_for_js("document.getElementById('tenantName').textContent === " +
                                      js(document["tenant"]["name"].get<std::string>())));
        page->eval("const box = document.getElementById('search'); box.value = " + js(c.query) +
                   "; box.dispatchEvent(new Event('input'));");

        c.change(document);
        document["tenant"]["name"] = "after " + std::to_string(step);
        service.set_dashboard(document);
        focus_card(c.focused);
        page->press_key(GDK_KEY_F5);
        ASSERT_TRUE(page->wait_for_js("document.getElementById('tenantName').textContent === " +
                                      js(document["tenant"]["name"].get<std::string>())));
        EXPECT_EQ(focused(), c.after);
        page->press_key(GDK_KEY_Right);
        EXPECT_EQ(focused(), c.right_of_it);
    }
}

// `count` bookmarks in categories of 100, every 50th with "needle" in its description.
Json large_document(const std::string& tenant, int count) {
    Json categories = Json::array();
    for (int c = 0; c * 100 < count; ++c) {
        Json list = Json::array();
        for (int i = c * 100; i < std::min(count, (c + 1) * 100); ++i)
            list.push_back({{"title", "Card " + std::to_string(i)},
                            {"url", "https://example.org/card/" + std::to_string(i)},
                            {"description", i % 50 == 7 ? "with the needle" : "plain"}});
        categories.push_back({{"title", "Group " + std::to_string(c)}, {"bookmarks", list}});
    }
    return {{"tenant", {{"name", tenant}}}, {"categories", categories}};
}

// F5 with an empty search keeps the progressive build: the task that renders the refreshed
// dashboard builds only its first screenful, and the other cards follow in tasks of 8 ms of
// building each (BUILD_SLICE_MS). The frame budget checked here is 50 ms per build task, the
// slice with room for a loaded machine; building every card at once took half a second and more.
TEST_F(Refresh, ALargeDashboardIsRebuiltInShortTasks) {
    // The most a dashboard holds with a card for every bookmark (dashboard_view.js); beyond, only
    // the cards in view are built (large_dashboard_tests.cpp).
    constexpr int count = 2000;
    constexpr double frame_budget_ms = 50;
    // Times every timer task of the page: the cards are built in timer tasks.
    EngineOptions options = with_opener(opener, page_options(signed_in_record()));
    options.document_start_script += R"JS(
window.__longestTimerTask = 0;
const timedSetTimeout = window.setTimeout;
window.setTimeout = function (callback, ...rest) {
  return timedSetTimeout.call(this, (...args) => {
    const start = performance.now();
    try {
      callback(...args);
    } finally {
      window.__longestTimerTask = Math.max(window.__longestTimerTask, performance.now() - start);
    }
  }, ...rest);
};
)JS";
    service.set_dashboard(large_document("Large", count));
    page = std::make_unique<EngineHarness>(options);
    ASSERT_TRUE(wait_for_view());
    const std::string all_built = "document.querySelectorAll('#grid a.bookmark').length === " + std::to_string(count);
    ASSERT_TRUE(page->wait_for_js(all_built, 30s));
    service.set_dashboard(large_document("Large, refreshed", count));
    page->eval(R"JS(
document.activeElement.blur();
window.__longestTimerTask = 0;
const grid = document.getElementById('grid');
// Called once the task that replaced the cards has run its script to the end.
const observer = new MutationObserver(() => {
  observer.disconnect();
  window.__builtAtRendering = grid.querySelectorAll('a.bookmark').length;
});
observer.observe(grid, { childList: true });
)JS");
    page->press_key(GDK_KEY_F5);
    ASSERT_TRUE(page->wait_for_js("document.getElementById('tenantName').textContent === 'Large, refreshed'", 30s));
    ASSERT_TRUE(page->wait_for_js(all_built, 30s));
    const Json measured = page->eval("return [window.__builtAtRendering, window.__longestTimerTask];");
    EXPECT_LT(measured[0].get<int>(), 1000) << "the rendering builds the first screenful only";
    EXPECT_LT(measured[1].get<double>(), frame_budget_ms) << "the longest build task, in ms";
    EXPECT_EQ(page->eval("return document.querySelectorAll('#grid a.bookmark[style]').length;"), 0)
        << "every card is displayed";
}

// A refresh whose document cannot be read leaves the dashboard on screen as it was, whole and
// searchable, and says that the dashboard could not be read; the network is not blamed.
TEST_F(Refresh, ABrokenDocumentLeavesTheDashboardAsItWas) {
    constexpr const char* unreadable = "Couldn't read your dashboard. Try again later.";
    const Json good = large_document("Before", 400);
    Json title_throws = good;  // far past the first screenful, in a task that comes later
    title_throws["categories"][3]["bookmarks"][50]["title"] = {{"toString", 1}};
    struct Case {
        const char* name;
        std::optional<Json> document;
        std::optional<DemoAnswer> answer;
    };
    const std::vector<Case> cases{
        {"a null bookmark",
         [&] {
             Json d = good;
             d["categories"][1]["bookmarks"].push_back(nullptr);
             return d;
         }(),
         std::nullopt},
        {"a null category",
         [&] {
             Json d = good;
             d["categories"].push_back(nullptr);
             return d;
         }(),
         std::nullopt},
        {"a title whose text conversion throws", title_throws, std::nullopt},
        {"a tenant name whose text conversion throws",
         [&] {
             Json d = good;
             d["tenant"]["name"] = {{"toString", 1}, {"valueOf", 1}};
             return d;
         }(),
         std::nullopt},
        {"a body that is not JSON", std::nullopt, DemoAnswer{200, "<html>", "text/html"}},
        {"a null body", std::nullopt, DemoAnswer{200, "null"}},
    };
    open_dashboard(good);
    ASSERT_TRUE(page->wait_for_js("document.querySelectorAll('#grid a.bookmark').length === 400"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.document) service.set_dashboard(*c.document);
        if (c.answer) service.answer_with("GET", "/api/dashboard", *c.answer);
        page->press_key(GDK_KEY_F5);
        ASSERT_TRUE(page->wait_for_js("!document.getElementById('refresh-error').classList.contains('hidden')"));
        EXPECT_EQ(text("#refresh-error"), unreadable);
        EXPECT_EQ(text("#tenantName"), "Before");
        page->spin(200ms);
        if (const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR"); directory && c.answer)
            page->snapshot((std::filesystem::path(directory) / "refresh-unreadable.png").string());
        EXPECT_EQ(displayed_cards(), 400);
        page->eval(
            "const box = document.getElementById('search'); box.value = 'needle';"
            "box.dispatchEvent(new Event('input'));");
        EXPECT_EQ(displayed_cards(), 8) << "the search works on the dashboard that stayed";
        page->eval(
            "const box = document.getElementById('search'); box.value = '';"
            "box.dispatchEvent(new Event('input'));");

        // The next refresh that works takes the message away.
        service.reset_answers();
        service.set_dashboard(good);
        page->press_key(GDK_KEY_F5);
        ASSERT_TRUE(page->wait_for_js("document.getElementById('refresh-error').classList.contains('hidden')"));
    }

    // At start the same document is a start that went wrong, never a dashboard half built.
    service.set_dashboard(title_throws);
    page->reload();
    ASSERT_TRUE(wait_for_view());
    EXPECT_TRUE(shown("login"));
    EXPECT_FALSE(shown("dashboard"));
    EXPECT_EQ(text("#login-error"), start_failed);
}

}  // namespace
}  // namespace mirastel::test::web
