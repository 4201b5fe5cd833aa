// Start-up, sign-in and sign-out flows of the page (app.js) in the real engine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

constexpr const char* token_invalid = "This token is not valid. Check it, or create a new one.";
constexpr const char* connect_failed = "Couldn't reach that address.";

class SignIn : public WebPageTest {
protected:
    void submit(const std::string& token, const std::string& address) {
        page->eval("document.getElementById('token').value = " + js(token) +
                   ";\n"
                   "document.getElementById('baseUrl').value = " +
                   js(address) +
                   ";\n"
                   "document.getElementById('submit').click();");
    }

    bool wait_for_error() {
        return page->wait_for_js("!document.getElementById('login-error').classList.contains('hidden')");
    }

    std::string token_link() {
        return page->eval("return document.getElementById('tokenLink').getAttribute('href');").get<std::string>();
    }
};

// The form never navigates the page, not even a submission that bypasses the page's handler
// (the form's own submit()): the page, its state and what the person typed stay.
TEST_F(SignIn, NoSubmissionOfTheFormNavigatesThePage) {
    open_and_settle();
    page->eval("window.__samePage = true; document.getElementById('token').value = 'mst_typed';");
    page->eval("HTMLFormElement.prototype.submit.call(document.getElementById('login-form'));");
    page->spin(500ms);
    EXPECT_EQ(page->eval("return [window.__samePage === true, document.getElementById('token').value];"),
              (Json{true, "mst_typed"}));
}

TEST_F(SignIn, ConnectShowsTheDashboardAndKeepsTheSettings) {
    open_and_settle();
    EXPECT_TRUE(shown("login"));
    EXPECT_FALSE(shown("dashboard"));
    EXPECT_FALSE(shown("login-error"));

    submit(std::string("  ") + DemoService::demo_token + " ", service.base_url() + "//");
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    EXPECT_FALSE(shown("login"));
    EXPECT_EQ(text("#tenantName"), "Northwind Studio");
    EXPECT_EQ(page->eval("return document.querySelectorAll('#grid > section.category').length;"),
              DemoService::default_dashboard()["categories"].size());

    EXPECT_EQ(Json::parse(*stored()), (Json{{"baseUrl", service.base_url()}, {"token", DemoService::demo_token}}));
    EXPECT_EQ(value("token"), "") << "the token field is emptied after a successful check";
    EXPECT_EQ(value("baseUrl"), service.base_url()) << "the field shows the address as stored";

    std::vector<std::string> api_calls;
    for (const DemoRequest& request : service.requests())
        if (request.method != "OPTIONS" && request.path.starts_with("/api/"))
            api_calls.push_back(request.method + " " + request.path + " " + request.authorization);
    const std::string bearer = std::string("Bearer ") + DemoService::demo_token;
    EXPECT_EQ(api_calls, (std::vector<std::string>{"GET /api/me " + bearer, "GET /api/dashboard " + bearer}));
}

TEST_F(SignIn, FailedSignInShowsItsMessageAndStoresNothing) {
    struct Case {
        std::string name;
        std::string token;
        std::optional<int> answer_status;
        bool unreachable;
        std::string message;
    };
    const std::vector<Case> cases{
        {"refused token", "mst_wrong", std::nullopt, false, token_invalid},
        {"token of blanks, sent empty", "   ", std::nullopt, false, token_invalid},
        {"forbidden", DemoService::demo_token, 403, false, connect_failed},
        {"server error", DemoService::demo_token, 500, false, connect_failed},
        {"unreachable", DemoService::demo_token, std::nullopt, true, connect_failed},
    };
    DemoService stopped;
    stopped.stop();

    open_and_settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page->reload();
        ASSERT_TRUE(wait_for_view());
        service.reset_answers();
        if (c.answer_status) service.answer_with("GET", "/api/me", {*c.answer_status, "{}"});

        submit(c.token, c.unreachable ? stopped.base_url() : service.base_url());
        ASSERT_TRUE(wait_for_error());
        EXPECT_EQ(text("#login-error"), c.message);
        EXPECT_TRUE(shown("login"));
        EXPECT_FALSE(shown("dashboard"));
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_FALSE(page->eval("return document.getElementById('submit').disabled;").get<bool>());
    }
}

