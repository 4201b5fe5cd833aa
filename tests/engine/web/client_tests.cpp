// The service client (api.js) in the real engine against the loopback demo service.

#include <gtest/gtest.h>

#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;

class ServiceClient : public WebPageTest {
protected:
    void SetUp() override { open_and_settle(); }

    // Runs `call` (an expression on `client`) and returns {ok, value} or {ok: false, status,
    // message, isError}: the failure value as the page sees it.
    Json outcome(const std::string& call) {
        return page->eval(
            std::string(import_client) + "try { return { ok: true, value: await " + call +
            " }; }\n"
            "catch (e) { return { ok: false, hasStatus: e !== null && typeof e === 'object' && 'status' in e,"
            " status: e?.status ?? null, message: e?.message ?? null,"
            " isError: e instanceof Error }; }");
    }

    void store(const std::optional<std::string>& text) {
        if (text)
            page->eval("localStorage.setItem(" + js(storage_key) + ", " + js(*text) + ");");
        else
            page->eval("localStorage.removeItem(" + js(storage_key) + ");");
    }

    std::string unreachable_base_url() {
        DemoService stopped;
        stopped.stop();
        return stopped.base_url();
    }
};

TEST_F(ServiceClient, ConnectStoresTheAddressWithoutTrailingSlashesAndSendsTheBearerToken) {
    for (const std::string suffix : {"", "/", "///"}) {
        SCOPED_TRACE("address suffix '" + suffix + "'");
        store(std::nullopt);
        service.clear_requests();

        const Json result =
            outcome("client.connect(" + js(service.base_url() + suffix) + ", " + js(DemoService::demo_token) + ")");
        ASSERT_TRUE(result["ok"].get<bool>()) << result.dump();
        EXPECT_EQ(result["value"], DemoService::profile());

        EXPECT_EQ(Json::parse(*stored()), (Json{{"baseUrl", service.base_url()}, {"token", DemoService::demo_token}}));
        const auto checks = service.requests_to("GET", "/api/me");
        ASSERT_EQ(checks.size(), 1U) << "the token check must go to one slash + api/me";
        EXPECT_EQ(checks[0].authorization, std::string("Bearer ") + DemoService::demo_token);
        EXPECT_EQ(checks[0].origin, "mirastel://localhost");
    }
}

TEST_F(ServiceClient, ConnectFailuresStoreNothing) {
    struct Case {
        std::string name;
        std::string token;
        std::optional<int> answer_status;  // a fixed answer of the service
        bool unreachable;
        std::optional<int> expected_status;  // nullopt: a failure without a status
        std::string expected_message;
    };
    const std::vector<Case> cases{
        {"refused token", "mst_wrong", std::nullopt, false, 401, "Invalid token"},
        {"forbidden", DemoService::demo_token, 403, false, 403, "Request failed"},
        {"server error", DemoService::demo_token, 500, false, 500, "Request failed"},
        {"unreachable", DemoService::demo_token, std::nullopt, true, std::nullopt, ""},
    };
    const std::string earlier = settings_record("http://127.0.0.1:1", "mst_earlier");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset_answers();
        if (c.answer_status) service.answer_with("GET", "/api/me", {*c.answer_status, R"({"error":"no"})"});
        const std::string address = c.unreachable ? unreachable_base_url() : service.base_url();

        for (const std::optional<std::string>& before :
             {std::optional<std::string>{}, std::optional<std::string>{earlier}}) {
            store(before);
            const Json result = outcome("client.connect(" + js(address) + ", " + js(c.token) + ")");
            ASSERT_FALSE(result["ok"].get<bool>()) << result.dump();
            if (c.expected_status) {
                EXPECT_EQ(result["status"], *c.expected_status);
                EXPECT_EQ(result["message"], c.expected_message);
                EXPECT_FALSE(result["isError"].get<bool>()) << "a plain failure record";
            } else {
                EXPECT_FALSE(result["hasStatus"].get<bool>()) << result.dump();
                EXPECT_TRUE(result["isError"].get<bool>()) << "the web view's own failure";
            }
            EXPECT_EQ(stored(), before) << "a failed token check changes no stored settings";
        }
    }
}

TEST_F(ServiceClient, ConnectWithoutAddressChecksTheDefaultServiceAddress) {
    // The default address does not resolve on the test machine, so the check fails without a
    // status and nothing is stored; the recorder shows where it went.
    const Json result = outcome("client.connect('', 'mst_abc')");
    ASSERT_FALSE(result["ok"].get<bool>());
    EXPECT_FALSE(result["hasStatus"].get<bool>()) << result.dump();
    EXPECT_EQ(stored(), std::nullopt);

    const Json sent = fetches();
    ASSERT_EQ(sent.size(), 1U) << sent.dump();
    EXPECT_EQ(sent[0]["url"], std::string(default_base_url) + "/api/me");
    EXPECT_EQ(sent[0]["authorization"], "Bearer mst_abc");
    EXPECT_TRUE(service.requests().empty());

    // What connect would store for an empty address: the default one.
    page->eval(std::string(import_client) + "await client.setConfig({ baseUrl: '', token: 't' });");
    EXPECT_EQ(Json::parse(*stored()), (Json{{"baseUrl", default_base_url}, {"token", "t"}}));
}

