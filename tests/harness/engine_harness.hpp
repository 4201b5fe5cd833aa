#pragma once
// Real-engine test harness: assembles the real main window and web view with the same code as
// the program (without running gtk_main), loads the page from the app-local origin and drives it
// with script, spinning the main context until a condition holds. Needs a display (xvfb-run -a).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "bridge/bridge_api.hpp"
#include "harness/fake_opener.hpp"
#include "harness/fake_portal.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {

using namespace std::chrono_literals;

struct EngineOptions {
    // Replaces the product's updater settings (endpoints, pubkey, ...) when set.
    std::optional<bridge::Json> updater_settings;
    // Extra environment variables set before the application is built (restored afterwards).
    std::map<std::string, std::string> environment;
    // Script run at document start before the page's own scripts (after the bridge), if any.
    std::string document_start_script;
    // Local storage contents for the app-local origin, written before the page loads:
    // key -> value. Handy for starting signed in.
    std::map<std::string, std::string> local_storage;
    // The home directory to use instead of a fresh private one, so that a later harness can
    // start "again" on the data an earlier one left (the caller owns and removes it).
    std::optional<std::filesystem::path> home;
    // Wait for the page's load to finish in the constructor.
    bool wait_for_load = true;
    // The colour-scheme preference (1 prefers dark) that the stand-in desktop portal on the
    // tests' private session bus reports; without it the portal refuses the read.
    std::optional<std::uint32_t> portal_color_scheme;
    // The web process may end during the test (the test ends it); otherwise an end fails the test.
    bool web_process_may_end = false;
    // The search text the program is started with (mirastel --search TEXT).
    std::optional<std::string> start_search = std::nullopt;
    // The program's end of an update supervisor's channel (a socket), as at the first start of an
    // update; -1 for none. The caller keeps it open until the harness is gone.
    int supervisor_channel = -1;
};

// The address of the private session bus that the harness gives the program (started, with the
// toolkit, on first use). Desktop services a test runs for the program go on this bus.
std::string engine_session_bus();

// Lets the toolkit and the web engine of this process publish their accessible trees (AT-SPI) on
// the accessibility bus at `address`, as on a desktop with a screen reader. Call it before the
// first harness; without it the tests have no accessibility bus.
void publish_accessibility_on(const std::string& address);

class EngineHarness {
public:
    explicit EngineHarness(EngineOptions options = {});
    ~EngineHarness();
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    app::Application& application();
    WebKitWebView* view();
    GtkWindow* window();
    // The per-run key of this harness's bridge (for checking that it never leaks).
    const std::string& bridge_key() const;
    // The HOME of this test; XDG_DATA_HOME is home()/"data".
    const std::filesystem::path& home() const;

    // Runs `body` as the body of an async function in the page's main world and returns its
    // value as JSON (undefined becomes null). `body` may use await, e.g.
    //   eval("return await __HOST__.app.getVersion()").
    // Throws std::runtime_error with the page's exception text (or on timeout).
    bridge::Json eval(const std::string& body, std::chrono::milliseconds timeout = 10s);
    // Starts `body` in the page's main world and returns at once, without its outcome. For a script
    // whose effects end the view: the engine drops the replies still owed when the view goes, so
    // an eval that is still waiting for its reply then would fail for no fault of the page.
    void start_script(const std::string& body);
    // Like eval, but returns the rejection/exception text instead of throwing; nullopt when the
    // script succeeded.
    std::optional<std::string> eval_error(const std::string& body, std::chrono::milliseconds timeout = 10s);

    // Spins the main context until `condition` holds; false on timeout.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);
    // Polls `js_condition` (an expression evaluated with eval's rules) until it is truthy.
    bool wait_for_js(const std::string& js_condition, std::chrono::milliseconds timeout = 10s);
    // Spins the main context for `duration`.
    void spin(std::chrono::milliseconds duration);

    // Loads `uri` in the main view and waits for the load to finish.
    void load(const std::string& uri);
    // Reloads the app-local page and waits.
    void reload();

    // The stand-in desktop portal on the tests' private session bus (one per process, since the
    // bus address is read once per process).
    FakePortal& portal();

    // Presses and releases a key on the web view as the toolkit delivers it from the keyboard
    // (key press and release events with the key's hardware code), so the page gets trusted
    // keyboard events and the engine's default actions run. Spins briefly after each event.
    void press_key(guint keyval, guint modifiers = 0);

    // How often the web process has ended so far (see EngineOptions::web_process_may_end).
    int web_process_ends() const;

    // Saves a PNG of the web view to `path` (for looking at the page).
    void snapshot(const std::string& path);

    // A picture for the documentation: when MIRASTEL_SCREENSHOT_DIR is set, saves the web view,
    // once its images have loaded, as <that folder>/<name>; otherwise does nothing.
    void picture(const std::string& name);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Options whose PATH finds the stand-in opener first.
inline EngineOptions with_opener(const FakeOpener& opener, EngineOptions options = {}) {
    options.environment["PATH"] = opener.search_path();
    return options;
}

}  // namespace mirastel::test