TEST_F(SignIn, AnEmptyAddressSignsInAtTheDefaultServiceAddress) {
    open_and_settle();
    submit("mst_abc", "");
    ASSERT_TRUE(wait_for_error());
    // The default address does not resolve on the test machine.
    EXPECT_EQ(text("#login-error"), connect_failed);
    EXPECT_EQ(stored(), std::nullopt);
    const Json sent = fetches();
    ASSERT_EQ(sent.size(), 1U) << sent.dump();
    EXPECT_EQ(sent[0]["url"], std::string(default_base_url) + "/api/me");
}

TEST_F(SignIn, ConnectIsDisabledOnlyWhileTheTokenIsChecked) {
    open_and_settle();
    service.delay("GET", "/api/me", 800ms);
    service.delay("GET", "/api/dashboard", 1500ms);

    const Json disabled_at_once = page->eval("document.getElementById('token').value = " + js(DemoService::demo_token) +
                                             ";\n"
                                             "document.getElementById('baseUrl').value = " +
                                             js(service.base_url()) +
                                             ";\n"
                                             "document.getElementById('submit').click();\n"
                                             "return document.getElementById('submit').disabled;");
    EXPECT_TRUE(disabled_at_once.get<bool>());

    // The check is done while the dashboard is still on its way: the button is enabled again
    // and the loading view stands in for the form until the dashboard replaces it.
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('submit').disabled"));
    EXPECT_FALSE(shown("login"));
    EXPECT_TRUE(shown("loading"));
    EXPECT_FALSE(shown("dashboard"));
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    EXPECT_FALSE(shown("login"));
}

