// The page file's structure, its blank state at load and its look, in the real engine.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "harness/versions.hpp"
#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

class PageStructure : public WebPageTest {
protected:
    // Every element that the page holds hidden until a script decides otherwise.
    static constexpr const char* initially_hidden =
        "['#update-banner', '#update-progress', '#update-install', '#update-download',"
        " '#update-later', '#update-close', '#login', '#dashboard', '#login-error',"
        " '.version-line', '.menu-wrap', '#menu', '#empty', '#login-status', '#no-match']";

    void set_dark_preference(bool dark) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }

    std::string computed(const std::string& selector, const std::string& property) {
        return page
            ->eval("return getComputedStyle(document.querySelector(" + js(selector) + ")).getPropertyValue(" +
                   js(property) + ").trim();")
            .get<std::string>();
    }
};

TEST_F(PageStructure, OnlyTheLoadingViewShowsUntilTheStartUpFlowDecides) {
    service.delay("GET", "/api/dashboard", 1500ms);
    open(signed_in_record());

    // The dashboard request is under way: the window shows the loading view and nothing else.
    EXPECT_EQ(page->eval(std::string("return ") + initially_hidden +
                         ".filter((s) => document.querySelector(s).getClientRects().length > 0);"),
              Json::array());
    EXPECT_EQ(page->eval("return document.body.innerText.trim();"), "Loading your bookmarks\xE2\x80\xA6");
    EXPECT_TRUE(page->eval("return document.getElementById('loading').getClientRects().length > 0;").get<bool>());

    ASSERT_TRUE(wait_for_view());
    EXPECT_TRUE(shown("dashboard"));
    EXPECT_FALSE(shown("login"));
    EXPECT_FALSE(shown("loading"));
}

TEST_F(PageStructure, HeadAndBodyOrder) {
    open_and_settle();
    const Json head = page->eval(R"JS(
return {
  lang: document.documentElement.lang,
  charset: document.characterSet,
  viewport: document.querySelector('meta[name=viewport]').content,
  title: document.title,
  sheets: Array.from(document.querySelectorAll('link[rel=stylesheet]')).map((l) => l.getAttribute('href')),
  early: Array.from(document.head.querySelectorAll('script')).map((s) => s.type + ' ' + (s.async ? 'async ' : '') + s.getAttribute('src')),
  body: Array.from(document.body.children).map((e) => e.id || (e.localName + ' ' + e.type + ' ' + e.getAttribute('src'))),
};)JS");
    EXPECT_EQ(head, (Json{{"lang", "en"},
                          {"charset", "UTF-8"},
                          {"viewport", "width=device-width, initial-scale=1.0"},
                          {"title", "Mirastel"},
                          {"sheets", {"styles.css"}},
                          {"early", {"module async first_requests.js"}},
                          {"body",
                           {"update-banner", "loading", "login", "dashboard", "script module app.js",
                            "script module updater.js"}}}));
}

