// Rendering of the dashboard document and the search filter (app.js) in the real engine.

#include <gtest/gtest.h>

#include <cstdlib>

#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

class Dashboard : public WebPageTest {
protected:
    // Opens the page signed in, with the service answering `document`.
    void show(const Json& document) {
        service.set_dashboard(document);
        open_and_settle(signed_in_record());
        ASSERT_TRUE(shown("dashboard"));
    }

    // Waits until every picture has either loaded or been replaced by its letter.
    bool wait_for_pictures() {
        return page->wait_for_js(
            "Array.from(document.querySelectorAll('.favicon img'))"
            ".every((img) => img.complete && img.naturalWidth > 0)");
    }

    Json cards() {
        return page->eval(R"JS(
return Array.from(document.querySelectorAll('#grid a.bookmark')).map((card) => {
  const tile = card.querySelector('.favicon');
  const image = tile.querySelector('img');
  return {
    href: card.getAttribute('href'),
    target: card.getAttribute('target'),
    rel: card.getAttribute('rel'),
    search: card.getAttribute('data-search'),
    children: Array.from(card.children).map((child) => child.className),
    title: card.querySelector('.meta > .title').textContent,
    desc: card.querySelector('.meta > .desc')?.textContent ?? null,
    image: image ? image.getAttribute('src') : null,
    imageAlt: image ? image.getAttribute('alt') : null,
    letter: image ? null : tile.textContent,
  };
});)JS");
    }

    // Types `query` into the search box the way an input event delivers it.
    void search(const std::string& query) {
        page->eval("const box = document.getElementById('search'); box.value = " + js(query) +
                   "; box.dispatchEvent(new Event('input'));");
    }

    Json displayed_titles() {
        return page->eval(
            "return Array.from(document.querySelectorAll('#grid a.bookmark'))"
            ".filter((card) => card.offsetParent !== null)"
            ".map((card) => card.querySelector('.title').textContent);");
    }

    Json displayed_categories() {
        return page->eval(
            "return Array.from(document.querySelectorAll('#grid > section.category'))"
            ".filter((section) => getComputedStyle(section).display !== 'none')"
            ".map((section) => section.querySelector('h2').textContent);");
    }
};