// With a slow service: while the token is checked the form says so (Connect keeps its word); once
// the token is accepted the loading view takes the card's place until the dashboard or the
// start's error shows. At no frame in between is the form on screen empty and silent, which a
// person would take for a failed sign-in.
TEST_F(SignIn, WhileATokenIsCheckedTheFormSaysSoAndTheLoadingViewFollows) {
    struct Case {
        const char* name;
        std::optional<DemoAnswer> dashboard_answer;
        const char* outcome;  // the view that follows the loading view
    };
    const Case cases[] = {
        {"the dashboard arrives", std::nullopt, "dashboard"},
        {"the dashboard fails", DemoAnswer{503, "{}"}, "login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset_answers();
        open_and_settle();
        service.hold("GET", "/api/me");
        service.hold("GET", "/api/dashboard");
        if (c.dashboard_answer) service.answer_with("GET", "/api/dashboard", *c.dashboard_answer);
        const Json checking = page->eval(
            "const form = document.getElementById('login-form');"
            "document.getElementById('token').value = " +
            js(DemoService::demo_token) +
            ";"
            "document.getElementById('baseUrl').value = " +
            js(service.base_url()) +
            ";"
            "window.__emptyForm = 0; window.__watching = true;"
            "const look = () => {"
            "  const empty = !document.getElementById('login').classList.contains('hidden') &&"
            "    document.getElementById('token').value === '' &&"
            "    document.getElementById('login-error').classList.contains('hidden');"
            "  if (empty) window.__emptyForm++;"
            "  if (window.__watching) requestAnimationFrame(look);"
            "};"
            "requestAnimationFrame(look);"
            "document.getElementById('submit').click();"
            "const status = document.getElementById('login-status');"
            "return {busy: form.getAttribute('aria-busy'), status: status.classList.contains('hidden') ? null :"
            " status.textContent, button: document.getElementById('submit').textContent,"
            " disabled: document.getElementById('submit').disabled};");
        EXPECT_EQ(
            checking,
            (Json{{"busy", "true"}, {"status", "Checking your token…"}, {"button", "Connect"}, {"disabled", true}}));
        if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
            page->snapshot(std::string(dir) + "/sign-in-checking.png");

        service.release("GET", "/api/me");
        ASSERT_TRUE(page->wait_for_js("!document.getElementById('loading').classList.contains('hidden')"));
        EXPECT_FALSE(shown("login"));
        EXPECT_FALSE(shown("dashboard"));
        EXPECT_EQ(text(".loading-text"), "Loading your bookmarks…");
        EXPECT_EQ(page->eval("return document.getElementById('login-form').getAttribute('aria-busy');"), nullptr);
        page->spin(300ms);
        EXPECT_TRUE(shown("loading")) << "the loading view stays while the dashboard is on its way";

        service.release("GET", "/api/dashboard");
        ASSERT_TRUE(page->wait_for_js("!document.getElementById(" + js(c.outcome) + ").classList.contains('hidden')"));
        EXPECT_FALSE(shown("loading"));
        if (std::string(c.outcome) == "login") {
            EXPECT_EQ(text("#login-error"), start_failed);
        }
        page->spin(100ms);
        EXPECT_EQ(page->eval("window.__watching = false; return window.__emptyForm;"), 0)
            << "frames with the form empty and silent";
        page.reset();
    }
}

// A second attempt clears the first one's error at once, so that its own outcome cannot be
// taken for the first; the error comes back only with the second answer.
TEST_F(SignIn, ANewAttemptClearsTheLastErrorAtOnce) {
    open_and_settle();
    submit("mst_wrong", service.base_url());
    ASSERT_TRUE(wait_for_error());
    EXPECT_EQ(text("#login-error"), token_invalid);

    service.hold("GET", "/api/me");
    const Json at_once = page->eval(
        "document.getElementById('submit').click();"
        "return [document.getElementById('login-error').classList.contains('hidden'),"
        " document.getElementById('login-status').textContent];");
    EXPECT_EQ(at_once, (Json{true, "Checking your token…"}));
    page->spin(200ms);
    EXPECT_FALSE(shown("login-error"));
    service.release("GET", "/api/me");
    ASSERT_TRUE(wait_for_error());
    EXPECT_EQ(text("#login-error"), token_invalid);
    EXPECT_FALSE(shown("login-status"));
    EXPECT_EQ(page->eval("return document.getElementById('login-form').getAttribute('aria-busy');"), nullptr);
}

// A start that cannot reach the service with a token kept: the sign-in view says that the person
// is still signed in and that Mirastel will try again, with "Try again" first and focused; "Try
// again" shows that it is trying, and when it fails again says when it last tried; the page then
// tries again by itself, as it said.
TEST_F(SignIn, AnUnreachableStartSaysThePersonIsStillSignedInAndTriesAgain) {
    service.answer_with("GET", "/api/dashboard", {503, "{}"});
    auto options = page_options(signed_in_record());
    options.document_start_script += "globalThis.__MIRASTEL_RETRY_INTERVAL_MS = 4000;";
    page = std::make_unique<EngineHarness>(options);
    ASSERT_TRUE(wait_for_view());
    ASSERT_TRUE(shown("login"));
    EXPECT_EQ(text("#login-error"), start_failed);
    EXPECT_EQ(text("#login-status"), "You're still signed in. Mirastel will try again in a minute.");
    const std::string first_control =
        "return Array.from(document.getElementById('login-form').querySelectorAll('button, input, a[href], summary'))"
        ".find((control) => control.offsetParent !== null).id;";
    EXPECT_EQ(page->eval(first_control), "retry");
    EXPECT_EQ(page->eval("return document.activeElement.id;"), "retry");
    if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
        page->snapshot(std::string(dir) + "/sign-in-still-signed-in.png");

    service.hold("GET", "/api/dashboard");
    page->press_key(GDK_KEY_Return);
    const Json trying = page->eval(
        "return [document.getElementById('login-status').textContent,"
        " document.getElementById('login-form').getAttribute('aria-busy'),"
        " document.getElementById('retry').disabled];");
    EXPECT_EQ(trying, (Json{"Trying again…", "true", true}));
    service.release("GET", "/api/dashboard");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('login-status').textContent.includes('Last tried')"));
    const std::string again = text("#login-status");
    EXPECT_TRUE(std::regex_match(again, std::regex("You're still signed in\\. Last tried at [0-9]{1,2}:[0-9]{2}"
                                                   "( [AP]M)?\\. Mirastel will try again in a minute\\.")))
        << again;
    EXPECT_EQ(text("#login-error"), start_failed);
    EXPECT_EQ(page->eval("return document.activeElement.id;"), "retry");
    EXPECT_EQ(page->eval("return document.getElementById('login-form').getAttribute('aria-busy');"), nullptr);
    if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
        page->snapshot(std::string(dir) + "/sign-in-last-tried.png");

    // The service is back: the page's own retry finds it.
    service.reset_answers();
    EXPECT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')", 10s));
}

TEST_F(SignIn, StartUpOutcomes) {
    DemoService stopped;
    stopped.stop();
    const std::string token = DemoService::demo_token;
    struct Case {
        std::string name;
        std::string stored_settings;
        std::optional<DemoAnswer> dashboard_answer;
        std::string view;                    // "login" or "dashboard"
        std::optional<std::string> message;  // nullopt: no error shown
        bool settings_kept;
        std::string address_field;
        std::string token_link;
    };
    const std::string base = service.base_url();
    const std::vector<Case> cases{
        {"valid token", settings_record(base, token), std::nullopt, "dashboard", std::nullopt, true, base,
         base + "/tokens"},
        {"refused token", settings_record(base, "mst_revoked"), std::nullopt, "login", token_expired, false, base,
         base + "/tokens"},
        {"service unreachable", settings_record(stopped.base_url(), token), std::nullopt, "login", start_failed, true,
         stopped.base_url(), stopped.base_url() + "/tokens"},
        {"forbidden", settings_record(base, token), DemoAnswer{403, "{}"}, "login", start_failed, true, base,
         base + "/tokens"},
        {"server error", settings_record(base, token), DemoAnswer{500, "{}"}, "login", start_failed, true, base,
         base + "/tokens"},
        {"body not JSON", settings_record(base, token), DemoAnswer{200, "<html>", "text/html"}, "login", start_failed,
         true, base, base + "/tokens"},
        {"body null", settings_record(base, token), DemoAnswer{200, "null"}, "login", start_failed, true, base,
         base + "/tokens"},
        {"no token, own address", R"({"baseUrl":")" + base + R"("})", std::nullopt, "login", std::nullopt, true, base,
         base + "/tokens"},
        // The default address does not resolve here, so the stored token cannot be checked.
        {"default address", settings_record(default_base_url, token), std::nullopt, "login", start_failed, true, "",
         std::string(default_base_url) + "/tokens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.reset();
        service.reset_answers();
        if (c.dashboard_answer) service.answer_with("GET", "/api/dashboard", *c.dashboard_answer);

        open_and_settle(c.stored_settings);
        EXPECT_EQ(shown("login"), c.view == "login");
        EXPECT_EQ(shown("dashboard"), c.view == "dashboard");
        EXPECT_EQ(shown("login-error"), c.message.has_value());
        if (c.message) {
            EXPECT_EQ(text("#login-error"), *c.message);
        }
        EXPECT_EQ(stored(), c.settings_kept ? std::optional(c.stored_settings) : std::nullopt);
        EXPECT_EQ(value("baseUrl"), c.address_field);
        EXPECT_FALSE(page->eval("return document.querySelector('details.advanced').open;").get<bool>());
        EXPECT_EQ(token_link(), c.token_link);
    }
}

TEST_F(SignIn, TheTokenLinkFollowsEveryKeystrokeInTheAddressField) {
    open_and_settle();
    EXPECT_EQ(token_link(), std::string(default_base_url) + "/tokens");
    page->eval(
        "document.querySelector('details.advanced').open = true;"
        "document.getElementById('baseUrl').focus();");

    const std::string typed = " http://staging.example//";
    std::string so_far;
    for (char c : typed) {
        so_far += c;
        page->eval("document.execCommand('insertText', false, " + js(std::string(1, c)) + ");");
        std::string expected = so_far;
        while (!expected.empty() && expected.front() == ' ') expected.erase(0, 1);
        while (!expected.empty() && expected.back() == '/') expected.pop_back();
        if (expected.empty()) expected = default_base_url;
        ASSERT_EQ(token_link(), expected + "/tokens") << "after typing '" << so_far << "'";
    }

    page->eval("document.getElementById('baseUrl').select(); document.execCommand('delete');");
    EXPECT_EQ(value("baseUrl"), "");
    EXPECT_EQ(token_link(), std::string(default_base_url) + "/tokens");
}

TEST_F(SignIn, SignOutEndsSignedOutEvenWithTheServiceDown) {
    for (const bool service_down : {false, true}) {
        SCOPED_TRACE(service_down ? "service down" : "service up");
        page.reset();
        service.clear_requests();
        open_and_settle(signed_in_record());
        ASSERT_TRUE(shown("dashboard"));
        page->eval(
            "const box = document.getElementById('search'); box.value = 'mail';"
            "box.dispatchEvent(new Event('input'));");
        if (service_down) service.stop();

        page->eval("document.getElementById('signout').click();");
        ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
        EXPECT_FALSE(shown("dashboard"));
        EXPECT_FALSE(shown("login-error"));
        EXPECT_EQ(stored(), std::nullopt);
        EXPECT_EQ(value("search"), "") << "the search text goes with the account";
        EXPECT_EQ(value("baseUrl"), service.base_url());

        const auto revocations = service.requests_to("DELETE", "/api/auth/token");
        if (!service_down) {
            ASSERT_EQ(revocations.size(), 1U);
            EXPECT_EQ(revocations[0].authorization, std::string("Bearer ") + DemoService::demo_token);

            // Signing in again in the same page replaces the old cards instead of adding to
            // them, and the new cards answer to the search box.
            submit(DemoService::demo_token, service.base_url());
            ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
            const Json dashboard = DemoService::default_dashboard();
            const Json& categories = dashboard["categories"];
            std::size_t bookmarks = 0;
            for (const auto& category : categories) bookmarks += category["bookmarks"].size();
            EXPECT_EQ(page->eval("return document.querySelectorAll('#grid > section.category').length;"),
                      categories.size());
            EXPECT_EQ(page->eval("return document.querySelectorAll('#grid a.bookmark').length;"), bookmarks);
            EXPECT_EQ(value("search"), "") << "the next account starts with an empty search box";
            EXPECT_EQ(page->eval("return Array.from(document.querySelectorAll('#grid a.bookmark'))"
                                 ".filter((card) => getComputedStyle(card).display !== 'none').length;"),
                      bookmarks)
                << "after a rendering every card is displayed until the next input";
            page->eval(
                "const box = document.getElementById('search'); box.value = 'payslips';"
                "box.dispatchEvent(new Event('input'));");
            EXPECT_EQ(page->eval("return Array.from(document.querySelectorAll('#grid a.bookmark'))"
                                 ".filter((card) => getComputedStyle(card).display !== 'none')"
                                 ".map((card) => card.querySelector('.title').textContent);"),
                      Json::array({"HR portal"}));
            page->eval("document.getElementById('signout').click();");
            ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
        }

        // The next start finds no token.
        page->reload();
        ASSERT_TRUE(wait_for_view());
        EXPECT_TRUE(shown("login"));
        EXPECT_FALSE(shown("login-error"));
    }
}

}  // namespace
}  // namespace mirastel::test::web
