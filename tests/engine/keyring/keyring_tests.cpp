// The access token in the desktop's keyring: a real gnome-keyring-daemon on the tests' private
// session bus, checked with the real secret-tool, and every file the program keeps searched for
// the token. Without a daemon the token stays in local storage, and the sign-in view says so.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/web/web_page.hpp"
#include "harness/keyring_daemon.hpp"
#include "harness/scoped_env.hpp"
#include "harness/temp_dir.hpp"
#include "host/core_script.hpp"
#include "support/raii.hpp"

namespace mirastel::test::web {
namespace {

using namespace std::chrono_literals;

using Attributes = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kNote = "No keyring is running, so your token will be kept in Mirastel's data folder.";

constexpr const char* kLocked = "Your keyring is locked.";
constexpr const char* kNotRemoved =
    "Mirastel couldn't remove your token from the keyring. It will try again the next time it starts.";

class Keyring : public WebPageTest {
protected:
    // The program's home across its starts in one test.
    TempDir home{"mirastel-keyring-home"};
    // Declared before the daemon, which sends it its prompts: it goes after the daemon.
    std::unique_ptr<KeyringPrompter> prompter;
    std::unique_ptr<KeyringDaemon> keyring;

    void start_keyring() { keyring = std::make_unique<KeyringDaemon>(engine_session_bus()); }

    // A daemon whose password prompts go to the stand-in prompter, and its keyring locked; with
    // `with_token`, the token was stored before.
    void start_locked_keyring(bool with_token = false) {
        const auto bus = engine_session_bus();
        prompter = std::make_unique<KeyringPrompter>();
        keyring = std::make_unique<KeyringDaemon>(bus, prompter.get());
        if (with_token) keyring->store("Mirastel access token", token_item(), DemoService::demo_token);
        keyring->lock();
    }

    // Starts the program on `home`; waits for a view unless `wait` is false.
    void start(std::optional<std::string> stored_settings = std::nullopt, const std::string& script = "",
               bool wait = true) {
        auto options = page_options(std::move(stored_settings));
        options.home = home.path();
        options.document_start_script += script;
        page = std::make_unique<EngineHarness>(options);
        if (wait) {
            ASSERT_TRUE(wait_for_view()) << "neither view was shown";
        }
    }

    bool wait_until_shown(const std::string& id, std::chrono::milliseconds timeout = 10s) {
        return page->wait_for_js("!document.getElementById(" + js(id) + ").classList.contains('hidden')", timeout);
    }

