// The last dashboard shown, kept by the host in the data directory for when the service cannot be
// reached: shown with a notice of its time, replaced in place by the live one when the service
// answers again, never seen by another account or another service, and found by the desktop's
// search until sign-out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "harness/activation_bus.hpp"
#include "harness/fake_opener.hpp"
#include "search/kept_dashboard.hpp"
#include "search/search_service.hpp"
#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

using Json = bridge::Json;
using namespace std::chrono_literals;

constexpr const char* legacy_prefix = "mirastel.dashboard:";
constexpr const char* offline_prefix = "Offline. Showing your bookmarks from ";

Json document(int beta_count) {
    Json beta = Json::array();
    for (int i = 1; i <= beta_count; ++i)
        beta.push_back(
            {{"title", "Beta " + std::to_string(i)}, {"url", "https://example.org/beta/" + std::to_string(i)}});
    return {{"tenant", {{"name", "Kept"}}},
            {"categories",
             {{{"title", "Alpha"},
               {"bookmarks",
                {{{"title", "Alpha 1"}, {"url", "https://example.org/alpha/1"}, {"image", "/images/alpha.svg"}}}}},
              {{"title", "Beta"}, {"bookmarks", beta}}}}};
}

class KeptDashboard : public WebPageTest {
protected:
    TempDir home{"mirastel-offline"};
    FakeOpener opener;

    // The program started on the data in `at` (by default the earlier start's), in the time zone
    // that the notice's time is checked in.
    void start(std::optional<std::string> settings = std::nullopt, std::map<std::string, std::string> storage = {},
               std::optional<std::filesystem::path> at = std::nullopt, std::optional<std::string> search = {}) {
        EngineOptions options = with_opener(opener, page_options(std::move(settings)));
        options.home = at.value_or(home.path());
        options.environment["TZ"] = "UTC";
        options.start_search = std::move(search);
        for (auto& [key, value] : storage) options.local_storage[key] = value;
        page = std::make_unique<EngineHarness>(options);
        ASSERT_TRUE(wait_for_view()) << "neither view was shown";
    }

    std::filesystem::path kept_dir(std::optional<std::filesystem::path> at = std::nullopt) const {
        return search::kept_dashboards_directory(at.value_or(home.path()) / "data/com.mirastel.desktop");
    }

    // Every kept copy: file name -> record text.
    Json copies(std::optional<std::filesystem::path> at = std::nullopt) {
        Json files = Json::object();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(kept_dir(at), ec)) {
            const std::string name = entry.path().filename().string();
            if (name == "current" || name.starts_with(".")) continue;
            // The page's host may delete a copy between the listing and the read.
            try {
                files[name] = read_file(entry.path());
            } catch (const std::runtime_error&) {
                if (std::filesystem::exists(entry.path())) throw;
            }
        }
        return files;
    }

    bool wait_for_copy() {
        return page->wait_until([&] { return !copies().empty(); });
    }
};

std::string account_of(const std::string& token) {
    GCharPtr digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, token.c_str(), -1));
    return digest.get();
}

