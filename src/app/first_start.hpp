#pragma once
// The evidence that this start works, for an update on probation: the window is shown, the
// app-local page has finished loading and shows its first view (its loading view, sign-in or dashboard), and the
// program is still running a little later.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>

namespace mirastel::app {

struct FirstStart {
    int supervisor_channel = -1;  // from take_probation_channel(); -1 when not supervised
    std::optional<std::filesystem::path> state_dir;
    std::filesystem::path program;  // the path this program was started from
    std::string version;
};

// Watches `window` and `view` from now on. Tells the supervisor when the first view is shown and
// when the person closes the window; a start that nobody supervises (the supervisor was killed,
// or the program was started by hand after an installation) finishes its own probation once it
// has run long enough. Main thread; the watch lives as long as the process.
void watch_first_start(GtkWidget* window, WebKitWebView* view, FirstStart start);

}  // namespace mirastel::app