    // The revocations the service received, each with the token it named.
    std::vector<std::string> revocations() const {
        std::vector<std::string> tokens;
        for (const auto& request : service.requests_to("DELETE", "/api/auth/token"))
            tokens.push_back(request.authorization);
        return tokens;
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

    std::filesystem::path data_dir() const { return home.path() / "data" / "com.mirastel.desktop"; }
};

// The process's shared connection to the session bus lives on while anything holds it, and
// libsecret keeps hold of it after some earlier uses in this process. True once it is gone, so
// that the program has to find a bus anew: the test that needs none comes first in the file
// (ctest runs every test in a process of its own anyway).
bool session_bus_released() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        GError* raw = nullptr;
        GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        GErrorPtr error(raw);
        if (!bus) return true;
        bus = {};
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Where no keyring can answer, in each way a desktop can lack one: the sign-in view says where
// the token will be kept, and sign-out reports no failed removal and leaves no record of one,
// neither then nor at the next start, since there never was an item to remove.
TEST_F(Keyring, WithoutASessionBusOrASecretServiceTheSignInViewSaysWhereTheTokenIs) {
    struct Case {
        const char* name;
        // DBUS_SESSION_BUS_ADDRESS for the program, or none at all.
        std::function<std::optional<std::string>(const TempDir&)> bus_address;
    };
    const std::vector<Case> cases{
        {"no session bus: no address and nothing to start one", [](const TempDir&) { return std::nullopt; }},
        {"a socket nobody listens on",
         [](const TempDir& dir) { return std::optional<std::string>("unix:path=" + (dir / "no-bus").string()); }},
        {"an address that is not one", [](const TempDir&) { return std::optional<std::string>("nowhere"); }},
        {"a session bus without a Secret Service", [](const TempDir&) { return engine_session_bus(); }},
    };
    const auto removals = [&] { return page->eval("return localStorage.getItem('mirastel.keyring-removals');"); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_session_bus();
        TempDir empty{"mirastel-no-bus"};
        // Nothing to find a bus by: no runtime directory's socket, no program to launch one.
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.bus_address(empty));
        ScopedEnv runtime("XDG_RUNTIME_DIR", empty.path().string());
        ScopedEnv path("PATH", empty.path().string());
        if (!c.bus_address(empty)) {
            ASSERT_TRUE(session_bus_released()) << "this process still holds a session bus";
        }
        start();
        ASSERT_TRUE(shown("login"));
        EXPECT_TRUE(shown("keyring-note"));
        EXPECT_EQ(text("#keyring-note"), kNote);
        sign_in();
        // The host's file holds the token, and only it: local storage has the address alone.
        EXPECT_EQ(token_in_file(service.base_url()), DemoService::demo_token);
        EXPECT_EQ(stored_record(), base_record());
        const auto files = files_containing(data_dir(), DemoService::demo_token);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].parent_path().filename(), "tokens");
        EXPECT_EQ(std::filesystem::status(files[0]).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        sign_out();
        EXPECT_TRUE(shown("keyring-note"));
        // The removal has settled (the sign-in view waits for it): nothing failed, nothing is left
        // to try again, and no byte of the token is left in any file, the engine's databases and
        // their logs among them, while the window is still open and after it is closed.
        page->spin(300ms);
        EXPECT_FALSE(shown("keyring-removal"));
        EXPECT_EQ(removals(), nullptr);
        EXPECT_EQ(files_containing(data_dir(), DemoService::demo_token), std::vector<std::filesystem::path>{});
        page.reset();
        EXPECT_EQ(files_containing(home.path(), DemoService::demo_token), std::vector<std::filesystem::path>{});
        start(base_record());
        ASSERT_TRUE(shown("login"));
        EXPECT_FALSE(shown("keyring-removal"));
        EXPECT_TRUE(shown("keyring-note"));
        EXPECT_EQ(removals(), nullptr);
        page.reset();
        std::filesystem::remove_all(home.path() / "data");
    }
}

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

// Without a keyring, a token an earlier version kept in local storage moves into the host's file
// once, the person staying signed in; the next start reads it from there, and sign-out deletes it.
TEST_F(Keyring, WithoutAKeyringAnOldRecordMovesIntoTheTokenFile) {
    start(signed_in_record());
    EXPECT_TRUE(shown("dashboard"));
    EXPECT_TRUE(page->wait_for_js("localStorage.getItem(" + js(storage_key) + ") === " + js(base_record())));
    EXPECT_EQ(token_in_file(service.base_url()), DemoService::demo_token);

    page.reset();
    start();
    EXPECT_TRUE(shown("dashboard"));
    EXPECT_EQ(stored_record(), base_record());
    sign_out();
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(token_in_file(service.base_url()), std::nullopt);
    EXPECT_TRUE(shown("keyring-note"));
    // Under the token field, once.
    EXPECT_EQ(page->eval("return document.getElementById('token').nextElementSibling.id;"), "keyring-note");
    EXPECT_EQ(page->eval("return document.querySelectorAll('#keyring-note').length;"), 1);
    if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR")) page->snapshot(std::string(dir) + "/no-keyring.png");
}

// The keyring's and the token file's operations are for the main window's own page only: a
// page of another origin is refused even with this run's key.
TEST_F(Keyring, APageOfAnotherOriginIsRefusedTheToken) {
    start_keyring();
    keyring->store("Mirastel access token", token_item(), DemoService::demo_token);
    start();
    ASSERT_EQ(page->eval("return await __HOST__.tokenFile.write(" + js(service.base_url()) + ", 'mst_in_the_file');"),
              nullptr);
    const auto call = [&](const std::string& operation) {
        return "const r = await fetch('" + std::string(host::kBridgeEndpoint) + operation +
               "', {method: 'POST', headers: {'" + host::kBridgeKeyHeader + "': " + js(page->bridge_key()) +
               "}, body: " + js(bridge::Json{{"service", service.base_url()}}.dump()) +
               "}); return [r.status, await r.text()];";
    };
    struct Case {
        const char* operation;  // as in the address, its separators escaped
        const char* name;
        const char* token;
    };
    const Case cases[] = {
        {"plugin%3Akeyring%7Cget_token", "plugin:keyring|get_token", DemoService::demo_token},
        {"plugin%3Atoken_file%7Cread", "plugin:token_file|read", "mst_in_the_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page->eval(call(c.operation)), (bridge::Json{200, bridge::Json(c.token).dump()}));
    }
    page->load(service.base_url() + "/api/me");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page->eval(call(c.operation)),
                  (bridge::Json{400, std::string("Command ") + c.name + " not allowed by ACL"}));
    }
}

