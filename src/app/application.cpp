#include "app/application.hpp"

#include <future>

#include "desktop/color_scheme.hpp"
#include "desktop/file_drop.hpp"
#include "desktop/installation_kind.hpp"
#include "desktop/kept_dashboard.hpp"
#include "desktop/keyring.hpp"
#include "desktop/main_window.hpp"
#include "desktop/opener.hpp"
#include "desktop/page_recovery.hpp"
#include "desktop/token_file.hpp"
#include "desktop/window_bus.hpp"
#include "first_start.hpp"
#include "host/app_scheme.hpp"
#include "host/bridge.hpp"
#include "host/builtin_groups.hpp"
#include "page_console.hpp"
#include "support/data_directory.hpp"
#include "support/debug_log.hpp"
#include "support/main_thread.hpp"
#include "updater/extension.hpp"
#include "updater/probation.hpp"
#include "updater/relaunch.hpp"
#include "updater/settings.hpp"

namespace mirastel::app {

struct Application::Impl {
    ApplicationOptions options;
    GtkWidget* window = nullptr;  // null once the window is gone
    WebKitWebView* view = nullptr;
    bool restart = false;
    int exit_code = 0;
    guint end_source = 0;  // the idle callback that ends the loop, while one is pending
    std::unique_ptr<host::Bridge> bridge;
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::filesystem::path> data_dir;
    std::shared_ptr<desktop::WaitingSearch> search;
    std::unique_ptr<desktop::WindowBus> window_bus;
};

Application::Application(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Application::~Application() {
    // No later start may hand its search to a window that is going.
    m_impl->window_bus.reset();
    if (m_impl->end_source != 0) g_source_remove(m_impl->end_source);
    if (m_impl->window) gtk_widget_destroy(m_impl->window);
}

namespace {

std::optional<std::string> bundle_type() {
    return desktop::installation_kind();
}

}  // namespace

// The bridge with its operation groups: the link opener, the updater and the process control
// (relaunch and exit), the built-in groups, the keyring, the token file and the kept dashboard,
// in that order; the page gets the built-in namespaces first.
Result<void> Application::build_bridge(Impl& impl) {
    const auto& config = impl.options.config;
    impl.bridge = std::make_unique<host::Bridge>(impl.options.bridge_key, config.permissions);
    auto& bridge = *impl.bridge;

    bridge.add_group(desktop::opener_group(config.permissions));
    auto settings = updater::parse_updater_settings(config.updater_settings);
    if (!settings) return std::unexpected(settings.error());
    bridge.add_group(updater::updater_group(updater::UpdaterContext{
        .settings = std::move(*settings),
        .bundle_type = bundle_type,
        .environment = impl.options.environment,
        .current_version = config.identity.version,
        .state_dir = impl.state_dir,
    }));
    bridge.add_group(updater::process_group(updater::ProcessContext{
        .environment = impl.options.environment,
        .end_loop =
            [&impl](bool restart, int exit_code) {
                if (!impl.window) return false;
                impl.restart = restart;
                impl.exit_code = exit_code;
                // Called from the web view's own scheme callback: the view must outlive it.
                if (impl.end_source == 0)
                    impl.end_source = g_idle_add(
                        [](gpointer data) {
                            auto* self = static_cast<Impl*>(data);
                            self->end_source = 0;
                            if (self->window) gtk_widget_destroy(self->window);
                            return G_SOURCE_REMOVE;
                        },
                        &impl);
                return true;
            },
        .clean_up = {},
        .state_dir = impl.state_dir,
    }));

    const host::AppInfo info{
        .name = config.identity.name,
        .version = config.identity.version,
        .identifier = config.identity.identifier,
        .host_version = config.identity.version,
        .supports_multiple_windows = true,
    };
    auto bundle_query = [] {
        const auto kind = bundle_type();
        return kind ? bridge::Json(*kind) : bridge::Json(nullptr);
    };
    for (auto& group : host::make_builtin_groups(info, bundle_query, bridge.events()))
        bridge.add_group(std::move(group));
    bridge.add_group(desktop::keyring_group());
    bridge.add_group(desktop::token_file_group(impl.data_dir));
    impl.search = std::make_shared<desktop::WaitingSearch>(impl.options.start_search);
    // Another window signed out the account this one shows: the page hears of it on its thread.
    bridge.add_group(desktop::kept_dashboard_group(
        impl.data_dir, impl.search,
        [events = std::weak_ptr<host::EventHub>(bridge.events()), label = config.window.label] {
            post_to_main([events, label] {
                if (const auto hub = events.lock()) hub->emit("signed-out", nullptr, label);
            });
        }));

    auto order = config.builtin_groups;
    order.insert(order.end(), {"opener", "process", "updater", "keyring", "token_file", "dashboard"});
    bridge.set_script_order(std::move(order));
    if (auto attached = bridge.attach(impl.view, config.window.label); !attached) return attached;

    // Files dropped on the window and later changes of the desktop's colour scheme reach the
    // page's listeners. The watcher outlives the application, so both hold the listener table
    // only weakly.
    const std::weak_ptr<host::EventHub> events = bridge.events();
    if (config.window.file_drop) {
        desktop::install_file_drop(impl.view,
                                   [events, label = config.window.label](std::string_view event, bridge::Json payload) {
                                       if (const auto hub = events.lock()) hub->emit(event, payload, label);
                                   });
    }
    desktop::watch_color_scheme([events](std::uint32_t value) {
        if (const auto hub = events.lock()) hub->emit("theme-changed", value == 1 ? "dark" : "light");
    });
    return {};
}

// A later start of this data directory (mirastel --search TEXT) hands its text to this window:
// it waits for the page (which takes it, as the start's own), the page is told, and the window
// comes forward with the keyboard in the page.
void Application::offer_search(Impl& impl, const std::filesystem::path& data_dir) {
    impl.window_bus = std::make_unique<desktop::WindowBus>(data_dir, [&impl](desktop::SearchRequest request) {
        if (!impl.window) return;
        impl.search->replace(std::move(request.text));
        impl.bridge->events()->emit("search-requested", nullptr, impl.options.config.window.label);
        desktop::present_for_request(GTK_WINDOW(impl.window), request);
        gtk_widget_grab_focus(GTK_WIDGET(impl.view));
    });
}

Result<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const auto& config = impl->options.config;

    // The desktop's colour preference is asked for on the session bus while the window and the
    // web view are built; the answer is applied before the page is loaded.
    auto color_scheme = std::async(std::launch::async, desktop::read_color_scheme);

    const auto data_dir = data_directory(config.identity.identifier);
    impl->data_dir = data_dir;
    if (data_dir) {
        if (auto prepared = prepare_data_directory(*data_dir); !prepared)
            return fail("could not create the data directory " + data_dir->string() + ": " + prepared.error().message);
        impl->state_dir = updater::update_state_directory(*data_dir);
    }

    auto main_window = desktop::create_main_window(config.window, data_dir);
    if (!main_window) return std::unexpected(main_window.error());
    impl->window = main_window->window;
    impl->view = main_window->view;
    g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         self->window = nullptr;
                         self->view = nullptr;
                     }),
                     impl.get());

    host::register_app_scheme(main_window->context);

    if (auto bridge = build_bridge(*impl); !bridge) return std::unexpected(bridge.error());
    hide_in_debug_log(impl->options.bridge_key);
    forward_page_console(impl->view);

    // The page's dark styles follow the desktop's preference as it is when the window opens.
    desktop::apply_color_scheme(color_scheme.get());

    // The root with its path: the bridge scripts are injected into documents whose address
    // matches the origin followed by "/". The load is asked for first: the engine starts its
    // web process for it, and showing the window (some milliseconds of the toolkit's work) and
    // the cookie file's setup run while that process starts.
    const std::string page_uri = std::string(host::kAppOrigin) + "/";
    desktop::keep_page_alive(impl->view, page_uri);
    webkit_web_view_load_uri(impl->view, page_uri.c_str());
    if (data_dir) desktop::keep_cookies(main_window->context, *data_dir);
    watch_first_start(
        impl->window, impl->view,
        FirstStart{.supervisor_channel = impl->options.supervisor_channel,
                   .state_dir = impl->state_dir,
                   .program = started_program(impl->options.environment).value_or(std::filesystem::path{}),
                   .version = config.identity.version});
    gtk_widget_show_all(impl->window);
    gtk_widget_grab_focus(GTK_WIDGET(impl->view));
    if (data_dir) offer_search(*impl, *data_dir);
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

const std::optional<std::filesystem::path>& Application::update_state_dir() const {
    return m_impl->state_dir;
}

GtkWindow* Application::window() const {
    return m_impl->window ? GTK_WINDOW(m_impl->window) : nullptr;
}
WebKitWebView* Application::web_view() const {
    return m_impl->view;
}
const ProductConfig& Application::config() const {
    return m_impl->options.config;
}
const StartEnvironment& Application::environment() const {
    return m_impl->options.environment;
}
bool Application::restart_requested() const {
    return m_impl->restart;
}
int Application::exit_code() const {
    return m_impl->exit_code;
}
host::Bridge& Application::bridge() const {
    return *m_impl->bridge;
}

}  // namespace mirastel::app
