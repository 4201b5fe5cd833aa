#include "harness/engine_harness.hpp"

// Before Xlib, whose macros (None, Bool, ...) clash with names in the test framework.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "desktop/main_window.hpp"
#include "harness/scoped_env.hpp"
#include "harness/x11_windows.hpp"
#include "support/raii.hpp"
#include "support/z85.hpp"

namespace mirastel::test {
namespace {

// The session bus and its address are fixed for the life of a process, so the stand-in portal
// is started once, before the toolkit first touches the bus.
FakePortal& shared_portal() {
    static FakePortal* portal = [] {
        auto* p = new FakePortal(0);
        setenv("DBUS_SESSION_BUS_ADDRESS", p->address().c_str(), 1);
        return p;
    }();
    return *portal;
}

// The accessibility bus this process publishes its accessible trees on, if a suite gave one.
std::string& accessibility_bus() {
    static std::string address;
    return address;
}

void ensure_gtk() {
    // As the program does, before any other thread (the portal's) has started.
    desktop::prepare_software_drawing();
    shared_portal();
    // No accessibility bus in the tests, unless a suite brings its own.
    if (accessibility_bus().empty()) setenv("NO_AT_BRIDGE", "1", 1);
    // The X server may be briefly unreachable (starting, or resetting between tests): wait
    // for it, and hold that connection while GTK opens its own so the server cannot reset.
    static const bool ready = [] {
        Display* probe = open_test_display();
        const bool opened = gtk_init_check(nullptr, nullptr);
        if (probe) XCloseDisplay(probe);
        return opened;
    }();
    if (!ready) throw std::runtime_error("no display: run the real-engine tests under xvfb-run -a");
}

// Environment variables set for the life of the harness, put back in reverse order.
class EnvironmentOverride {
public:
    void set(const std::string& name, const std::string& value) {
        m_scopes.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    ~EnvironmentOverride() {
        while (!m_scopes.empty()) m_scopes.pop_back();
    }

private:
    std::vector<std::unique_ptr<ScopedEnv>> m_scopes;
};

std::string js_string(const std::string& text) {
    return bridge::Json(text).dump();
}

}  // namespace

struct EngineHarness::Impl {
    TempDir own_home{"mirastel-engine"};
    std::filesystem::path home;
    EnvironmentOverride environment;
    std::unique_ptr<app::Application> application;
    int loads_finished = 0;
    int loads_failed = 0;
    std::string bridge_key;
    // Why the web process ended, if it did: a script that fails afterwards says so.
    std::string web_process_ended;
    bool web_process_may_end = false;
    int web_process_ends = 0;
};

void publish_accessibility_on(const std::string& address) {
    accessibility_bus() = address;
    setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("NO_AT_BRIDGE");
}

std::string engine_session_bus() {
    ensure_gtk();
    return shared_portal().address();
}

EngineHarness::EngineHarness(EngineOptions options) : m_impl(std::make_unique<Impl>()) {
    ensure_gtk();
    m_impl->home = options.home ? *options.home : m_impl->own_home.path();
    m_impl->web_process_may_end = options.web_process_may_end;
    m_impl->environment.set("HOME", m_impl->home.string());
    m_impl->environment.set("XDG_DATA_HOME", (m_impl->home / "data").string());
    m_impl->environment.set("XDG_CACHE_HOME", (m_impl->home / "cache").string());
    std::filesystem::create_directories(m_impl->home / "cache");
    shared_portal().set_answer(options.portal_color_scheme);
    shared_portal().reset_reads();
    for (const auto& [name, value] : options.environment) m_impl->environment.set(name, value);

    // Each harness starts from the toolkit's light default, as a fresh process would.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);

    auto config = app::assemble_product_config();
    if (!config) throw std::runtime_error(config.error().message);
    if (options.updater_settings) config->updater_settings = *options.updater_settings;

    char program[] = "mirastel";
    char* argv[] = {program, nullptr};
    auto bridge_key = random_z85(16);
    if (!bridge_key) throw std::runtime_error(bridge_key.error().message);
    m_impl->bridge_key = *bridge_key;
    app::ApplicationOptions app_options{std::move(*config), read_start_environment(1, argv), std::move(*bridge_key)};
    app_options.start_search = options.start_search;
    app_options.supervisor_channel = options.supervisor_channel;
    auto application = app::Application::create(std::move(app_options));
    if (!application) throw std::runtime_error(application.error().message);
    m_impl->application = std::move(*application);

    g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) ++static_cast<Impl*>(data)->loads_finished;
                     }),
                     m_impl.get());
    g_signal_connect(view(), "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
                         ++static_cast<Impl*>(data)->loads_failed;
                         return FALSE;
                     }),
                     m_impl.get());

    g_signal_connect(view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         impl->web_process_ended = reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed"
                                                   : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                       ? "it exceeded the memory limit"
                                                       : "the view ended it";
                         ++impl->web_process_ends;
                         // Unless the test ends the web process on purpose, it ending is a fault.
                         if (!impl->web_process_may_end)
                             ADD_FAILURE() << "the web process ended: " << impl->web_process_ended;
                     }),
                     m_impl.get());

    const bool needs_reload = !options.document_start_script.empty() || !options.local_storage.empty();
    if (!options.wait_for_load && !needs_reload) return;
    if (!wait_until([&] { return m_impl->loads_finished > 0; }, 20s))
        throw std::runtime_error("the page did not finish loading");
    if (!needs_reload) return;

    // The engine hands local-storage writes to its storage process on its own time: a document
    // that loads right after the write may still start without it. The page must start with the
    // stored values, so a script notes what each document saw at its start (before the page's
    // own scripts can change it), and the write and the reload are repeated until it saw them.
    std::string seen_at_start = "globalThis.__storageAtStart = {";
    std::string all_seen =
        options.local_storage.empty() ? "return true" : "return typeof __storageAtStart === 'object'";
    for (const auto& [key, value] : options.local_storage) {
        seen_at_start += js_string(key) + ": localStorage.getItem(" + js_string(key) + "),";
        all_seen += " && __storageAtStart[" + js_string(key) + "] === " + js_string(value);
    }
    seen_at_start += "};";
    all_seen += ";";
    auto* content = webkit_web_view_get_user_content_manager(view());
    for (const std::string* source : {&seen_at_start, &options.document_start_script}) {
        if (source->empty() || (source == &seen_at_start && options.local_storage.empty())) continue;
        WebKitUserScript* script =
            webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    for (int attempt = 0;; ++attempt) {
        for (const auto& [key, value] : options.local_storage)
            eval("localStorage.setItem(" + js_string(key) + ", " + js_string(value) + ");");
        reload();
        if (eval(all_seen).get<bool>()) break;
        if (attempt == 10) throw std::runtime_error("the page never started with its stored values");
        spin(100ms);
    }
}

