#pragma once
// The running application: the main window with its web view, the app-local origin, the bridge
// and its operation groups. Assembled by main and, with the same code, by the real-engine tests.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/product.hpp"
#include "host/bridge.hpp"
#include "support/error.hpp"
#include "support/start_environment.hpp"

namespace mirastel::app {

struct ApplicationOptions {
    ProductConfig config;
    StartEnvironment environment;
    std::string bridge_key;  // the per-run key that bridge calls must carry
    // The channel to the supervisor of an update's first start (descriptor), or -1.
    int supervisor_channel = -1;
    // The search text to show at start (mirastel --search TEXT), or none.
    std::optional<std::string> start_search = std::nullopt;
};

class Application {
public:
    // Builds the window, the web view and the bridge, and starts loading the page.
    // Must run on the main thread after gtk_init.
    static Result<std::unique_ptr<Application>> create(ApplicationOptions options);
    ~Application();

    GtkWindow* window() const;
    WebKitWebView* web_view() const;
    const ProductConfig& config() const;
    const StartEnvironment& environment() const;
    // Where an installed update keeps the program it replaced; none without a data directory.
    const std::optional<std::filesystem::path>& update_state_dir() const;

    // Set by the relauncher: main starts the program again after the event loop has ended.
    bool restart_requested() const;
    // The status the program ends with once the window is gone (0 unless asked otherwise).
    int exit_code() const;

    // The script bridge of the main window's web view.
    host::Bridge& bridge() const;

    struct Impl;

private:
    explicit Application(std::unique_ptr<Impl> impl);
    static Result<void> build_bridge(Impl& impl);
    static void offer_search(Impl& impl, const std::filesystem::path& data_dir);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace mirastel::app