TEST_F(PageStructure, ElementsCarryTheirIdsClassesAttributesAndTexts) {
    // The page file as served, before any script has touched it.
    constexpr const char* page_file =
        "const file = new DOMParser().parseFromString("
        "await (await fetch('mirastel://localhost/index.html')).text(), 'text/html');\n";
    open_and_settle();
    struct Element {
        std::string selector;
        std::string tag;
        std::string classes;
        Json attributes;  // every attribute but id and class
        std::optional<std::string> text;
    };
    const Json none = Json::object();
    const std::vector<Element> elements{
        {"#update-banner", "div", "update-banner hidden", {{"role", "status"}, {"aria-live", "polite"}}, std::nullopt},
        {"#update-text", "span", "", none, ""},
        {"#update-figure", "span", "update-figure", none, ""},
        {"#update-progress", "progress", "hidden", {{"max", "1"}}, ""},
        {"#update-banner > span.update-actions", "span", "update-actions", none, std::nullopt},
        {"#update-install", "button", "update-btn primary-btn hidden", {{"type", "button"}}, "Install and restart"},
        {"#update-download",
         "a",
         "update-btn primary-btn hidden",
         {{"href", "https://mirastel.com/download/"}, {"target", "_blank"}, {"rel", "noopener"}},
         "Download"},
        {"#update-later", "button", "update-btn hidden", {{"type", "button"}}, "Later"},
        {"#update-close", "button", "update-btn hidden", {{"type", "button"}, {"aria-label", "Close"}}, "Close"},
        {"#loading",
         "section",
         "panel loading",
         {{"role", "status"}, {"aria-busy", "true"}, {"aria-live", "polite"}},
         "Loading your bookmarks\xE2\x80\xA6"},
        {"#loading .loading-mark",
         "svg",
         "loading-mark",
         {{"viewBox", "0 0 256 256"},
          {"width", "56"},
          {"height", "56"},
          {"aria-hidden", "true"},
          {"focusable", "false"}},
         ""},
        {"#login", "section", "panel hidden", none, std::nullopt},
        {"#login-form", "form", "card", {{"method", "dialog"}}, std::nullopt},
        {"#login-form > h1", "h1", "", none, "Mirastel"},
        {"#login-form > p.muted", "p", "muted", none, "Connect your account to see your dashboard on your desktop."},
        {"#login-error", "p", "error hidden", none, ""},
        {"label[for=token]", "label", "", {{"for", "token"}}, "Access token"},
        {"#token",
         "input",
         "",
         {{"type", "password"},
          {"autocomplete", "off"},
          {"spellcheck", "false"},
          {"required", ""},
          {"placeholder", "mst_\xE2\x80\xA6"}},
         ""},
        {"#keyring-note", "p", "hint hidden", none,
         "No keyring is running, so your token will be kept in Mirastel's data folder."},
        {"#login-form > p.hint:not(.center):not(#keyring-note)", "p", "hint", none,
         "In Mirastel, open Access tokens and create a token."},
        {"#tokenLink",
         "a",
         "",
         {{"href", "https://app.mirastel.com/tokens"}, {"target", "_blank"}, {"rel", "noopener"}},
         "Access tokens"},
        {"details.advanced", "details", "advanced", none, std::nullopt},
        {"details.advanced > summary", "summary", "", none, "Advanced"},
        {"label[for=baseUrl]", "label", "", {{"for", "baseUrl"}}, "Mirastel address"},
        {"#baseUrl", "input", "", {{"type", "url"}, {"placeholder", "https://app.mirastel.com"}}, ""},
        {"#submit", "button", "primary", {{"type", "submit"}}, "Connect"},
        {"#login-form > p.hint.center:not(.version-line)", "p", "hint center", none,
         "No account yet? Create one for free"},
        {"#login-form > p.hint.center:not(.version-line) > a",
         "a",
         "",
         {{"href", "https://app.mirastel.com/sign-in?utm_source=desktop_app&utm_medium=app&utm_campaign=desktop_setup"},
          {"target", "_blank"},
          {"rel", "noopener"}},
         "Create one for free"},
        {".version-line",
         "p",
         "hint center version-line hidden",
         {{"data-updates", ""}},
         "Version  \xC2\xB7 Check for updates"},
        {".version-line > span", "span", "", {{"data-app-version", ""}}, ""},
        {".version-line > button",
         "button",
         "link-btn",
         {{"type", "button"}, {"data-check-updates", ""}},
         "Check for updates"},
        {"#dashboard", "section", "hidden", none, std::nullopt},
        {"#dashboard > header", "header", "topbar", none, std::nullopt},
        {".topbar > .brand", "div", "brand", none, "Mirastel"},
        {"#tenantName", "span", "", none, "Mirastel"},
        {"#search",
         "input",
         "",
         {{"type", "search"}, {"placeholder", "Search\xE2\x80\xA6"}, {"autocomplete", "off"}},
         ""},
        {".topbar > .menu-wrap", "div", "menu-wrap hidden", {{"data-updates", ""}}, std::nullopt},
        {"#menu-button",
         "button",
         "icon-btn",
         {{"type", "button"}, {"title", "About and updates"}, {"aria-haspopup", "menu"}},
         "\xE2\x8B\xAF"},
        {"#menu", "div", "menu hidden", {{"role", "menu"}}, std::nullopt},
        {"#menu > p", "p", "menu-version", none, "Mirastel"},
        {"#menu > p > span", "span", "", {{"data-app-version", ""}}, ""},
        {"#menu > button",
         "button",
         "menu-item",
         {{"type", "button"}, {"role", "menuitem"}, {"data-check-updates", ""}},
         "Check for updates"},
        {"#signout", "button", "icon-btn", {{"title", "Sign out"}}, "\xE2\x8E\x8B"},
        {"#grid", "main", "", none, ""},
        {"#empty", "p", "muted center hidden", none, "No bookmarks yet."},
        // What the sign-in view is doing, and a search that matches nothing: said by the script.
        {"#login-status", "p", "login-status hidden", {{"role", "status"}}, ""},
        {"#no-match", "p", "muted center no-match hidden", {{"role", "status"}}, ""},
    };
    for (const Element& e : elements) {
        SCOPED_TRACE(e.selector);
        const Json found =
            page->eval(std::string(page_file) + "const el = file.querySelector(" + js(e.selector) + R"JS();
if (!el) return null;
return {
  tag: el.localName,
  classes: el.getAttribute('class') ?? '',
  attributes: Object.fromEntries(Array.from(el.attributes)
      .filter((a) => a.name !== 'id' && a.name !== 'class').map((a) => [a.name, a.value])),
  text: el.textContent.trim(),
};)JS");
        ASSERT_FALSE(found.is_null()) << "missing";
        EXPECT_EQ(found["tag"], e.tag);
        EXPECT_EQ(found["classes"], e.classes);
        EXPECT_EQ(found["attributes"], e.attributes);
        if (e.text) {
            EXPECT_EQ(found["text"], *e.text);
        }
    }

    // The order of the form's children and of the top bar.
    EXPECT_EQ(page->eval(std::string(page_file) +
                         "return Array.from(file.getElementById('login-form').children).map((e) => e.localName);"),
              (Json{"h1", "p", "p", "p", "div", "p", "label", "input", "p", "p", "details", "button", "p", "p"}));
    EXPECT_EQ(page->eval(std::string(page_file) + "return file.getElementById('login-error').nextElementSibling.id;"),
              "login-status");
    EXPECT_EQ(page->eval(std::string(page_file) + "return file.getElementById('empty').nextElementSibling.id;"),
              "no-match");
    EXPECT_EQ(page->eval(std::string(page_file) + "return Array.from(file.querySelector('.topbar').children)"
                                                  ".map((e) => e.id || e.className);"),
              (Json{"brand", "search", "menu-wrap hidden", "signout"}));
    EXPECT_EQ(page->eval(std::string(page_file) + "return file.querySelector('#grid').childNodes.length;"), 0);
    EXPECT_FALSE(
        page->eval(std::string(page_file) + "return file.querySelector('details.advanced').open;").get<bool>());
}