EngineHarness::~EngineHarness() {
    m_impl->application.reset();
    // Let the engine finish tearing the view down before the next test builds another.
    spin(50ms);
}

app::Application& EngineHarness::application() {
    return *m_impl->application;
}
WebKitWebView* EngineHarness::view() {
    return m_impl->application->web_view();
}
FakePortal& EngineHarness::portal() {
    return shared_portal();
}
GtkWindow* EngineHarness::window() {
    return m_impl->application->window();
}
const std::filesystem::path& EngineHarness::home() const {
    return m_impl->home;
}

namespace {

struct EvalState {
    bool done = false;
    std::string result;
    std::string error;
};

}  // namespace

bridge::Json EngineHarness::eval(const std::string& body, std::chrono::milliseconds timeout) {
    // The body runs inside an async function; its outcome comes back as one JSON text so that
    // rejections with plain values and Error objects read alike.
    const std::string wrapped =
        "try { const __value = await (async () => {\n" + body +
        "\n})(); return JSON.stringify({ok: true, value: __value === undefined ? null : __value}); }"
        " catch (e) { return JSON.stringify({ok: false, error: (e !== null && typeof e === 'object' && "
        "'message' in e) ? String(e.message) : String(e)}); }";
    auto* state = new EvalState;
    auto cleanup = std::unique_ptr<EvalState>(state);
    if (!view()) throw std::runtime_error("the web view is gone");
    webkit_web_view_call_async_javascript_function(
        view(), wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<EvalState*>(data);
            GError* raw = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw);
            GErrorPtr error(raw);
            if (!value) {
                s->error = error ? error->message : "unknown script failure";
            } else {
                GCharPtr text(jsc_value_to_string(value));
                s->result = text ? text.get() : "";
                g_object_unref(value);
            }
            s->done = true;
        },
        state);
    if (!wait_until([&] { return state->done; }, timeout)) {
        static_cast<void>(cleanup.release());  // the callback may still come; leak the small state rather than crash
        throw std::runtime_error("script timed out: " + body);
    }
    if (!state->error.empty()) {
        // The engine's own failures (as opposed to the script's) name the script that met them.
        std::string failure = state->error + " (running: " + body.substr(0, body.find('\n', 1)) + ")";
        if (!m_impl->web_process_ended.empty()) failure += "; the web process had ended: " + m_impl->web_process_ended;
        throw std::runtime_error(failure);
    }
    auto outcome = bridge::Json::parse(state->result);
    if (!outcome.value("ok", false)) throw std::runtime_error(outcome.value("error", std::string()));
    return outcome["value"];
}

