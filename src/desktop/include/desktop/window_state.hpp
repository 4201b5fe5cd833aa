#pragma once
// The main window's size and maximised state, kept between runs in one small file of the data
// directory (window-state.json). The rest of that directory belongs to the web engine.

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace mirastel::desktop {

inline constexpr std::string_view window_state_file_name = "window-state.json";

struct WindowState {
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool operator==(const WindowState&) const = default;
};

// The saved state, or none when the file is missing, unreadable or not a state this program
// wrote (wrong types, sizes that are not positive or absurdly large).
std::optional<WindowState> read_window_state(const std::filesystem::path& file);

// Replaces the file in one step, so that a crash while writing leaves the old state or none.
Result<void> write_window_state(const std::filesystem::path& file, const WindowState& state);

// The size to open with: the saved one, no smaller than the minimum and no larger than the
// monitor's work area (the minimum wins over a monitor smaller than it).
WindowState fit_window_state(WindowState saved, int min_width, int min_height, int area_width, int area_height);

// Opens `window` at the state saved in `file` (clamped to its monitor) when there is one, and
// saves the state there when the person closes the window. The default size stays the one
// the window already has when nothing usable is saved. Main thread only, before the window is
// shown.
void keep_window_state(GtkWindow* window, const std::filesystem::path& file, int min_width, int min_height);

}  // namespace mirastel::desktop