// Sign-out with the keyring locked: the unlock prompt answered, the item is deleted; dismissed,
// the sign-in view says it is still there, and the next start deletes it before anything else
// (and signs nobody in with it). The revocation never waits for the keyring.
TEST_F(Keyring, SignOutWithALockedKeyringDeletesTheTokenOrSaysItCouldNot) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "prompt answered" : "prompt dismissed");
        service.clear_requests();
        start_locked_keyring();
        prompter->answer(KeyringDaemon::password);
        start();
        sign_in();
        keyring->lock();
        if (answered) {
            // Typed after the revocation's own time limit: the revocation does not wait for it.
            prompter->set_delay(3500ms);
            prompter->answer(KeyringDaemon::password);
        } else {
            prompter->dismiss();
        }
        sign_out();
        EXPECT_EQ(revocations(), std::vector<std::string>{std::string("Bearer ") + DemoService::demo_token});
        EXPECT_EQ(stored(), std::nullopt);
        if (answered) {
            EXPECT_EQ(keyring->count(token_item()), 0u);
            EXPECT_FALSE(shown("keyring-removal"));
        } else {
            ASSERT_TRUE(wait_until_shown("keyring-removal"));
            EXPECT_EQ(text("#keyring-removal"), kNotRemoved);
            EXPECT_FALSE(shown("keyring-note"));
            EXPECT_EQ(keyring->count(token_item()), 1u);
            if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
                page->snapshot(std::string(dir) + "/keyring-not-removed.png");
            page.reset();

            prompter->set_delay(0ms);
            prompter->answer(KeyringDaemon::password);
            start(base_record());
            EXPECT_TRUE(shown("login"));
            EXPECT_TRUE(page->wait_until([&] { return keyring->count(token_item()) == 0; }));
            EXPECT_TRUE(page->wait_for_js("document.getElementById('keyring-removal').classList.contains('hidden')"));
            EXPECT_FALSE(shown("dashboard"));
        }
        EXPECT_FALSE(prompter->expecting());
        page.reset();
        keyring.reset();
        prompter.reset();
    }
}

// The keyring takes the token only after sign-in stopped waiting for it (the password typed late):
// meanwhile the token is kept in the host's file (never local storage), the sign-in view never
// claims that no keyring runs, and a sign-out before the late store lands leaves no item behind
// and no file.
TEST_F(Keyring, AStoreThatLandsLateLeavesNoItemAfterSignOut) {
    start_locked_keyring();
    start();
    prompter->set_delay(6500ms);
    prompter->answer(KeyringDaemon::password);
    sign_in();
    EXPECT_EQ(stored_record(), base_record());
    EXPECT_EQ(token_in_file(service.base_url()), DemoService::demo_token);
    sign_out();
    EXPECT_EQ(token_in_file(service.base_url()), std::nullopt);
    EXPECT_FALSE(shown("keyring-note"));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(prompter->expecting());
    EXPECT_TRUE(page->wait_until([&] { return keyring->count(token_item()) == 0; }));
    EXPECT_EQ(stored(), std::nullopt);
    page.reset();
    start(base_record());
    EXPECT_TRUE(shown("login"));
}

// A locked keyring whose prompt is dismissed at sign-in does not take the token: the host's file
// keeps it, and the person is signed in. Sign-out then finds no keyring item to remove, so it
// reports no failed removal and leaves no record of one, and asks for no password.
TEST_F(Keyring, ATokenTheLockedKeyringRefusedIsRemovedWithoutAKeyringFailure) {
    start_locked_keyring();
    prompter->dismiss();
    start();
    sign_in();
    EXPECT_FALSE(prompter->expecting());
    EXPECT_EQ(token_in_file(service.base_url()), DemoService::demo_token);
    EXPECT_EQ(stored_record(), base_record());
    EXPECT_EQ(keyring->count(token_item()), 0u);

    sign_out();
    page->spin(300ms);
    EXPECT_FALSE(shown("keyring-removal"));
    EXPECT_EQ(page->eval("return localStorage.getItem('mirastel.keyring-removals');"), nullptr);
    EXPECT_EQ(token_in_file(service.base_url()), std::nullopt);
    EXPECT_EQ(files_containing(data_dir(), DemoService::demo_token), std::vector<std::filesystem::path>{});
}

