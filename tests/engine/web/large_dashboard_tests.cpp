// A dashboard of 50,000 bookmarks in the real engine: only the cards in and near the window
// exist, and everything a person does reaches every bookmark all the same (scrolling, the keys,
// the search, F5), with the screen reader told where each card stands. One page for all of it:
// loading such a dashboard is the expensive part.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "harness/fake_opener.hpp"
#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

constexpr int bookmark_count = 50000;
constexpr int category_count = 224;

// Category c holds bookmarks count * c / categories to count * (c + 1) / categories, as the
// benchmark's dashboard does: "Site <i>", every 5,000th with "needle" in its description.
int first_of(int category) {
    return bookmark_count * category / category_count;
}

Json large_dashboard(const std::string& tenant) {
    Json categories = Json::array();
    for (int c = 0; c < category_count; ++c) {
        Json bookmarks = Json::array();
        for (int i = first_of(c); i < first_of(c + 1); ++i)
            bookmarks.push_back({{"title", "Site " + std::to_string(i)},
                                 {"url", "https://example.org/" + std::to_string(i)},
                                 {"description", i % 5000 == 4999 ? "a needle" : "about site " + std::to_string(i)}});
        categories.push_back({{"title", "Group " + std::to_string(c)}, {"bookmarks", bookmarks}});
    }
    return {{"tenant", {{"name", tenant}}}, {"categories", categories}};
}

class LargeDashboard : public WebPageTest {
protected:
    FakeOpener opener;

    std::string focused() {
        return page
            ->eval(R"JS(
const element = document.activeElement;
return element && element.classList.contains('bookmark') ? element.querySelector('.title').textContent
                                                         : String(element && (element.id || element.tagName));)JS")
            .get<std::string>();
    }

    // Whether the focused card is on screen, below the top bar.
    bool focused_on_screen() {
        return page
            ->eval(R"JS(
const box = document.activeElement.getBoundingClientRect();
const bar = document.querySelector('.topbar').getBoundingClientRect();
return box.top >= bar.bottom - 1 && box.bottom <= innerHeight + 1;)JS")
            .get<bool>();
    }

    int built_cards() { return page->eval("return document.querySelectorAll('#grid .bookmark').length;").get<int>(); }

    void search(const std::string& text) {
        page->eval("const box = document.getElementById('search'); box.value = " + js(text) +
                   "; box.dispatchEvent(new Event('input'));");
    }

    // The titles of the cards displayed on screen, in reading order.
    Json titles_on_screen() {
        return page->eval(R"JS(
return Array.from(document.querySelectorAll('#grid .bookmark'))
  .filter((card) => { const box = card.getBoundingClientRect(); return box.bottom > 0 && box.top < innerHeight; })
  .map((card) => card.querySelector('.title').textContent);)JS");
    }
};