TEST_F(Dashboard, BookmarkCards) {
    const std::string base = service.base_url();
    struct Case {
        std::string name;
        Json bookmark;
        std::string href;
        std::string search;
        std::string title;
        Json desc;    // null: no description line
        Json image;   // null: no picture (never had one, or it failed and was replaced)
        Json letter;  // null: the picture is shown
    };
    const std::vector<Case> cases{
        {"complete",
         {{"title", "Alpha Docs"},
          {"url", "https://alpha.example/docs"},
          {"description", "Team DOCS and Notes"},
          {"image", "/images/alpha.svg"}},
         "https://alpha.example/docs",
         "alpha docs team docs and notes",
         "Alpha Docs",
         "Team DOCS and Notes",
         base + "/images/alpha.svg",
         nullptr},
        {"no url",
         {{"title", "No address"}, {"description", "d"}},
         "#",
         "no address d",
         "No address",
         "d",
         nullptr,
         "N"},
        {"empty url", {{"title", "empty"}, {"url", ""}}, "#", "empty ", "empty", nullptr, nullptr, "E"},
        {"no title: the url stands in, the search text holds only the description",
         {{"url", "https://beta.example/"}, {"description", "Only a Description"}},
         "https://beta.example/",
         " only a description",
         "https://beta.example/",
         "Only a Description",
         nullptr,
         "?"},
        {"nothing at all", Json::object(), "#", " ", "", nullptr, nullptr, "?"},
        {"empty description",
         {{"title", "gamma"}, {"url", "https://g.example/"}, {"description", ""}},
         "https://g.example/",
         "gamma ",
         "gamma",
         nullptr,
         nullptr,
         "G"},
        {"absolute picture address",
         {{"title", "absolute"}, {"image", base + "/images/absolute.png"}},
         "#",
         "absolute ",
         "absolute",
         nullptr,
         base + "/images/absolute.png",
         nullptr},
        {"picture path without a leading slash is appended as it is",
         {{"title", "relative"}, {"image", "images/relative.png"}},
         "#",
         "relative ",
         "relative",
         nullptr,
         nullptr,
         "R"},
        {"upper-case scheme counts as a path",
         {{"title", "upper"}, {"image", "HTTP://127.0.0.1/images/upper.png"}},
         "#",
         "upper ",
         "upper",
         nullptr,
         nullptr,
         "U"},
        {"picture that fails to load",
         {{"title", "failing picture"}, {"image", "/images/broken-one.png"}},
         "#",
         "failing picture ",
         "failing picture",
         nullptr,
         nullptr,
         "F"},
        {"letter of a title with surrounding blanks and an accent",
         {{"title", "  \xC3\xA9mile  "}},
         "#",
         "  \xC3\xA9mile   ",
         "  \xC3\xA9mile  ",
         nullptr,
         nullptr,
         "\xC3\x89"},
        {"title of blanks", {{"title", "   "}}, "#", "    ", "   ", nullptr, nullptr, "?"},
        {"title starting with an emoji",
         {{"title", "\xF0\x9F\x9A\x80 launch"}},
         "#",
         "\xF0\x9F\x9A\x80 launch ",
         "\xF0\x9F\x9A\x80 launch",
         nullptr,
         nullptr,
         "\xF0\x9F\x9A\x80"},
    };
    Json list = Json::array();
    for (const Case& c : cases) list.push_back(c.bookmark);
    show({{"categories", {{{"title", "All"}, {"bookmarks", list}}}}});
    ASSERT_TRUE(wait_for_pictures());

    const Json rendered = cards();
    ASSERT_EQ(rendered.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Json& card = rendered[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(card["href"], c.href);
        EXPECT_EQ(card["target"], "_blank");
        EXPECT_EQ(card["rel"], "noopener");
        EXPECT_EQ(card["search"], c.search);
        EXPECT_EQ(card["children"], (Json{"favicon", "meta"}));
        EXPECT_EQ(card["title"], c.title);
        EXPECT_EQ(card["desc"], c.desc);
        EXPECT_EQ(card["image"], c.image);
        if (!c.image.is_null()) {
            EXPECT_EQ(card["imageAlt"], "");
        }
        EXPECT_EQ(card["letter"], c.letter);
    }

    // The failing picture was asked for on the service, at its path.
    EXPECT_EQ(service.requests_to("GET", "/images/broken-one.png").size(), 1U);
}

TEST_F(Dashboard, PictureAddressesAreFormedFromTheServiceAddress) {
    // A picture that fails is replaced by its letter and its address is gone with it, so the
    // addresses are recorded as the page sets them.
    const std::string base = service.base_url();
    service.set_dashboard({{"categories",
                            {{{"title", "All"},
                              {"bookmarks",
                               {{{"title", "relative"}, {"image", "images/relative.png"}},
                                {{"title", "upper"}, {"image", "HTTPS://example.test/u.png"}},
                                {{"title", "rooted"}, {"image", "/images/rooted.svg"}},
                                {{"title", "absolute"}, {"image", "https://example.test/a.png"}}}}}}}});
    EngineOptions options = page_options(signed_in_record());
    options.document_start_script += R"JS(
window.__pictures = [];
const realSrc = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
Object.defineProperty(HTMLImageElement.prototype, 'src', {
  get() { return realSrc.get.call(this); },
  set(value) { window.__pictures.push(String(value)); realSrc.set.call(this, value); },
});
)JS";
    page = std::make_unique<EngineHarness>(options);
    ASSERT_TRUE(wait_for_view());
    ASSERT_TRUE(shown("dashboard"));
    EXPECT_EQ(page->eval("return window.__pictures;"),
              (Json{base + "images/relative.png", base + "HTTPS://example.test/u.png", base + "/images/rooted.svg",
                    "https://example.test/a.png"}));
}