TEST_F(PageStructure, ColoursFollowTheDarkPreference) {
    struct Scheme {
        bool dark;
        Json tokens;
        std::string card_link;
        std::string tile_background;
        std::string tile_letter;
    };
    const std::vector<Scheme> schemes{
        {false,
         {{"--bg", "#f8fafc"},
          {"--card", "#ffffff"},
          {"--border", "#e2e8f0"},
          {"--text", "#0f172a"},
          {"--muted", "#64748b"},
          {"--accent", "#4f46e5"},
          {"--accent-hover", "#4338ca"},
          {"--danger", "#dc2626"}},
         "rgb(79, 70, 229)",
         "rgb(238, 242, 255)",
         "rgb(79, 70, 229)"},
        {true,
         {{"--bg", "#0b1120"},
          {"--card", "#111827"},
          {"--border", "#1f2937"},
          {"--text", "#e5e7eb"},
          {"--muted", "#9ca3af"},
          {"--accent", "#4f46e5"},
          {"--accent-hover", "#4338ca"},
          {"--danger", "#dc2626"}},
         "rgb(129, 140, 248)",
         "rgb(30, 27, 75)",
         "rgb(165, 180, 252)"},
    };
    open_and_settle(signed_in_record());
    for (const Scheme& scheme : schemes) {
        SCOPED_TRACE(scheme.dark ? "dark" : "light");
        set_dark_preference(scheme.dark);
        page->reload();
        ASSERT_TRUE(wait_for_view());
        ASSERT_TRUE(shown("dashboard"));
        EXPECT_EQ(page->eval("return matchMedia('(prefers-color-scheme: dark)').matches;"), scheme.dark);

        Json tokens = Json::object();
        for (const auto& [name, expected] : scheme.tokens.items()) tokens[name] = computed(":root", name);
        EXPECT_EQ(tokens, scheme.tokens);

        // The letter tile takes the scheme's palette: a pale tile would glare on the dark cards.
        EXPECT_EQ(computed(".favicon:not(:has(img))", "background-color"), scheme.tile_background);
        EXPECT_EQ(computed(".favicon:not(:has(img))", "color"), scheme.tile_letter);
        EXPECT_EQ(computed("#tokenLink", "color"), scheme.card_link);
        EXPECT_EQ(computed(".link-btn", "color"), scheme.card_link);
    }
    set_dark_preference(false);
}