TEST_F(LargeDashboard, EveryBookmarkWithinReachOfFewCards) {
    service.set_dashboard(large_dashboard("Large"));
    page = std::make_unique<EngineHarness>(with_opener(opener, page_options(signed_in_record())));
    ASSERT_TRUE(wait_for_view());
    ASSERT_TRUE(shown("dashboard"));
    const int columns = page->eval(
                                "return getComputedStyle(document.querySelector('.cards'))"
                                ".gridTemplateColumns.split(' ').length;")
                            .get<int>();
    const int per_category = first_of(1);  // 223: every category but some hold as many

    {
        SCOPED_TRACE("the page: every section and heading, the room of every card, few cards");
        if (const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
            page->snapshot((std::filesystem::path(directory) / "large-dashboard.png").string());
        EXPECT_EQ(page->eval("return Array.from(document.querySelectorAll('#grid section.category > h2'), "
                             "(h) => h.textContent).length;"),
                  category_count);
        EXPECT_LT(built_cards(), 600);
        // The page is as high as it would be with every card: each list the height of its rows.
        const Json heights =
            page->eval("return Array.from(document.querySelectorAll('#grid .cards'), (list) => list.offsetHeight);");
        const int rows = (per_category + columns - 1) / columns;
        EXPECT_EQ(heights[0], rows * 66 + (rows - 1) * 14);
        // Scrolled to a heading far down, its first cards stand right below it within a frame.
        page->eval(
            "document.querySelectorAll('#grid h2')[150].scrollIntoView();"
            "await new Promise((resolve) => requestAnimationFrame(resolve));");
        const Json below = page->eval(R"JS(
const section = document.querySelectorAll('#grid section.category')[150];
const card = section.querySelector('.bookmark');
return card && [card.querySelector('.title').textContent,
  Math.round(card.getBoundingClientRect().top - section.querySelector('h2').getBoundingClientRect().bottom)];)JS");
        EXPECT_EQ(below, (Json{"Site " + std::to_string(first_of(150)), 14}));
        EXPECT_LT(built_cards(), 600) << "the cards scrolled away are dropped";
        page->eval("window.scrollTo(0, 0); await new Promise((resolve) => requestAnimationFrame(resolve));");
    }

    {
        SCOPED_TRACE("the keys reach cards that were not built, and show them");
        page->eval("document.querySelector('#grid .bookmark').focus();");
        page->press_key(GDK_KEY_End);
        EXPECT_EQ(focused(), "Site 49999");
        EXPECT_TRUE(focused_on_screen());
        if (const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
            page->snapshot((std::filesystem::path(directory) / "large-dashboard-end.png").string());
        // The screen reader is told its place among the cards of its category.
        const int last_count = bookmark_count - first_of(category_count - 1);
        EXPECT_EQ(page->eval("const item = document.activeElement.parentElement;"
                             "return [item.getAttribute('role'), item.getAttribute('aria-posinset'), "
                             "item.getAttribute('aria-setsize')];"),
                  (Json{"listitem", std::to_string(last_count), std::to_string(last_count)}));
        page->press_key(GDK_KEY_Home);
        EXPECT_EQ(focused(), "Site 0");
        EXPECT_TRUE(focused_on_screen());
        // Across the headings, to cards of categories that were not built: from the first card of
        // category 100 left to the last of category 99, and up from there into its last row.
        page->eval(
            "const heading = document.querySelectorAll('#grid h2')[100];"
            "heading.scrollIntoView();"
            "await new Promise((resolve) => requestAnimationFrame(resolve));"
            "heading.parentElement.querySelector('.bookmark').focus();");
        EXPECT_EQ(focused(), "Site " + std::to_string(first_of(100)));
        page->press_key(GDK_KEY_Left);
        EXPECT_EQ(focused(), "Site " + std::to_string(first_of(100) - 1));
        page->press_key(GDK_KEY_Right);
        page->press_key(GDK_KEY_Up);
        const int count_99 = first_of(100) - first_of(99);
        const int last_row_99 = (count_99 - 1) / columns * columns;
        EXPECT_EQ(focused(), "Site " + std::to_string(first_of(99) + std::min(last_row_99, count_99 - 1)));
        page->press_key(GDK_KEY_Down);
        EXPECT_EQ(focused(), "Site " + std::to_string(first_of(100)));
        EXPECT_TRUE(focused_on_screen());
        // A narrower window has fewer columns and lays the grid out again: the card keeps the focus.
        gtk_window_resize(page->window(), 700, 700);
        ASSERT_TRUE(
            page->wait_for_js("getComputedStyle(document.querySelector('.cards'))"
                              ".gridTemplateColumns.split(' ').length < " +
                              std::to_string(columns)));
        page->spin(200ms);
        EXPECT_EQ(focused(), "Site " + std::to_string(first_of(100)));
        EXPECT_TRUE(focused_on_screen());
        EXPECT_EQ(opener.opened(), std::vector<std::string>{}) << "moving the focus opens nothing";
    }

    {
        SCOPED_TRACE("the search looks through every bookmark and shows what it finds at once");
        page->eval("document.getElementById('search').focus();");
        search("site 49998");
        EXPECT_EQ(titles_on_screen(), (Json{"Site 49998"}));
        search("needle");
        Json needles = Json::array();
        for (int i = 4999; i < bookmark_count; i += 5000) needles.push_back("Site " + std::to_string(i));
        const Json on_screen = titles_on_screen();
        ASSERT_GE(on_screen.size(), 3U);
        EXPECT_EQ(on_screen, Json(std::vector<Json>(needles.begin(), needles.begin() + on_screen.size())))
            << "the bookmarks found, in reading order from the top";
        EXPECT_EQ(page->eval("return document.querySelectorAll('#grid section.category:not(.hidden)').length;"),
                  needles.size())
            << "only the categories of the bookmarks found";
        // Enter opens the first one found, built or not.
        page->press_key(GDK_KEY_Return);
        ASSERT_TRUE(page->wait_until([&] { return !opener.opened().empty(); }, 10s));
        EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.org/4999"});
        search("");
        EXPECT_EQ(page->eval("return document.querySelectorAll('#grid section.category.hidden').length;"), 0);
        EXPECT_LT(built_cards(), 600);
    }

    {
        SCOPED_TRACE("F5 keeps the search and the focused card");
        search("site 4");
        page->eval("document.querySelector('#grid .bookmark').focus();");
        page->press_key(GDK_KEY_End);
        const std::string before = focused();
        service.set_dashboard(large_dashboard("Large, refreshed"));
        page->press_key(GDK_KEY_F5);
        ASSERT_TRUE(page->wait_for_js("document.getElementById('tenantName').textContent === 'Large, refreshed'", 30s));
        EXPECT_EQ(value("search"), "site 4");
        EXPECT_EQ(focused(), before);
        EXPECT_TRUE(focused_on_screen());
        page->press_key(GDK_KEY_Left);
        EXPECT_NE(focused(), before) << "the keys go on from there";
    }
}

}  // namespace
}  // namespace mirastel::test::web
