#include "app/application.hpp"

namespace mirastel::app {

struct Application::Impl {
    ApplicationOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
    bool restart = false;
};

Application::Application(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Application::~Application() = default;

Result<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

GtkWindow* Application::window() const { return GTK_WINDOW(m_impl->window); }
WebKitWebView* Application::web_view() const { return m_impl->web_view; }
const ProductConfig& Application::config() const { return m_impl->options.config; }
const StartEnvironment& Application::environment() const { return m_impl->options.environment; }
bool Application::restart_requested() const { return m_impl->restart; }

}  // namespace mirastel::app