TEST_F(Dashboard, MarkupFromTheServiceIsShownAsText) {
    const std::string tenant = R"(<b>Acme</b><img src=x onerror="window.__pwned='tenant'">)";
    const std::string category = R"(<script>window.__pwned='category'</script><i>Tools</i>)";
    const std::string title = R"(<img src=x onerror=window.__pwned='title'>)";
    const std::string description = R"(<a href="javascript:window.__pwned='desc'">more</a>)";
    const std::string url = "javascript:window.__pwned='url'";
    const std::string image = R"(x" onerror="window.__pwned='image')";
    show({{"tenant", {{"name", tenant}}},
          {"categories",
           {{{"title", category},
             {"bookmarks",
              {{{"title", title}, {"url", url}, {"description", description}, {"image", image}},
               {{"title", "second"}, {"url", "https://example.test/"}}}}}}}});
    ASSERT_TRUE(wait_for_pictures());

    EXPECT_EQ(text("#tenantName"), tenant);
    EXPECT_EQ(text("#grid h2"), category);
    EXPECT_EQ(text("#grid .bookmark .title"), title);
    EXPECT_EQ(text("#grid .bookmark .desc"), description);
    EXPECT_EQ(page->eval("return document.querySelector('#grid .bookmark').getAttribute('href');"), url);
    for (const std::string selector : {"#tenantName", "#grid h2", "#grid .title", "#grid .desc"})
        EXPECT_EQ(page->eval("return document.querySelector(" + js(selector) + ").childElementCount;"), 0) << selector;
    EXPECT_EQ(page->eval("return document.querySelectorAll('[onerror], script:not([src])').length;"), 0);

    // Clicking the card with the script address runs nothing in this page and leaves it.
    const Json address = page->eval("return location.href;");
    page->eval("document.querySelector('#grid .bookmark').click();");
    page->spin(500ms);
    EXPECT_EQ(page->eval("return typeof window.__pwned;"), "undefined");
    EXPECT_EQ(page->eval("return location.href;"), address);
    EXPECT_TRUE(shown("dashboard"));
}

TEST_F(Dashboard, EmptyStatesAndTitles) {
    struct Case {
        std::string name;
        Json document;
        bool empty_shown;
        Json headings;
        std::string tenant;
    };
    const Json one_bookmark = {{"title", "x"}, {"url", "https://x.example/"}};
    const std::vector<Case> cases{
        {"no categories member", Json::object(), true, Json::array(), "Mirastel"},
        {"no categories", {{"categories", Json::array()}}, true, Json::array(), "Mirastel"},
        {"categories that are not a list", {{"categories", "oops"}}, true, Json::array(), "Mirastel"},
        {"only empty categories",
         {{"tenant", {{"name", ""}}},
          {"categories", {{{"title", "Archive"}, {"bookmarks", Json::array()}}, {{"title", "Later"}}}}},
         true,
         {"Archive", "Later"},
         "Mirastel"},
        {"one bookmark beside an empty category",
         {{"tenant", {{"name", "Acme"}}},
          {"categories", {{{"bookmarks", {one_bookmark}}}, {{"title", "Empty"}, {"bookmarks", Json::array()}}}}},
         false,
         {"", "Empty"},
         "Acme"},
    };
    open_and_settle(signed_in_record());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_dashboard(c.document);
        page->reload();
        ASSERT_TRUE(wait_for_view());
        ASSERT_TRUE(shown("dashboard"));
        EXPECT_EQ(shown("empty"), c.empty_shown);
        EXPECT_EQ(displayed_categories(), c.headings) << "every category keeps its section";
        EXPECT_EQ(text("#tenantName"), c.tenant);
        if (c.empty_shown && !c.headings.empty()) {
            // The empty-state paragraph stands below the grid, under the headings.
            EXPECT_TRUE(
                page->eval(
                        "const grid = document.getElementById('grid'); const empty = document.getElementById('empty');"
                        "return grid.nextElementSibling === empty &&"
                        " empty.getBoundingClientRect().top >= "
                        "grid.querySelector('h2').getBoundingClientRect().bottom;")
                    .get<bool>());
        }
    }
}

