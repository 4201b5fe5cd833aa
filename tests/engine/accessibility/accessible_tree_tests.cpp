// The dashboard as a screen reader gets it: the page in the real engine publishes its accessible
// tree on a private accessibility bus (AT-SPI, as on a desktop), and read_tree.py reads it there
// with the desktop's own client library (pyatspi), from another process, over the bus.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "engine/web/web_page.hpp"
#include "harness/child_process.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

// The accessibility bus of this test process: a dbus-daemon with the desktop's own configuration
// for it, which starts the registry (the root a screen reader asks for the applications) when
// the first application registers. It ends with the process's tests.
class AccessibilityBus : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string address = "unix:path=" + (m_dir.path() / "bus").string();
        m_daemon = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon",
                                     "--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
                                     "--address=" + address, "--nofork"},
            // The registry it starts finds the bus by this address.
            std::map<std::string, std::string>{{"AT_SPI_BUS_ADDRESS", address}});
        for (int i = 0; i < 500 && !std::filesystem::exists(m_dir.path() / "bus"); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(m_dir.path() / "bus"))
            << "the accessibility bus did not start (Debian package at-spi2-core): " << m_daemon->stderr_text();
        publish_accessibility_on(address);
    }
    void TearDown() override { m_daemon.reset(); }

private:
    TempDir m_dir{"mirastel-a11y-bus"};
    std::unique_ptr<ChildProcess> m_daemon;
};

[[maybe_unused]] const auto* const accessibility_bus = ::testing::AddGlobalTestEnvironment(new AccessibilityBus);

// `count` bookmarks in `categories` categories of equal size: "Site <i>" with a description.
Json dashboard(int count, int categories) {
    Json list = Json::array();
    for (int c = 0; c < categories; ++c) {
        Json bookmarks = Json::array();
        for (int i = count * c / categories; i < count * (c + 1) / categories; ++i)
            bookmarks.push_back({{"title", "Site " + std::to_string(i)},
                                 {"url", "https://example.org/" + std::to_string(i)},
                                 {"description", "about site " + std::to_string(i)}});
        list.push_back({{"title", "Group " + std::to_string(c)}, {"bookmarks", bookmarks}});
    }
    return {{"tenant", {{"name", "Readers"}}}, {"categories", list}};
}

class AccessibleTree : public WebPageTest {
protected:
    void open_dashboard(const Json& document) {
        service.set_dashboard(document);
        open(signed_in_record());
        ASSERT_TRUE(wait_for_view());
        ASSERT_TRUE(shown("dashboard"));
    }

    // The tree as read_tree.py reads it from another process. The page's process answers the
    // reader's questions from its main loop, which spins meanwhile.
    Json read_tree() {
        TempDir dir("mirastel-a11y-read");
        const auto output = dir.path() / "tree.json";
        ChildProcess reader({"/usr/bin/python3", MIRASTEL_SOURCE_DIR "/tests/engine/accessibility/read_tree.py",
                             std::to_string(getpid()), output.string()});
        std::optional<int> status;
        if (!page->wait_until(
                [&] {
                    status = reader.wait(1ms);
                    return status.has_value();
                },
                120s)) {
            ADD_FAILURE() << "the reader did not finish: " << reader.stderr_text();
            return {};
        }
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            ADD_FAILURE() << "the reader failed (Debian package python3-pyatspi): " << reader.stderr_text();
            return {};
        }
        return Json::parse(read_file(output));
    }

    // What the tree must hold of `document`, whatever is on screen: a named heading of level 2 per
    // category, and lists of cards named by their categories' headings, in order (every one when
    // `every_list`: a list with no card built may be left out of the tree), whose items are links
    // named by their titles alone.
    void expect_whole(const Json& tree, const Json& document, bool every_list) {
        std::vector<std::string> expected, headings;
        for (const auto& category : document["categories"]) expected.push_back(category["title"]);
        for (const auto& heading : tree["headings"])
            if (heading["attributes"].value("level", "") == "2") headings.push_back(heading["name"]);
        EXPECT_EQ(headings, expected) << "every category heading, named";
        std::vector<std::string> lists;
        for (const auto& list : tree["lists"]) lists.push_back(list["name"]);
        if (every_list) {
            EXPECT_EQ(lists, expected) << "a list of cards per category, named by its heading";
        } else {
            ASSERT_FALSE(lists.empty());
            auto next = expected.begin();
            for (const auto& name : lists) {
                next = std::find(next, expected.end(), name);
                ASSERT_NE(next, expected.end()) << "a list named by a category's heading, in order: " << name;
            }
        }
        ASSERT_FALSE(tree["links"].empty());
        const std::regex title("Site [0-9]+");
        std::vector<std::string> misnamed;
        for (const auto& link : tree["links"]) {
            const std::string name = link["name"];
            if (!std::regex_match(name, title) || link["parentRole"] != "list item") misnamed.push_back(name);
        }
        EXPECT_EQ(misnamed, std::vector<std::string>{})
            << "every link is a card in a list item, named by its title alone";
    }
};

TEST_F(AccessibleTree, AModerateDashboardReadsWhole) {
    const Json document = dashboard(300, 6);
    open_dashboard(document);
    page->eval(
        "Array.from(document.querySelectorAll('#grid .bookmark')).find((card) => card.title.startsWith("
        "'Site 53\\n')).focus();");
    const Json tree = read_tree();
    expect_whole(tree, document, true);
    // Every card of the dashboard is in the tree, its place told by its list item.
    EXPECT_EQ(tree["links"].size(), 300U);
    for (const auto& list : tree["lists"]) EXPECT_EQ(list["items"], 50) << list["name"];
    ASSERT_TRUE(tree["focused"].is_object()) << "the focused card is reported";
    EXPECT_EQ(tree["focused"]["role"], "link");
    EXPECT_EQ(tree["focused"]["name"], "Site 53");
    EXPECT_EQ(tree["focused"]["parent"]["attributes"].value("posinset", ""), "4");
    EXPECT_EQ(tree["focused"]["parent"]["attributes"].value("setsize", ""), "50");
}

TEST_F(AccessibleTree, ALargeDashboardReadsWholeWithoutEveryCard) {
    const Json document = dashboard(50000, 224);
    open_dashboard(document);
    // The last card, reached from the keyboard.
    page->eval("document.querySelector('#grid .bookmark').focus();");
    page->press_key(GDK_KEY_End);
    ASSERT_TRUE(page->wait_for_js("document.activeElement.title.startsWith('Site 49999\\n')"));
    const Json tree = read_tree();
    expect_whole(tree, document, false);
    ASSERT_TRUE(tree["focused"].is_object()) << "the focused card is reported";
    EXPECT_EQ(tree["focused"]["role"], "link");
    EXPECT_EQ(tree["focused"]["name"], "Site 49999");
    // The last category holds 50000 - 50000 * 223 / 224 cards; its last one has the focus.
    const std::string last_count = std::to_string(50000 - 50000 * 223 / 224);
    EXPECT_EQ(tree["focused"]["parent"]["attributes"].value("posinset", ""), last_count);
    EXPECT_EQ(tree["focused"]["parent"]["attributes"].value("setsize", ""), last_count);
}

}  // namespace
}  // namespace mirastel::test::web