// Live, then the service is down at the next start: the copy with its notice, searched and opened
// from the keyboard; the service back and "Try again": the live dashboard in its place; then a
// refused token: signed out, nothing kept.
TEST_F(KeptDashboard, ShownWhileTheServiceIsDownUntilItAnswersAgain) {
    service.set_dashboard(document(2));
    const auto before = std::chrono::system_clock::now();
    start(signed_in_record());
    ASSERT_TRUE(shown("dashboard"));
    EXPECT_FALSE(shown("offline"));
    ASSERT_TRUE(wait_for_copy());
    const auto after = std::chrono::system_clock::now();
    const Json kept = copies();
    ASSERT_EQ(kept.size(), 1u);
    const std::string key = kept.begin().key();
    const Json record = Json::parse(kept.begin().value().get<std::string>());
    EXPECT_EQ(key, search::kept_dashboard_file_name(service.base_url(), account_of(DemoService::demo_token)));
    EXPECT_EQ(record["format"], 1);
    EXPECT_EQ(record["service"], service.base_url());
    EXPECT_EQ((std::filesystem::status(kept_dir() / key).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(kept.begin().value().get<std::string>().find(DemoService::demo_token), std::string::npos);
    const auto ms = [](auto time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    };
    EXPECT_GE(record["fetchedAt"].get<double>(), static_cast<double>(ms(before)));
    EXPECT_LE(record["fetchedAt"].get<double>(), static_cast<double>(ms(after)));

    page.reset();
    const int port = service.port();
    service.stop();

    start();
    ASSERT_TRUE(shown("dashboard"));
    EXPECT_FALSE(shown("login"));
    ASSERT_TRUE(shown("offline"));
    EXPECT_TRUE(shown("retry"));
    EXPECT_EQ(text("#retry"), "Try again");
    EXPECT_TRUE(page->eval("return document.getElementById('offline').contains(document.getElementById('retry'));")
                    .get<bool>());
    const std::string notice = text("#offline p");
    EXPECT_EQ(notice.rfind(offline_prefix, 0), 0u) << notice;
    EXPECT_EQ(text("#tenantName"), "Kept");
    EXPECT_EQ(displayed_cards(), 3);
    // The picture, from the service that is down: shown if the web view still has it, otherwise
    // its letter, never a broken picture.
    EXPECT_TRUE(page->wait_for_js(
        "((tile) => tile.querySelector('img') ? tile.querySelector('img').complete && "
        "tile.querySelector('img').naturalWidth > 0 : tile.textContent === 'A')(document.querySelector('.favicon'))"));
    if (const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
        page->snapshot((std::filesystem::path(directory) / "offline-dashboard.png").string());

    // Search and Enter as on a live dashboard.
    page->press_key(GDK_KEY_slash);
    type("beta");
    EXPECT_EQ(displayed_cards(), 2);
    page->press_key(GDK_KEY_Return);
    ASSERT_TRUE(page->wait_until([&] { return !opener.opened().empty(); }, 10s));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.org/beta/1"});

    // The service back with one bookmark more: "Try again" shows it in place of the copy.
    DemoService back(port);
    back.set_dashboard(document(3));
    page->eval("document.getElementById('retry').click();");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('offline').classList.contains('hidden')"));
    EXPECT_TRUE(shown("dashboard"));
    EXPECT_FALSE(shown("retry"));
    EXPECT_EQ(value("search"), "beta");
    EXPECT_EQ(displayed_cards(), 3);
    ASSERT_TRUE(page->wait_until(
        [&] { return copies().begin().value().get<std::string>().find("Beta 3") != std::string::npos; }));

    // A refused token signs out as before and leaves no copy, not even one still to be written.
    back.set_token("mst_another_token");
    page->press_key(GDK_KEY_F5);
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
    EXPECT_EQ(text("#login-error"), token_expired);
    page->spin(1000ms);
    EXPECT_EQ(copies(), Json::object());
}

// At a start whose fetch fails (here with 503), a copy is shown only when it is this account's and
// this service's and can be read; one that cannot be read is deleted, and the page says what it
// said without a copy. Sign-out deletes the copy.
TEST_F(KeptDashboard, ShownOnlyForItsAccountAndWhenItCanBeRead) {
    service.set_dashboard(document(2));
    start(signed_in_record());
    ASSERT_TRUE(wait_for_copy());
    const Json kept = copies();
    const std::string key = kept.begin().key();
    const Json record = Json::parse(kept.begin().value().get<std::string>());
    page->eval("document.getElementById('signout').click();");
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
    EXPECT_EQ(copies(), Json::object());
    page.reset();
    service.answer_with("GET", "/api/dashboard", {503, "{}"});

    const auto changed = [&](const std::string& member, const Json& to) {
        Json copy = record;
        copy[member] = to;
        return copy.dump();
    };
    Json unreadable = record["document"];
    unreadable["categories"] = Json::array({nullptr});
    const std::string own = signed_in_record();
    struct Case {
        const char* name;
        std::string settings;
        std::string copy;
        bool shown_from_copy;
        bool copy_left;
    };
    int run = 0;
    for (const Case& c : {
             Case{"a copy of 09:12 UTC", own, changed("fetchedAt", 1797239520000.0), true, true},
             Case{"damaged", own, record.dump().substr(0, 40), false, false},
             Case{"of an older format", own, changed("format", 0), false, false},
             Case{"a document that cannot be read", own, changed("document", unreadable), false, false},
             Case{"another account's", settings_record(service.base_url(), "mst_another_account"), record.dump(), false,
                  true},
             Case{"another service's", settings_record("http://127.0.0.1:1", DemoService::demo_token), record.dump(),
                  false, true},
         }) {
        SCOPED_TRACE(c.name);
        const auto at = home / ("run" + std::to_string(run++));
        write_file(kept_dir(at) / key, c.copy);
        start(c.settings, {}, at);
        if (c.shown_from_copy) {
            ASSERT_TRUE(shown("dashboard"));
            // The time in the person's locale (e.g. "14 Dec, 09:12" or "Dec 14, 09:12 AM").
            const std::string notice = text("#offline p");
            EXPECT_EQ(notice.rfind(offline_prefix, 0), 0u) << notice;
            for (const char* part : {"14", "Dec", "09:12"}) EXPECT_NE(notice.find(part), std::string::npos) << notice;
            EXPECT_EQ(notice.back(), '.');
            EXPECT_EQ(displayed_cards(), 3);
        } else {
            ASSERT_TRUE(shown("login"));
            EXPECT_EQ(text("#login-error"), start_failed);
            EXPECT_TRUE(shown("retry"));
            EXPECT_FALSE(shown("offline"));
            EXPECT_EQ(page->eval("return document.querySelectorAll('#grid .bookmark').length;"), 0);
        }
        EXPECT_EQ(copies(at).contains(key), c.copy_left);
        page.reset();
    }
}

// A copy that an earlier version kept in local storage moves to the host at the first start, and
// serves that start when the service is down.
TEST_F(KeptDashboard, CopyOfTheEarlierVersionMovesOutOfLocalStorage) {
    service.answer_with("GET", "/api/dashboard", {503, "{}"});
    const std::string legacy_key = legacy_prefix + service.base_url() + "#" + account_of(DemoService::demo_token);
    const Json legacy = {{"format", 1}, {"fetchedAt", 1797239520000.0}, {"document", document(2)}};
    start(signed_in_record(), {{legacy_key, legacy.dump()}});
    ASSERT_TRUE(shown("dashboard"));
    EXPECT_TRUE(shown("offline"));
    EXPECT_EQ(displayed_cards(), 3);
    EXPECT_TRUE(page->wait_for_js("localStorage.getItem(" + js(legacy_key) + ") === null"));
    const Json kept = copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Json::parse(kept.begin().value().get<std::string>())["document"]["tenant"]["name"], "Kept");
}

// A dashboard far over local storage's quota, in a script outside Latin-1, is kept and shown
// offline; the start fills the search box when the program was started with a search text.
TEST_F(KeptDashboard, LargeNonLatinDashboardIsKeptAndSearchedFromTheStart) {
    Json bookmarks = Json::array();
    for (int i = 0; i < 20000; ++i)
        bookmarks.push_back({{"title", "Закладка 東京 " + std::to_string(i) + " 🔖"},
                             {"url", "https://example.org/" + std::to_string(i)},
                             {"description", "Описание для поиска номер " + std::to_string(i)}});
    service.set_dashboard(
        {{"tenant", {{"name", "Большой"}}}, {"categories", {{{"title", "Всё"}, {"bookmarks", bookmarks}}}}});
    start(signed_in_record());
    ASSERT_TRUE(shown("dashboard"));
    ASSERT_TRUE(page->wait_until([&] { return !copies().empty(); }, 30s));
    page.reset();
    service.answer_with("GET", "/api/dashboard", {503, "{}"});

    start(signed_in_record(), {}, std::nullopt, "東京 19999");
    ASSERT_TRUE(shown("dashboard"));
    EXPECT_TRUE(shown("offline"));
    EXPECT_EQ(text("#tenantName"), "Большой");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('search').value === '東京 19999'"));
    EXPECT_TRUE(page->eval("return document.activeElement === document.getElementById('search');").get<bool>());
    EXPECT_EQ(displayed_cards(), 1);
    // A dashboard this large holds only the cards in view: here the one found.
    EXPECT_EQ(page->eval("return document.querySelectorAll('#grid .bookmark').length;"), 1);
}

// The desktop's search finds the bookmarks of the dashboard the page showed, and nothing once
// the person signed out in the page; a token stored for the service takes the other accounts'
// copies with it.
TEST_F(KeptDashboard, DesktopSearchFollowsThePage) {
    service.set_dashboard(document(2));
    start(signed_in_record());
    ASSERT_TRUE(wait_for_copy());
    test::ActivationBus bus({{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.path().string()}});
    const auto results = [&] {
        GVariantBuilder terms;
        g_variant_builder_init(&terms, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&terms, "s", "beta");
        auto reply = bus.call(search::kSearchBusName, search::kGnomeObjectPath, "org.gnome.Shell.SearchProvider2",
                              "GetInitialResultSet", g_variant_new("(as)", &terms));
        EXPECT_TRUE(reply);
        if (!reply) return gsize{0};
        GVariantPtr ids(g_variant_get_child_value(reply.get(), 0));
        return g_variant_n_children(ids.get());
    };
    EXPECT_EQ(results(), 2u);

    // Another token's copies go, this one's stays.
    const std::string module = "const { KeptDashboard } = await import('mirastel://localhost/offline.js');\n";
    page->eval(module + "await KeptDashboard.removeOthers(" + js(service.base_url()) + ", " +
               js(DemoService::demo_token) + "); return true;");
    EXPECT_EQ(copies().size(), 1u);
    page->eval(module + "await KeptDashboard.removeOthers(" + js(service.base_url()) +
               ", 'mst_new_token'); return true;");
    EXPECT_EQ(copies(), Json::object());
    EXPECT_EQ(results(), 0u);

    page->press_key(GDK_KEY_F5);
    ASSERT_TRUE(page->wait_until([&] { return results() == 2u; }));
    page->eval("document.getElementById('signout').click();");
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
    EXPECT_EQ(results(), 0u);
    EXPECT_EQ(copies(), Json::object());
}

// Account A's start fails and B signs in on the same service while it answers 503: A's copy goes
// with B's token.
TEST_F(KeptDashboard, ASignInRemovesTheCopiesOfAnotherTokenOfTheService) {
    service.set_dashboard(document(2));
    start(signed_in_record());
    ASSERT_TRUE(wait_for_copy());
    const Json kept = copies();
    const std::string key = kept.begin().key();
    page.reset();

    service.answer_with("GET", "/api/dashboard", {403, "{}"});
    start(signed_in_record());
    ASSERT_TRUE(shown("login"));
    EXPECT_TRUE(copies().contains(key));

    service.answer_with("GET", "/api/dashboard", {503, "{}"});
    service.set_token("mst_account_b");
    page->eval(
        "document.getElementById('token').value = 'mst_account_b';"
        "document.getElementById('baseUrl').value = " +
        js(service.base_url()) +
        ";"
        "document.getElementById('submit').click();");
    ASSERT_TRUE(page->wait_until([&] { return service.requests_to("GET", "/api/dashboard").size() >= 2; }));
    ASSERT_TRUE(page->wait_for_js("document.getElementById('login-error').textContent === " + js(start_failed) +
                                  " && !document.getElementById('submit').disabled"));
    EXPECT_TRUE(page->wait_until([&] { return !copies().contains(key); }));
}

}  // namespace
}  // namespace mirastel::test::web