TEST_F(Dashboard, SearchFilter) {
    show({{"categories",
           {{{"title", "Tools"},
             {"bookmarks",
              {{{"title", "Mail"}, {"url", "https://mail.example/"}, {"description", "Team inbox"}},
               {{"title", "Calendar"}, {"url", "https://findme.example/"}, {"description", "Meetings"}}}}},
            {{"title", "People"},
             {"bookmarks",
              {{{"title", "HR portal"}, {"url", "https://hr.example/"}, {"description", "Leave and PAYSLIPS"}}}}},
            {{"title", "Empty"}, {"bookmarks", Json::array()}}}}});

    // After a rendering everything is displayed, the empty category too.
    EXPECT_EQ(displayed_titles(), (Json{"Mail", "Calendar", "HR portal"}));
    EXPECT_EQ(displayed_categories(), (Json{"Tools", "People", "Empty"}));

    struct Step {
        std::string query;
        Json titles;
        Json categories;
        // What the page says when no card is left, with the text as typed (trimmed).
        std::optional<std::string> no_match = std::nullopt;
    };
    const std::vector<Step> steps{
        {"  MAIL ", {"Mail"}, {"Tools"}},
        {"payslips", {"HR portal"}, {"People"}},
        // A match in the address alone does not count.
        {"findme", Json::array(), Json::array(), "No bookmarks match “findme”. Press Escape to clear the search."},
        {"mail team", {"Mail"}, {"Tools"}},  // title and description read as one text
        {"a", {"Mail", "Calendar", "HR portal"}, {"Tools", "People"}},
        {" Zz <b>Z</b> ", Json::array(), Json::array(),
         "No bookmarks match “Zz <b>Z</b>”. Press Escape to clear the search."},
        // An empty box after an input shows every card, but not the category without any.
        {"", {"Mail", "Calendar", "HR portal"}, {"Tools", "People"}},
        {"   ", {"Mail", "Calendar", "HR portal"}, {"Tools", "People"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("query '" + step.query + "'");
        search(step.query);
        EXPECT_EQ(displayed_titles(), step.titles);
        EXPECT_EQ(displayed_categories(), step.categories);
        EXPECT_FALSE(shown("empty")) << "the filter leaves the empty-state paragraph alone";
        EXPECT_EQ(shown("no-match"), step.no_match.has_value());
        if (step.no_match) {
            EXPECT_EQ(text("#no-match"), *step.no_match);
            EXPECT_EQ(page->eval("return document.querySelector('#no-match b');"), nullptr) << "shown as text";
        }
    }
}

// A search that leaves nothing says so until Escape, typed in the box, clears it; a dashboard
// without bookmarks keeps saying "No bookmarks yet." whatever is typed; a new rendering (a
// refresh, or the next account's dashboard) starts without the sentence.
TEST_F(Dashboard, ASearchThatMatchesNothingSaysSoUntilEscape) {
    show(DemoService::default_dashboard());
    const int all = displayed_cards();
    page->eval("document.getElementById('search').focus();");
    type("qqxq");
    EXPECT_EQ(displayed_cards(), 0);
    ASSERT_TRUE(shown("no-match"));
    EXPECT_EQ(text("#no-match"), "No bookmarks match “qqxq”. Press Escape to clear the search.");
    EXPECT_EQ(page->eval("return document.getElementById('no-match').getAttribute('role');"), "status");
    if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
        page->snapshot(std::string(dir) + "/search-no-match.png");
    page->press_key(GDK_KEY_Escape);
    EXPECT_EQ(value("search"), "");
    EXPECT_FALSE(shown("no-match"));
    EXPECT_EQ(displayed_cards(), all);

    type("qqxq");
    ASSERT_TRUE(shown("no-match"));
    page->press_key(GDK_KEY_F5);
    ASSERT_TRUE(page->wait_for_js("document.querySelectorAll('#grid .bookmark').length > 0"));
    EXPECT_TRUE(shown("no-match")) << "a refresh keeps the search, and what it says";

    service.set_dashboard({{"categories", {{{"title", "Archive"}, {"bookmarks", Json::array()}}}}});
    page->reload();
    ASSERT_TRUE(wait_for_view());
    ASSERT_TRUE(shown("dashboard"));
    EXPECT_FALSE(shown("no-match"));
    search("qqxq");
    EXPECT_FALSE(shown("no-match"));
    EXPECT_TRUE(shown("empty"));
    EXPECT_EQ(text("#empty"), "No bookmarks yet.");

    // A dashboard too large to build every card (the grid shows a window of them) says it too.
    Json bookmarks = Json::array();
    for (int i = 0; i < 2500; ++i)
        bookmarks.push_back(
            {{"title", "Report " + std::to_string(i)}, {"url", "https://r.example/" + std::to_string(i)}});
    service.set_dashboard({{"categories", {{{"title", "Reports"}, {"bookmarks", bookmarks}}}}});
    page->reload();
    ASSERT_TRUE(wait_for_view());
    ASSERT_TRUE(shown("dashboard"));
    search("qqxq");
    EXPECT_TRUE(shown("no-match"));
    EXPECT_EQ(text("#no-match"), "No bookmarks match “qqxq”. Press Escape to clear the search.");
    search("report 2499");
    EXPECT_FALSE(shown("no-match"));
    EXPECT_EQ(displayed_cards(), 1);
}

// A dashboard larger than the window shows its first screenful at once and builds the other
// cards in later tasks. Whatever asks for the cards in between (the search, the keyboard) sees
// every card, in order.
TEST_F(Dashboard, LargeDashboardIsWholeForTheSearchAndTheKeyboardWhileItIsBuilt) {
    Json categories = Json::array();
    Json needles = Json::array();
    std::string last_title;
    for (int c = 0; c < 3; ++c) {
        Json bookmarks = Json::array();
        for (int i = 0; i < 300; ++i) {
            const std::string title = "Card " + std::to_string(c) + "-" + std::to_string(i);
            const bool needle = i % 97 == 13 || (c == 2 && i == 299);
            bookmarks.push_back({{"title", title},
                                 {"url", "https://c.example/" + std::to_string(i)},
                                 {"description", needle ? "has the Needle" : "plain"}});
            if (needle) needles.push_back(title);
            last_title = title;
        }
        categories.push_back({{"title", "Group " + std::to_string(c)}, {"bookmarks", bookmarks}});
    }
    service.set_dashboard({{"categories", categories}});
    EngineOptions options = page_options(signed_in_record());
    // Runs in the same task as the rendering, as soon as the categories are in the document.
    options.document_start_script += R"JS(
document.addEventListener("DOMContentLoaded", () => {
  const grid = document.getElementById("grid");
  const displayed = () => Array.from(grid.querySelectorAll("a.bookmark"))
      .filter((card) => [card, card.closest("section")].every((box) => getComputedStyle(box).display !== "none"))
      .map((card) => card.querySelector(".title").textContent);
  const observer = new MutationObserver(() => {
    observer.disconnect();
    const cards = grid.querySelectorAll("a.bookmark");
    const result = { builtAtFirst: cards.length };
    cards[0].dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true, cancelable: true }));
    result.endFocus = document.activeElement.querySelector(".title")?.textContent ?? null;
    const box = document.getElementById("search");
    box.value = "needle";
    box.dispatchEvent(new Event("input"));
    result.found = displayed();
    box.value = "";
    box.dispatchEvent(new Event("input"));
    result.afterClearing = displayed().length;
    window.__early = result;
  });
  observer.observe(grid, { childList: true });
});
)JS";
    page = std::make_unique<EngineHarness>(options);
    ASSERT_TRUE(wait_for_view());
    ASSERT_TRUE(shown("dashboard"));
    ASSERT_TRUE(page->wait_for_js("window.__early !== undefined"));
    const Json early = page->eval("return window.__early;");
    ASSERT_LT(early["builtAtFirst"].get<int>(), 900) << "the cards after the first screenful come later";
    EXPECT_EQ(early["endFocus"], last_title);
    EXPECT_EQ(early["found"], needles);
    EXPECT_EQ(early["afterClearing"], 900);

    // Left alone, the page builds every card, in reading order, all displayed.
    ASSERT_TRUE(page->wait_for_js("document.querySelectorAll('#grid a.bookmark').length === 900"));
    Json titles = Json::array();
    for (const auto& category : categories)
        for (const auto& bookmark : category["bookmarks"]) titles.push_back(bookmark["title"]);
    EXPECT_EQ(page->eval("return Array.from(document.querySelectorAll('#grid a.bookmark'))"
                         ".filter((card) => getComputedStyle(card).display !== 'none')"
                         ".map((card) => card.querySelector('.title').textContent);"),
              titles);

    // A null bookmark anywhere fails the rendering at once, as a start that went wrong.
    categories[2]["bookmarks"].push_back(nullptr);
    service.set_dashboard({{"categories", categories}});
    page->reload();
    ASSERT_TRUE(wait_for_view());
    EXPECT_TRUE(shown("login"));
    EXPECT_TRUE(shown("login-error"));
    EXPECT_EQ(text("#login-error"), "Couldn't reach Mirastel. Check your connection.");
}

}  // namespace
}  // namespace mirastel::test::web