TEST_F(ServiceClient, ConnectStoresTheSettingsBeforeReadingTheProfile) {
    service.answer_with("GET", "/api/me", {200, "this is not JSON", "text/plain"});
    const Json result = outcome("client.connect(" + js(service.base_url()) + ", 'mst_new')");
    ASSERT_FALSE(result["ok"].get<bool>());
    EXPECT_FALSE(result["hasStatus"].get<bool>()) << result.dump();
    EXPECT_EQ(Json::parse(*stored()), (Json{{"baseUrl", service.base_url()}, {"token", "mst_new"}}));
}

TEST_F(ServiceClient, UnreadableOrEmptySettingsReadAsSignedOutAndSendNothing) {
    struct Case {
        std::optional<std::string> stored_text;
        std::string expected_base_url;
    };
    const std::vector<Case> cases{
        {std::nullopt, default_base_url},
        {"null", default_base_url},
        {"{}", default_base_url},
        {"not JSON at all {", default_base_url},
        {"[]", default_base_url},
        {"\"a string\"", default_base_url},
        {"42", default_base_url},
        {R"({"baseUrl":"","token":""})", default_base_url},
        {R"({"baseUrl":7,"token":["mst_x"]})", default_base_url},
        {R"({"baseUrl":"http://127.0.0.1:9","token":""})", "http://127.0.0.1:9"},
        {R"({"baseUrl":"http://127.0.0.1:9","token":null})", "http://127.0.0.1:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_text.value_or("(absent)"));
        store(c.stored_text);
        page->eval("window.__fetches = [];");
        service.clear_requests();

        const Json config = page->eval(std::string(import_client) + "return client.getConfig();");
        EXPECT_EQ(config, (Json{{"baseUrl", c.expected_base_url}, {"token", nullptr}}));

        const Json result = outcome("client.dashboard()");
        EXPECT_FALSE(result["ok"].get<bool>());
        EXPECT_EQ(result["status"], 0);
        EXPECT_EQ(result["message"], "Not signed in");
        EXPECT_EQ(fetches(), Json::array()) << "no request may be sent without a token";
        EXPECT_TRUE(service.requests().empty());
    }
}

TEST_F(ServiceClient, DashboardSendsTheStoredTokenAndReportsFailureStatuses) {
    store(signed_in_record());
    Json result = outcome("client.dashboard()");
    ASSERT_TRUE(result["ok"].get<bool>()) << result.dump();
    EXPECT_EQ(result["value"], DemoService::default_dashboard());
    const auto sent = service.requests_to("GET", "/api/dashboard");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].authorization, std::string("Bearer ") + DemoService::demo_token);

    // A refused token is not told apart here: the caller decides what 401 means.
    store(settings_record(service.base_url(), "mst_revoked"));
    result = outcome("client.dashboard()");
    EXPECT_EQ(result["status"], 401);
    EXPECT_EQ(result["message"], "Request failed");

    store(signed_in_record());
    service.answer_with("GET", "/api/dashboard", {503, "{}"});
    result = outcome("client.dashboard()");
    EXPECT_EQ(result["status"], 503);
    EXPECT_EQ(result["message"], "Request failed");
}

TEST_F(ServiceClient, SignOutAlwaysEndsSignedOut) {
    struct Case {
        std::string name;
        bool signed_in;
        std::optional<int> answer_status;
        bool unreachable;
        bool expect_request;
    };
    const std::vector<Case> cases{
        {"empty 204 answer", true, std::nullopt, false, true},
        {"server error", true, 500, false, true},
        {"service unreachable", true, std::nullopt, true, false},
        {"no stored token", false, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset_answers();
        service.clear_requests();
        if (c.answer_status) service.answer_with("DELETE", "/api/auth/token", {*c.answer_status, ""});
        const std::string address = c.unreachable ? unreachable_base_url() : service.base_url();
        store(c.signed_in ? std::optional(settings_record(address, DemoService::demo_token)) : std::nullopt);

        const Json result = outcome("client.signOut()");
        EXPECT_TRUE(result["ok"].get<bool>()) << result.dump();
        EXPECT_EQ(stored(), std::nullopt);

        const auto revocations = service.requests_to("DELETE", "/api/auth/token");
        if (c.expect_request) {
            ASSERT_EQ(revocations.size(), 1U);
            EXPECT_EQ(revocations[0].authorization, std::string("Bearer ") + DemoService::demo_token);
        } else {
            EXPECT_TRUE(revocations.empty());
        }
    }
}

}  // namespace
}  // namespace mirastel::test::web