TEST_F(PageStructure, LongTextsAreCutAndCardsTakeTheirWidthFromTheGrid) {
    const std::string long_title(400, 'W');
    const std::string long_description = "A description that goes on and on " + std::string(300, 'x');
    service.set_dashboard({{"categories",
                            {{{"title", "Row"},
                              {"bookmarks",
                               {{{"title", long_title}, {"description", long_description}},
                                {{"title", "Short"}, {"description", "short"}},
                                {{"title", "S"}}}}}}}});
    open_and_settle(signed_in_record());
    const Json look = page->eval(R"JS(
const cards = Array.from(document.querySelectorAll('.bookmark'));
const title = cards[0].querySelector('.title');
const desc = cards[0].querySelector('.desc');
return {
  widths: cards.map((c) => c.getBoundingClientRect().width),
  titleCut: title.scrollWidth > title.clientWidth,
  descCut: desc.scrollWidth > desc.clientWidth,
  overflow: [getComputedStyle(title).textOverflow, getComputedStyle(desc).textOverflow],
  lines: [title.getBoundingClientRect().height, cards[1].querySelector('.title').getBoundingClientRect().height],
  fitsWindow: cards[0].getBoundingClientRect().right <= innerWidth,
};)JS");
    // Equal up to the engine's sub-pixel layout units.
    EXPECT_NEAR(look["widths"][0].get<double>(), look["widths"][1].get<double>(), 0.5);
    EXPECT_NEAR(look["widths"][1].get<double>(), look["widths"][2].get<double>(), 0.5);
    EXPECT_TRUE(look["titleCut"].get<bool>());
    EXPECT_TRUE(look["descCut"].get<bool>());
    EXPECT_EQ(look["overflow"], (Json{"ellipsis", "ellipsis"}));
    EXPECT_EQ(look["lines"][0], look["lines"][1]) << "a long title stays on one line";
    EXPECT_TRUE(look["fitsWindow"].get<bool>());
}