void EngineHarness::start_script(const std::string& body) {
    if (!view()) throw std::runtime_error("the web view is gone");
    webkit_web_view_evaluate_javascript(view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

std::optional<std::string> EngineHarness::eval_error(const std::string& body, std::chrono::milliseconds timeout) {
    try {
        eval(body, timeout);
        return std::nullopt;
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    }
}

bool EngineHarness::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool EngineHarness::wait_for_js(const std::string& js_condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        try {
            if (eval("return !!(" + js_condition + ");", std::max(left, 100ms)).get<bool>()) return true;
        } catch (const std::runtime_error&) {
            // Not ready yet (for example, the page is between documents).
        }
        spin(20ms);
    }
    return false;
}

void EngineHarness::spin(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
}

void EngineHarness::load(const std::string& uri) {
    const int before = m_impl->loads_finished;
    webkit_web_view_load_uri(view(), uri.c_str());
    if (!wait_until([&] { return m_impl->loads_finished > before; }, 20s))
        throw std::runtime_error("loading " + uri + " did not finish");
}

void EngineHarness::reload() {
    const int before = m_impl->loads_finished;
    webkit_web_view_reload(view());
    if (!wait_until([&] { return m_impl->loads_finished > before; }, 20s))
        throw std::runtime_error("reloading did not finish");
}

int EngineHarness::web_process_ends() const {
    return m_impl->web_process_ends;
}

const std::string& EngineHarness::bridge_key() const {
    return m_impl->bridge_key;
}

void EngineHarness::press_key(guint keyval, guint modifiers) {
    GtkWidget* widget = GTK_WIDGET(view());
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window) throw std::runtime_error("the web view has no window to type into");
    GdkDisplay* display = gdk_window_get_display(window);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 hardware = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
        hardware = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gtk_widget_grab_focus(widget);
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.state = modifiers;
        event->key.hardware_keycode = hardware;
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
        spin(std::chrono::milliseconds(30));
    }
}

void EngineHarness::snapshot(const std::string& path) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    };
    auto* shot = new Shot;
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            s->done = true;
        },
        shot);
    // On a time-out the callback may still come: the small state is left to it.
    if (!wait_until([&] { return shot->done; }, 10s)) throw std::runtime_error("snapshot timed out");
    std::unique_ptr<Shot> owned(shot);
    if (!shot->surface) throw std::runtime_error("snapshot failed");
    cairo_surface_write_to_png(shot->surface, path.c_str());
    cairo_surface_destroy(shot->surface);
}

void EngineHarness::picture(const std::string& name) {
    const char* directory = std::getenv("MIRASTEL_SCREENSHOT_DIR");
    if (!directory || !*directory) return;
    wait_for_js("Array.from(document.images).every((image) => image.complete)");
    snapshot((std::filesystem::path(directory) / name).string());
}

}  // namespace mirastel::test
