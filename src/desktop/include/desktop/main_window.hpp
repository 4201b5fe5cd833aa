#pragma once
// The main window and its web view, with the host's fixed settings.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

#include "app/product.hpp"
#include "support/error.hpp"

namespace mirastel::desktop {

struct MainWindow {
    GtkWidget* window = nullptr;          // owned by GTK: destroyed when the person closes it
    WebKitWebView* view = nullptr;        // a child of `window`
    WebKitWebContext* context = nullptr;  // owned by the view
};

// Creates the window from its definition and the web view inside it, with its own web context
// whose website data lives in `data_dir` (the engine's defaults when none). Nothing is loaded
// yet, so that the caller can register schemes and scripts first. Main thread only.
Result<MainWindow> create_main_window(const WindowDefinition& definition,
                                      const std::optional<std::filesystem::path>& data_dir);

}  // namespace mirastel::desktop