TEST_F(PageStructure, DisabledConnectButtonLook) {
    open_and_settle();
    page->eval("document.getElementById('submit').disabled = true;");
    EXPECT_EQ(computed("#submit", "opacity"), "0.6");
    EXPECT_EQ(computed("#submit", "cursor"), "default");
    page->eval("document.getElementById('submit').disabled = false;");
    EXPECT_EQ(computed("#submit", "opacity"), "1");
    EXPECT_EQ(computed("#submit", "cursor"), "pointer");
}

TEST_F(PageStructure, BannerStaysInsideTheWindowAndWrapsWhenNarrow) {
    open_and_settle();
    const auto banner_geometry = [&] {
        return page->eval(R"JS(
const banner = document.getElementById('update-banner');
const box = banner.getBoundingClientRect();
const text = document.getElementById('update-text').getBoundingClientRect();
const actions = banner.querySelector('.update-actions').getBoundingClientRect();
return {
  width: box.width, left: box.left, bottom: box.bottom, innerWidth, innerHeight,
  wrapped: actions.top >= text.bottom,
  figureWidth: document.getElementById('update-figure').getBoundingClientRect().width,
};)JS");
    };
    // Shown the way the update module shows it: the classes only.
    page->eval(R"JS(
const banner = document.getElementById('update-banner');
banner.setAttribute('data-state', 'available');
document.getElementById('update-text').textContent = 'Mirastel 0.3.0 is available.';
for (const id of ['update-banner', 'update-install', 'update-later'])
  document.getElementById(id).classList.remove('hidden');
)JS");

    Json wide = banner_geometry();
    const double wide_width = wide["innerWidth"].get<double>();
    EXPECT_FALSE(wide["wrapped"].get<bool>()) << wide.dump();
    EXPECT_LT(wide["width"].get<double>(), wide_width / 2) << "as wide as its content";
    EXPECT_NEAR(wide["left"].get<double>() + wide["width"].get<double>() / 2, wide_width / 2, 1.0);
    EXPECT_NEAR(wide["bottom"].get<double>(), wide["innerHeight"].get<double>() - 16, 1.0);
    EXPECT_EQ(wide["figureWidth"], 0) << "the empty figure takes no room";

    page->eval("document.getElementById('update-text').textContent = 'Downloading Mirastel 0.3.0 " +
               std::string(60, 'x') +
               "\\u2026'; document.getElementById('update-figure').textContent = '42 %';"
               "document.getElementById('update-progress').classList.remove('hidden');"
               "document.getElementById('update-close').classList.remove('hidden');");
    gtk_window_resize(page->window(), 720, 520);
    ASSERT_TRUE(page->wait_for_js("innerWidth <= 720", 5s));
    const Json narrow = banner_geometry();
    const double narrow_width = narrow["innerWidth"].get<double>();
    EXPECT_TRUE(narrow["wrapped"].get<bool>()) << narrow.dump();
    EXPECT_LE(narrow["width"].get<double>(), narrow_width - 32 + 0.5);
    EXPECT_NEAR(narrow["left"].get<double>() + narrow["width"].get<double>() / 2, narrow_width / 2, 1.0);
    EXPECT_GT(narrow["figureWidth"].get<double>(), 0);
}

