#pragma once
// The main window and its web view, with the host's fixed settings.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace mirastel::desktop {

// The main window as the product defines it: its label (which the permission list names), title,
// sizes and the web view's settings.
struct WindowDefinition {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool file_drop = true;
    bool zoom_hotkeys = false;
    bool private_browsing = false;
    bool devtools = false;
};

struct MainWindow {
    GtkWidget* window = nullptr;          // owned by GTK: destroyed when the person closes it
    WebKitWebView* view = nullptr;        // a child of `window`
    WebKitWebContext* context = nullptr;  // owned by the view
};

// The view draws its page with the CPU (see create_main_window), so the program keeps the
// graphics driver out of the way of its start: the toolkit is told not to probe OpenGL when it
// opens the display, and the engine not to set up DMA-BUF buffers for the view (it hands the
// page over in shared memory, as it would on a machine without them). Each would load the
// driver (over 100 ms on the main thread with a software driver) before the page starts
// loading; the engine's own setup of EGL still loads it, but only after the web process is on
// its way. A person's own GDK_GL or WEBKIT_DISABLE_DMABUF_RENDERER wins, and programs the
// program starts do not inherit these settings. Call before gtk_init, while the process has a
// single thread.
void prepare_software_drawing();

// Creates the window from its definition and the web view inside it, with its own web context
// whose website data lives in `data_dir` (the engine's defaults when none); see keep_cookies
// for the cookie file. Nothing is loaded yet, so that the caller can register schemes and
// scripts first. Main thread only.
Result<MainWindow> create_main_window(const WindowDefinition& definition,
                                      const std::optional<std::filesystem::path>& data_dir);

// Keeps the view's cookies in the plain-text file "cookies" in `data_dir`. Meant for just after
// the page has started loading: the call starts the engine's network process, several
// milliseconds of the main thread that the page's first request need not wait for. The page
// reaches that process only through a connection this thread asks for later, so the file is in
// use before any request of the page's own.
void keep_cookies(WebKitWebContext* context, const std::filesystem::path& data_dir);

}  // namespace mirastel::desktop
