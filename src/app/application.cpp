#include "app/application.hpp"

#include "desktop/color_scheme.hpp"
#include "desktop/data_directory.hpp"
#include "desktop/main_window.hpp"
#include "host/app_scheme.hpp"
#include "support/main_thread.hpp"

namespace mirastel::app {

struct Application::Impl {
    ApplicationOptions options;
    GtkWidget* window = nullptr;  // null once the window is gone
    WebKitWebView* view = nullptr;
    bool restart = false;

    // Ends the event loop the way closing the window does, marked for a restart.
    void request_restart() {
        restart = true;
        if (window) gtk_widget_destroy(window);
    }
};

Application::Application(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Application::~Application() {
    if (m_impl->window) gtk_widget_destroy(m_impl->window);
}

Result<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const auto& config = impl->options.config;

    const auto data_dir = desktop::data_directory(config.identity.identifier);
    if (data_dir) {
        if (auto prepared = desktop::prepare_data_directory(*data_dir); !prepared)
            return fail("could not create the data directory " + data_dir->string() + ": " +
                        prepared.error().message);
    }

    // The page's dark styles follow the desktop's preference as it is when the window opens.
    desktop::apply_color_scheme(desktop::read_color_scheme());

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

    gtk_widget_show_all(impl->window);
    webkit_web_view_load_uri(impl->view, (std::string(kAppOrigin)).c_str());
    gtk_widget_grab_focus(GTK_WIDGET(impl->view));
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

GtkWindow* Application::window() const { return m_impl->window ? GTK_WINDOW(m_impl->window) : nullptr; }
WebKitWebView* Application::web_view() const { return m_impl->view; }
const ProductConfig& Application::config() const { return m_impl->options.config; }
const StartEnvironment& Application::environment() const { return m_impl->options.environment; }
bool Application::restart_requested() const { return m_impl->restart; }

}  // namespace mirastel::app
