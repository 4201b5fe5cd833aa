// A window that outlives its web process: the program's own web process is killed (SIGKILL,
// found among the test process's children, where the engine starts it) and the page comes back,
// signed in as before, with a working bridge; three ends within a minute give the plain page.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/page_recovery.hpp"
#include "engine/web/web_page.hpp"
#include "harness/child_process.hpp"
#include "harness/versions.hpp"

namespace mirastel::test::web {
namespace {

// Counts the update checks of each document and the timers that start them; the first check
// comes at once instead of after five seconds. Runs after the bridge, before the page.
constexpr const char* kTimerWatch = R"JS(
window.__checks = 0;
window.__checkIntervals = 0;
const realCheck = window.__HOST__.updater.check;
window.__HOST__.updater.check = (...args) => { window.__checks++; return realCheck(...args); };
const realTimeout = window.setTimeout;
window.setTimeout = (f, ms, ...rest) => realTimeout(f, ms === 5000 ? 0 : ms, ...rest);
const realInterval = window.setInterval;
window.setInterval = (f, ms, ...rest) => {
  if (ms === 24 * 60 * 60 * 1000) window.__checkIntervals++;
  return realInterval(f, ms, ...rest);
};
)JS";

std::string command_name(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// Kills every web process of this test process; how many there were.
int kill_web_processes() {
    int killed = 0;
    for (const auto& [pid, parent] : process_parents()) {
        if (parent != getpid() || !command_name(pid).starts_with("WebKitWebProces")) continue;
        if (kill(pid, SIGKILL) == 0) ++killed;
    }
    return killed;
}

class PageRecovery : public WebPageTest {
protected:
    void open_watched(std::optional<std::string> stored_settings = std::nullopt) {
        auto options = page_options(std::move(stored_settings));
        options.document_start_script += kTimerWatch;
        options.web_process_may_end = true;
        // An update site that is not there: the checks fail quietly.
        options.updater_settings =
            bridge::Json{{"endpoints", bridge::Json::array({"https://127.0.0.1:9/update-{{target}}-{{arch}}.json"})},
                         {"pubkey", "RWQ="},
                         {"requireSignedVersion", true}};
        page = std::make_unique<EngineHarness>(options);
        ASSERT_TRUE(wait_for_view());
    }

    // Kills the web process and waits until the engine has reported its end.
    void kill_page() {
        const int before = page->web_process_ends();
        ASSERT_GE(kill_web_processes(), 1) << "no web process among the children";
        ASSERT_TRUE(page->wait_until([&] { return page->web_process_ends() > before; }));
    }

    void expect_bridge_works() { EXPECT_EQ(page->eval("return await __HOST__.app.getVersion();"), kVersion); }

    void expect_one_check() {
        ASSERT_TRUE(page->wait_for_js("window.__checks >= 1"));
        page->spin(std::chrono::milliseconds(500));
        EXPECT_EQ(page->eval("return [window.__checks, window.__checkIntervals];"), (bridge::Json{1, 1}));
    }
};

TEST_F(PageRecovery, TheSignInViewComesBackWithAWorkingBridge) {
    open_watched();
    ASSERT_TRUE(shown("login"));
    expect_one_check();
    kill_page();
    ASSERT_TRUE(wait_for_view());
    EXPECT_TRUE(shown("login"));
    expect_bridge_works();
    expect_one_check();
}

TEST_F(PageRecovery, TheDashboardComesBackSignedIn) {
    open_watched(signed_in_record());
    ASSERT_TRUE(shown("dashboard"));
    page->eval("document.getElementById('search').value = 'x';");
    kill_page();
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    EXPECT_EQ(page->eval("return document.querySelectorAll('#grid .bookmark').length > 0;"), true);
    EXPECT_EQ(stored(), signed_in_record());
    expect_bridge_works();
    expect_one_check();
}

TEST_F(PageRecovery, ThreeEndsWithinAMinuteGiveThePlainPageAndItsButtonLoadsThePage) {
    open_watched(signed_in_record());
    for (int end = 1; end <= 2; ++end) {
        kill_page();
        ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"))
            << "after end " << end;
    }
    kill_page();
    ASSERT_TRUE(page->wait_for_js("document.getElementById('stopped') !== null"));
    EXPECT_EQ(text("#stopped p"), desktop::kPageStoppedText);
    EXPECT_EQ(text("#reload"), "Reload");
    // In the page's look: its style sheet applies.
    EXPECT_EQ(page->eval("return getComputedStyle(document.getElementById('reload')).borderRadius;"), "10px");
    if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR")) page->snapshot(std::string(dir) + "/stopped.png");

    page->eval("document.getElementById('reload').click();");
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    expect_bridge_works();
}

}  // namespace
}  // namespace mirastel::test::web
