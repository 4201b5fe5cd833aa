// The access token in the desktop's keyring: a real gnome-keyring-daemon on the tests' private
// session bus, checked with the real secret-tool, and every file the program keeps searched for
// the token. Without a daemon the token stays in local storage, and the sign-in view says so.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/web/web_page.hpp"
#include "harness/keyring_daemon.hpp"
#include "harness/temp_dir.hpp"
#include "host/core_script.hpp"

namespace mirastel::test::web {
namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kNote = "No keyring is running, so your token will be kept in Mirastel's data folder.";

class Keyring : public WebPageTest {
protected:
    // The program's home across its starts in one test.
    TempDir home{"mirastel-keyring-home"};
    std::unique_ptr<KeyringDaemon> keyring;

    void start_keyring() { keyring = std::make_unique<KeyringDaemon>(engine_session_bus()); }

    // Starts the program on `home` and waits for a view.
    void start(std::optional<std::string> stored_settings = std::nullopt) {
        auto options = page_options(std::move(stored_settings));
        options.home = home.path();
        page = std::make_unique<EngineHarness>(options);
        ASSERT_TRUE(wait_for_view()) << "neither view was shown";
    }

    // Ends the program and waits until the engine has written the settings record out (the
    // service address is in it), so that a search of the files finds what is kept.
    void stop_and_wait_for_storage() {
        page.reset();
        const auto storage = home.path() / "data" / "com.mirastel.desktop";
        ASSERT_TRUE(wait_until_found(storage, service.base_url())) << "the settings never reached the disk";
    }

    bool wait_until_found(const std::filesystem::path& dir, const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (!files_containing(dir, text).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    Attributes token_item() const {
        return {{"xdg:schema", "com.mirastel.desktop.Token"}, {"service", service.base_url()}};
    }

    void sign_in() {
        page->eval("document.getElementById('token').value = " + js(DemoService::demo_token) +
                   "; document.getElementById('baseUrl').value = " + js(service.base_url()) +
                   "; document.getElementById('submit').click();");
        ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    }

    void sign_out() {
        page->eval("document.getElementById('signout').click();");
        ASSERT_TRUE(page->wait_for_js("!document.getElementById('login').classList.contains('hidden')"));
    }

    std::string base_record() const { return bridge::Json{{"baseUrl", service.base_url()}}.dump(); }
};

TEST_F(Keyring, SignInKeepsTheTokenInTheKeyringOnlyAndTheNextStartReadsIt) {
    start_keyring();
    start();
    ASSERT_TRUE(shown("login"));
    EXPECT_FALSE(shown("keyring-note"));
    sign_in();

    EXPECT_EQ(keyring->lookup(token_item()), DemoService::demo_token);
    const auto items = keyring->search(token_item());
    EXPECT_NE(items.find("label = Mirastel access token"), std::string::npos) << items;
    EXPECT_NE(items.find("schema = com.mirastel.desktop.Token"), std::string::npos) << items;
    EXPECT_EQ(stored(), base_record());

    stop_and_wait_for_storage();
    EXPECT_EQ(files_containing(home.path(), DemoService::demo_token), std::vector<std::filesystem::path>{});

    start();
    EXPECT_TRUE(shown("dashboard"));
    sign_out();
    EXPECT_EQ(keyring->lookup(token_item()), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(shown("keyring-note"));
}

TEST_F(Keyring, ATokenTheServiceRefusesIsDeletedFromTheKeyring) {
    start_keyring();
    keyring->store("Mirastel access token", token_item(), DemoService::demo_token);
    service.set_token("mst_another_token");
    start(base_record());
    ASSERT_TRUE(shown("login"));
    EXPECT_EQ(text("#login-error"), token_expired);
    EXPECT_EQ(keyring->lookup(token_item()), std::nullopt);
    EXPECT_EQ(value("baseUrl"), service.base_url());
}

TEST_F(Keyring, AnOldRecordWithTheTokenMovesIntoTheKeyringAndStaysSignedIn) {
    start_keyring();
    start(signed_in_record());
    EXPECT_TRUE(shown("dashboard"));
    // The move runs beside the start: the dashboard does not wait for the keyring.
    EXPECT_TRUE(page->wait_for_js("localStorage.getItem(" + js(storage_key) + ") === " + js(base_record())));
    EXPECT_EQ(keyring->lookup(token_item()), DemoService::demo_token);

    stop_and_wait_for_storage();
    EXPECT_EQ(files_containing(home.path(), DemoService::demo_token), std::vector<std::filesystem::path>{});
    start();
    EXPECT_TRUE(shown("dashboard"));
}

TEST_F(Keyring, WithoutAKeyringTheTokenStaysInLocalStorageAndTheSignInViewSaysSo) {
    start();
    ASSERT_TRUE(shown("login"));
    EXPECT_TRUE(shown("keyring-note"));
    EXPECT_EQ(text("#keyring-note"), kNote);
    // Under the token field.
    EXPECT_EQ(page->eval("return document.getElementById('token').nextElementSibling.id;"), "keyring-note");
    if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR")) page->snapshot(std::string(dir) + "/no-keyring.png");
    sign_in();
    EXPECT_EQ(stored(), signed_in_record());

    // It is in the data directory, where the search of the other tests would find it.
    page.reset();
    EXPECT_TRUE(wait_until_found(home.path() / "data" / "com.mirastel.desktop", DemoService::demo_token));

    // The next start reads it from there; sign-out removes it and the note is still there.
    start();
    EXPECT_TRUE(shown("dashboard"));
    sign_out();
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(shown("keyring-note"));
    EXPECT_EQ(page->eval("return document.querySelectorAll('#keyring-note').length;"), 1);
}

// The keyring operations are for the main window's own page only: a page of another origin is
// refused even with this run's key.
TEST_F(Keyring, APageOfAnotherOriginIsRefusedTheKeyring) {
    start_keyring();
    keyring->store("Mirastel access token", token_item(), DemoService::demo_token);
    start();
    const std::string call = "const r = await fetch('" + std::string(host::kBridgeEndpoint) +
                             "plugin%3Akeyring%7Cget_token', {method: 'POST', headers: {'" + host::kBridgeKeyHeader +
                             "': " + js(page->bridge_key()) +
                             "}, body: " + js(bridge::Json{{"service", service.base_url()}}.dump()) +
                             "}); return [r.status, await r.text()];";
    EXPECT_EQ(page->eval(call), (bridge::Json{200, bridge::Json(DemoService::demo_token).dump()}));
    page->load(service.base_url() + "/api/me");
    EXPECT_EQ(page->eval(call), (bridge::Json{400, "Command plugin:keyring|get_token not allowed by ACL"}));
}

}  // namespace
}  // namespace mirastel::test::web