// A locked keyring at start whose prompt is dismissed: the sign-in view says the keyring is
// locked (not that none runs), the token field has the keyboard focus, and "Unlock" asks again and
// signs in.
TEST_F(Keyring, ALockedKeyringAtStartShowsItsStateAndUnlockSignsIn) {
    start_locked_keyring(true);
    prompter->dismiss();
    start(base_record());
    ASSERT_TRUE(shown("login"));
    EXPECT_TRUE(shown("keyring-locked"));
    EXPECT_EQ(text("#keyring-locked p"), kLocked);
    EXPECT_EQ(text("#unlock"), "Unlock");
    EXPECT_FALSE(shown("keyring-note"));
    EXPECT_FALSE(shown("login-error"));
    EXPECT_EQ(page->eval("return document.activeElement.id;"), "token");
    if (const char* dir = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
        page->snapshot(std::string(dir) + "/keyring-locked.png");

    prompter->answer(KeyringDaemon::password);
    page->eval("document.getElementById('unlock').click();");
    EXPECT_TRUE(wait_until_shown("dashboard"));
    EXPECT_EQ(keyring->lookup(token_item()), DemoService::demo_token);
}

// A keyring that does not answer at all: the loading view while the start waits for it, then the
// sign-in view, with the locked state, within the start's time limit; when it answers after all,
// the start goes on to the dashboard.
TEST_F(Keyring, AKeyringThatDoesNotAnswerGivesTheSignInViewWithinTheLimit) {
    start_keyring();
    keyring->store("Mirastel access token", token_item(), DemoService::demo_token);
    keyring->pause();
    // When the sign-in view shows, in the page's time (from the start of its load): the machine's
    // own slowness in making the window does not count. And which view the first frame after the
    // page's scripts have run shows.
    start(base_record(),
          "const displayed = (id) => !document.getElementById(id).classList.contains('hidden');"
          "document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => {"
          "  window.__firstFrame = ['loading', 'login', 'dashboard'].filter(displayed);"
          "}));"
          "new MutationObserver((_, observer) => {"
          "  const view = document.getElementById('login');"
          "  if (!view || view.classList.contains('hidden')) return;"
          "  observer.disconnect();"
          "  window.__signInShownAt = performance.now();"
          "  window.__loadingWithSignIn = displayed('loading');"
          "}).observe(document, {subtree: true, attributes: true, attributeFilter: ['class']});",
          false);
    ASSERT_TRUE(page->wait_for_js("window.__signInShownAt !== undefined", 15s));
    EXPECT_LT(page->eval("return window.__signInShownAt;").get<double>(), 6500);
    EXPECT_EQ(page->eval("return window.__firstFrame;"), bridge::Json::array({"loading"}));
    EXPECT_FALSE(page->eval("return window.__loadingWithSignIn;").get<bool>());
    EXPECT_TRUE(shown("keyring-locked"));
    EXPECT_FALSE(shown("keyring-note"));
    keyring->resume();
    EXPECT_TRUE(wait_until_shown("dashboard"));
}

// The sign-in form works from the moment it appears: Connect clicked, or Enter pressed in the
// token field, as soon as the sign-in view shows, with a keyring that answers slowly (locked, its
// password typed after a while) and with none at all.
TEST_F(Keyring, TheSignInFormWorksFromTheMomentItAppears) {
    // Fills the form when the sign-in view first shows; with `click`, presses Connect in that
    // same task (a mutation observer's callback runs before anything else may).
    const auto filler = [&](bool click) {
        return "new MutationObserver((_, observer) => {"
               "  const view = document.getElementById('login');"
               "  if (!view || view.classList.contains('hidden')) return;"
               "  observer.disconnect();"
               "  document.getElementById('token').value = " +
               js(DemoService::demo_token) +
               ";"
               "  document.getElementById('baseUrl').value = " +
               js(service.base_url()) +
               ";"
               "  window.__signInShownAt = performance.now();" +
               (click ? "document.getElementById('submit').click();" : "") +
               "}).observe(document, {subtree: true, attributes: true, attributeFilter: ['class']});";
    };
    for (const bool slow_keyring : {true, false}) {
        for (const bool click : {true, false}) {
            SCOPED_TRACE(std::string(slow_keyring ? "slow keyring, " : "no keyring, ") + (click ? "click" : "Enter"));
            if (slow_keyring) {
                start_locked_keyring();
                prompter->set_delay(1500ms);
                prompter->answer(KeyringDaemon::password);
            }
            start(std::nullopt, filler(click), false);
            ASSERT_TRUE(page->wait_for_js("window.__signInShownAt !== undefined"));
            if (!click) page->press_key(GDK_KEY_Return);
            EXPECT_TRUE(wait_until_shown("dashboard"));
            EXPECT_EQ(service.requests_to("GET", "/api/me").size(), 1u);
            page.reset();
            keyring.reset();
            prompter.reset();
            std::filesystem::remove_all(home.path() / "data");
            service.clear_requests();
        }
    }
}

}  // namespace
}  // namespace mirastel::test::web
