// The loading view: what the window shows from its first paint while the keyring and the service
// have not answered, the first view that proves an update's start works (whatever the service
// does), and the time limit on the start's fetch of the dashboard, after which the kept copy or the
// start-up error shows.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "search/kept_dashboard.hpp"
#include "updater/probation.hpp"
#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoadingText = "Loading your bookmarks\xE2\x80\xA6";

// A limit on the dashboard's fetch short enough for a test, set as the host's scripts would be:
// at document start, before the page's own.
constexpr const char* kShortLimit = "globalThis.__MIRASTEL_DASHBOARD_LIMIT_MS = 1000;";

// Counts the document's requests for the dashboard, whoever makes them.
constexpr const char* kCountDashboardFetches = R"JS(
globalThis.__dashboardFetches = 0;
const pageFetch = window.fetch;
window.fetch = function (resource, init) {
  if (String(resource instanceof Request ? resource.url : resource).endsWith("/api/dashboard")) ++globalThis.__dashboardFetches;
  return pageFetch.call(this, resource, init);
};
)JS";

class LoadingView : public WebPageTest {
protected:
    TempDir home{"mirastel-loading"};

    void start(std::optional<std::string> settings, const std::string& script = "", int supervisor_channel = -1) {
        EngineOptions options = page_options(std::move(settings));
        options.home = home.path();
        options.document_start_script += script;
        options.supervisor_channel = supervisor_channel;
        page = std::make_unique<EngineHarness>(options);
    }

    bool wait_for_dashboard_requests(std::size_t count) {
        return page->wait_until([&] { return service.requests_to("GET", "/api/dashboard").size() >= count; });
    }

    // The loading view is displayed (not only unhidden: it has a box on screen), and neither
    // other view is.
    bool only_loading_displayed() {
        return page
            ->eval(
                "const displayed = (id) => { const e = document.getElementById(id); "
                "return !e.classList.contains('hidden') && e.getClientRects().length > 0; };"
                "return displayed('loading') && !displayed('login') && !displayed('dashboard');")
            .get<bool>();
    }
};

// Signed in, with the service holding the dashboard back: the window shows the loading view (a
// status that assistive technology announces as busy), and the host's first-start check tells
// the update's supervisor that the first view is shown although the service has not answered.
// When the answer comes, the dashboard takes the loading view's place.
TEST_F(LoadingView, ShowsWhileTheServiceHoldsTheDashboardAndProvesTheStart) {
    // An earlier start stored the settings, so that this one starts signed in from its first
    // document (the host watches the first load).
    start(signed_in_record());
    ASSERT_TRUE(wait_for_view());
    page.reset();

    service.hold("GET", "/api/dashboard");
    service.clear_requests();
    std::array<int, 2> channel{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel.data()), 0);
    // The harness loads the page twice (its scripts go in before the second load), and the first
    // document may have asked for the dashboard too: the window's document counts its own asks.
    start(std::nullopt, kCountDashboardFetches, channel[1]);
    ASSERT_TRUE(wait_for_dashboard_requests(1));

    std::string told;
    const bool shown_told = page->wait_until([&] {
        std::array<char, 64> buffer{};
        const ssize_t n = ::recv(channel[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) told.append(buffer.data(), static_cast<std::size_t>(n));
        return told.find(updater::kShownMessage) != std::string::npos;
    });
    EXPECT_TRUE(shown_told) << "the supervisor was told: " << told;
    EXPECT_EQ(page->eval("return globalThis.__dashboardFetches;"), 1);
    EXPECT_TRUE(only_loading_displayed());
    EXPECT_EQ(text("#loading .loading-text"), kLoadingText);
    EXPECT_EQ(page->eval("const e = document.getElementById('loading'); "
                         "return [e.getAttribute('role'), e.getAttribute('aria-busy')];"),
              bridge::Json::array({"status", "true"}));
    if (const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
        page->snapshot((std::filesystem::path(directory) / "loading.png").string());

    service.release("GET", "/api/dashboard");
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    EXPECT_FALSE(shown("loading"));
    EXPECT_FALSE(shown("login"));
    page.reset();
    ::close(channel[0]);
    ::close(channel[1]);
}

// The service never answers the start's fetch: at the limit, the dashboard kept from an earlier
// start shows with its offline notice, or without one the start-up error with "Try again"; until
// then the loading view shows. An answer released after the limit changes nothing.
TEST_F(LoadingView, AtTheLimitTheKeptDashboardOrTheStartErrorShows) {
    struct Case {
        const char* name;
        bool kept;
    };
    for (const Case c : {Case{"a dashboard kept from an earlier start", true}, Case{"nothing kept", false}}) {
        SCOPED_TRACE(c.name);
        service.reset_answers();
        service.clear_requests();
        std::filesystem::remove_all(home.path());
        std::filesystem::create_directories(home.path());
        if (c.kept) {
            start(signed_in_record());
            ASSERT_TRUE(wait_for_view());
            ASSERT_TRUE(shown("dashboard"));
            // The copy is written once the page is idle.
            const auto kept = search::kept_dashboards_directory(home.path() / "data/com.mirastel.desktop");
            ASSERT_TRUE(page->wait_until([&] {
                std::error_code ec;
                for (const auto& entry : std::filesystem::directory_iterator(kept, ec))
                    if (entry.path().filename() != "current" && !entry.path().filename().string().starts_with("."))
                        return true;
                return false;
            })) << "no copy was kept";
            page.reset();
        }

        service.hold("GET", "/api/dashboard");
        const std::size_t before = service.requests_to("GET", "/api/dashboard").size();
        start(signed_in_record(), kShortLimit);
        ASSERT_TRUE(wait_for_dashboard_requests(before + 1));
        ASSERT_TRUE(wait_for_view()) << "still no view after the limit";
        if (c.kept) {
            EXPECT_TRUE(shown("dashboard"));
            EXPECT_TRUE(shown("offline"));
            EXPECT_EQ(text("#tenantName"), "Northwind Studio");
        } else {
            EXPECT_TRUE(shown("login"));
            EXPECT_EQ(text("#login-error"), start_failed);
            EXPECT_TRUE(shown("retry"));
        }
        EXPECT_FALSE(shown("loading"));

        service.release("GET", "/api/dashboard");
        page->spin(300ms);
        EXPECT_EQ(shown("dashboard"), c.kept);
        EXPECT_EQ(shown("login"), !c.kept);
        page.reset();
    }
}

}  // namespace
}  // namespace mirastel::test::web