// Paints every view in both schemes and checks what the engine drew: pictures of the window's
// size whose background is the scheme's page colour. The pictures are kept for a person to
// look at when MIRASTEL_SCREENSHOT_DIR names a folder.
TEST_F(PageStructure, PaintsEachViewInItsScheme) {
    TempDir scratch;
    const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR");
    const std::filesystem::path out = directory ? std::filesystem::path(directory) : scratch.path();
    const auto snapshot = [&](const std::string& name, bool dark) {
        const auto path = (out / name).string();
        page->snapshot(path);
        cairo_surface_t* picture = cairo_image_surface_create_from_png(path.c_str());
        ASSERT_EQ(cairo_surface_status(picture), CAIRO_STATUS_SUCCESS) << path;
        EXPECT_EQ(cairo_image_surface_get_width(picture), 1100) << name;
        EXPECT_EQ(cairo_image_surface_get_height(picture), 760) << name;
        cairo_surface_flush(picture);
        const auto* row = cairo_image_surface_get_data(picture) + 2 * cairo_image_surface_get_stride(picture);
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, row + 2 * 4, sizeof pixel);
        cairo_surface_destroy(picture);
        const std::uint32_t rgb = pixel & 0xFFFFFF;
        EXPECT_EQ(rgb, dark ? 0x0B1120u : 0xF8FAFCu) << name << ": the page background is not the scheme's --bg";
    };
    const auto settle_pictures = [&] {
        page->wait_for_js(
            "Array.from(document.querySelectorAll('.favicon img'))"
            ".every((img) => img.complete && img.naturalWidth > 0)");
        page->spin(300ms);
    };
    // The window takes the desktop's preference when it is built, so the test's preference is
    // set afterwards and the page loaded again.
    const auto open_in_scheme = [&](bool dark, std::optional<std::string> stored_settings) {
        page.reset();
        open_and_settle(std::move(stored_settings));
        set_dark_preference(dark);
        page->reload();
        ASSERT_TRUE(wait_for_view());
    };
    for (const bool dark : {false, true}) {
        const std::string scheme = dark ? "dark" : "light";
        open_in_scheme(dark, std::nullopt);
        page->eval(
            "document.querySelector('details.advanced').open = true;"
            "document.getElementById('baseUrl').value = 'http://127.0.0.1:8790';");
        snapshot("web-signin-" + scheme + ".png", dark);
        page->eval(
            "const e = document.getElementById('login-error');"
            "e.textContent = 'This token is not valid. Check it, or create a new one.';"
            "e.classList.remove('hidden'); document.getElementById('submit').disabled = true;");
        snapshot("web-signin-error-" + scheme + ".png", dark);

        // A token being checked, and a start that could not reach the service with one kept.
        service.hold("GET", "/api/me");
        page->eval(
            "document.getElementById('submit').disabled = false;"
            "document.getElementById('token').value = 'mst_demo';"
            "document.getElementById('submit').click();");
        snapshot("web-signin-checking-" + scheme + ".png", dark);
        service.reset_answers();
        service.answer_with("GET", "/api/dashboard", {503, "{}"});
        open_in_scheme(dark, signed_in_record());
        ASSERT_TRUE(shown("retry"));
        snapshot("web-signin-still-signed-in-" + scheme + ".png", dark);
        service.reset_answers();

        open_in_scheme(dark, signed_in_record());
        settle_pictures();
        snapshot("web-dashboard-" + scheme + ".png", dark);
        page->eval(
            "for (const s of ['.menu-wrap', '#menu', '.version-line']) "
            "document.querySelector(s).classList.remove('hidden');"
            "for (const s of document.querySelectorAll('[data-app-version]')) s.textContent = '" +
            kVersion +
            "';"
            "const b = document.getElementById('update-banner'); b.setAttribute('data-state', 'available');"
            "document.getElementById('update-text').textContent = 'Mirastel " +
            kNextVersion +
            " is available.';"
            "for (const id of ['update-banner', 'update-install', 'update-later']) "
            "document.getElementById(id).classList.remove('hidden');");
        snapshot("web-dashboard-menu-" + scheme + ".png", dark);
        page->eval(
            "for (const s of ['#menu', '#update-banner']) document.querySelector(s).classList.add('hidden');"
            "const box = document.getElementById('search'); box.value = 'wiki';"
            "box.dispatchEvent(new Event('input'));");
        snapshot("web-dashboard-search-" + scheme + ".png", dark);
        page->eval(
            "const box = document.getElementById('search'); box.value = 'quarterly zebra';"
            "box.dispatchEvent(new Event('input'));");
        snapshot("web-dashboard-no-match-" + scheme + ".png", dark);
    }
    set_dark_preference(false);
}

}  // namespace
}  // namespace mirastel::test::web
