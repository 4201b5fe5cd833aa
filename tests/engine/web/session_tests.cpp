// Sessions of the page (app.js, api.js) in the real engine: answers that arrive after the person
// signed out or signed in to another account, a revocation the service never answers, and what
// an account leaves behind when it goes. Late answers are held back by the loopback service until
// the test lets them go.

#include <gtest/gtest.h>

#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

constexpr const char* other_token = "mst_other_account_5e1d";

// Counts the page's fetches whose answer has been read to its end (or failed): once a held answer
// is counted, the page has it too.
constexpr const char* answer_counter = R"JS(
window.__answered = 0;
const countedFetch = window.fetch;
window.fetch = function () {
  const answer = countedFetch.apply(this, arguments);
  answer.then((response) => response.clone().text()).catch(() => {}).then(() => { window.__answered++; });
  return answer;
};
)JS";

Json account(const std::string& tenant, const std::string& prefix, int count) {
    Json bookmarks = Json::array();
    for (int i = 1; i <= count; ++i)
        bookmarks.push_back({{"title", prefix + " " + std::to_string(i)},
                             {"url", "https://example.org/" + prefix + "/" + std::to_string(i)}});
    return {{"tenant", {{"name", tenant}}}, {"categories", {{{"title", prefix}, {"bookmarks", bookmarks}}}}};
}

class Sessions : public WebPageTest {
protected:
    // The second account, on a service of its own.
    DemoService other;

    Sessions() {
        other.set_token(other_token);
        other.set_dashboard(account("Account B", "Bravo", 3));
        service.set_dashboard(account("Account A", "Alpha", 5));
    }

    void open_counting(std::optional<std::string> stored_settings) {
        EngineOptions options = page_options(std::move(stored_settings));
        options.document_start_script += answer_counter;
        page = std::make_unique<EngineHarness>(options);
        ASSERT_TRUE(wait_for_view());
    }

    // Waits until every fetch has its answer, then gives the page time to act on the last one.
    void settle_answers() {
        ASSERT_TRUE(page->wait_for_js("window.__answered === window.__fetches.length"));
        page->spin(300ms);
    }

    bool wait_for_requests(DemoService& on, const std::string& method, const std::string& path, std::size_t count) {
        return page->wait_until([&] { return on.requests_to(method, path).size() >= count; });
    }

    void type_into(const std::string& id, const std::string& text) {
        page->eval("const field = document.getElementById(" + js(id) +
                   "); field.focus(); field.select();"
                   "document.execCommand('insertText', false, " +
                   js(text) + ");");
    }

    void sign_in_to_other() { page->eval("document.getElementById('submit').click();"); }

    std::string other_record() const { return settings_record(other.base_url(), other_token); }

    bool wait_for_tenant(const std::string& tenant) {
        return page->wait_for_js(
            "!document.getElementById('dashboard').classList.contains('hidden') && "
            "document.getElementById('tenantName').textContent === " +
            js(tenant));
    }

    int cards() { return page->eval("return document.querySelectorAll('#grid a.bookmark').length;").get<int>(); }
};

// Account A's request is under way when the person changes to account B; its answer, a dashboard
// or a refusal, arrives when B's dashboard is on screen and leaves it alone. A's request still
// under way does not hold up B's own refresh or retry.
TEST_F(Sessions, LateAnswersOfTheAccountBeforeNeverReachTheNext) {
    struct Case {
        const char* name;
        bool retry;  // A's request is a start-up retry (else a refresh of A's dashboard)
        bool refused;
    };
    for (const Case c :
         {Case{"refresh answered with A's dashboard", false, false}, Case{"refresh answered with 401", false, true},
          Case{"retry answered with A's dashboard", true, false}, Case{"retry answered with 401", true, true}}) {
        SCOPED_TRACE(c.name);
        service.reset_answers();
        service.set_token(DemoService::demo_token);
        service.clear_requests();
        other.reset_answers();
        other.set_dashboard(account("Account B", "Bravo", 3));
        if (c.retry) service.answer_with("GET", "/api/dashboard", {500, "{}"});
        open_counting(signed_in_record());

        if (c.retry) {
            ASSERT_TRUE(shown("retry"));
            service.reset_answers();
        }
        service.hold("GET", "/api/dashboard");
        if (c.retry) {
            // The person is typing B's address when the computer comes back online.
            page->eval("document.querySelector('details.advanced').open = true;");
            type_into("baseUrl", other.base_url());
            page->eval("window.dispatchEvent(new Event('online'));");
            ASSERT_TRUE(wait_for_requests(service, "GET", "/api/dashboard", 2));
            EXPECT_EQ(value("baseUrl"), other.base_url()) << "the retry leaves the address field alone";
        } else {
            ASSERT_TRUE(wait_for_tenant("Account A"));
            page->press_key(GDK_KEY_F5);
            ASSERT_TRUE(wait_for_requests(service, "GET", "/api/dashboard", 2));
            page->eval("document.getElementById('signout').click();");
            ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
            page->eval("document.querySelector('details.advanced').open = true;");
            type_into("baseUrl", other.base_url());
        }
        if (c.refused) service.set_token("mst_revoked");

        type_into("token", other_token);
        if (c.retry) {
            // B's start fails too, and "Try again" is offered for B while A's retry still waits.
            other.answer_with("GET", "/api/dashboard", {503, "{}"});
            sign_in_to_other();
            ASSERT_TRUE(wait_for_requests(other, "GET", "/api/dashboard", 1));
            ASSERT_TRUE(page->wait_for_js("window.__answered === window.__fetches.length - 1"));
            page->spin(200ms);
            other.reset_answers();
            page->eval("document.getElementById('retry').click();");
            ASSERT_TRUE(wait_for_tenant("Account B"));
        } else {
            sign_in_to_other();
            ASSERT_TRUE(wait_for_tenant("Account B"));
            other.set_dashboard(account("Account B, refreshed", "Bravo", 4));
            page->press_key(GDK_KEY_F5);
            ASSERT_TRUE(wait_for_tenant("Account B, refreshed")) << "B's refresh was held up by A's";
        }
        const std::string tenant = c.retry ? "Account B" : "Account B, refreshed";
        const int b_cards = c.retry ? 3 : 4;

        service.release("GET", "/api/dashboard");
        settle_answers();
        EXPECT_TRUE(shown("dashboard"));
        EXPECT_FALSE(shown("login"));
        EXPECT_FALSE(shown("refresh-error"));
        EXPECT_EQ(text("#tenantName"), tenant);
        EXPECT_EQ(cards(), b_cards);
        EXPECT_EQ(stored(), other_record()) << "B's settings stay stored";
        page.reset();
    }
}

// A revocation that the service never answers: sign-out ends after its time limit, as when the
// service is unreachable, and a second click meanwhile sends nothing.
TEST_F(Sessions, SignOutGivesUpOnAStalledRevocation) {
    open_counting(signed_in_record());
    ASSERT_TRUE(shown("dashboard"));
    service.hold("DELETE", "/api/auth/token");
    page->eval("document.getElementById('signout').click();");
    ASSERT_TRUE(wait_for_requests(service, "DELETE", "/api/auth/token", 1));
    page->eval("document.getElementById('signout').click();");
    page->eval("document.getElementById('signout').dispatchEvent(new MouseEvent('click'));");
    EXPECT_TRUE(page->eval("return document.getElementById('signout').disabled;").get<bool>())
        << "the button shows that sign-out is under way";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')", 8s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << "the service had its few seconds";
    EXPECT_FALSE(shown("dashboard"));
    EXPECT_FALSE(shown("login-error"));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(cards(), 0);
    page->spin(300ms);
    EXPECT_EQ(service.requests_to("DELETE", "/api/auth/token").size(), 1U);
    EXPECT_FALSE(page->eval("return document.getElementById('signout').disabled;").get<bool>());
    service.release("DELETE", "/api/auth/token");
}

// After a sign-out or a refused token nothing of the account stays in the page, also while its
// cards are still being built; the next account starts from an empty dashboard and search box.
TEST_F(Sessions, AnAccountLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool refused;
        const char* message;  // nullptr: no error
    };
    for (const Case c : {Case{"sign-out", false, nullptr}, Case{"token refused at a refresh", true, token_expired}}) {
        SCOPED_TRACE(c.name);
        service.set_token(DemoService::demo_token);
        service.set_dashboard(account("Account A", "Alpha", 3000));
        open_counting(signed_in_record());
        ASSERT_TRUE(wait_for_tenant("Account A"));
        // Typed without an input event, so that the cards are still being built.
        page->eval("document.getElementById('search').value = 'alpha 29';");
        if (c.refused) {
            service.set_token("mst_revoked");
            page->press_key(GDK_KEY_F5);
        } else {
            page->eval("document.getElementById('signout').click();");
        }
        ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
        EXPECT_EQ(shown("login-error"), c.message != nullptr);
        if (c.message) {
            EXPECT_EQ(text("#login-error"), c.message);
        }
        // An input in the search box (as the engine may send when it clears a field) finds no
        // cards to build or filter, and no build task brings any back.
        page->eval("document.getElementById('search').dispatchEvent(new Event('input'));");
        page->spin(300ms);
        EXPECT_EQ(page->eval("return document.getElementById('grid').childNodes.length;"), 0);
        EXPECT_EQ(text("#tenantName"), "Mirastel");
        EXPECT_EQ(value("search"), "");

        page->eval("document.querySelector('details.advanced').open = true;");
        type_into("baseUrl", other.base_url());
        type_into("token", other_token);
        sign_in_to_other();
        ASSERT_TRUE(wait_for_tenant("Account B"));
        EXPECT_EQ(page->eval("return Array.from(document.querySelectorAll('#grid a.bookmark'))"
                             ".filter((card) => card.offsetParent !== null)"
                             ".map((card) => card.querySelector('.title').textContent);"),
                  (Json{"Bravo 1", "Bravo 2", "Bravo 3"}));
        EXPECT_EQ(value("search"), "");
        page.reset();
    }
}

}  // namespace
}  // namespace mirastel::test::web
