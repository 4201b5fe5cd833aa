#include "desktop/window_state.hpp"

#include "support/json.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace mirastel::desktop {
namespace {

// No real monitor is this large; anything beyond is a damaged file.
constexpr int largest_side = 1 << 15;

std::optional<int> side(const Json& record, const char* name) {
    const auto member = record.find(name);
    if (member == record.end() || !member->is_number_integer()) return std::nullopt;
    const auto value = member->get<long long>();
    if (value <= 0 || value > largest_side) return std::nullopt;
    return static_cast<int>(value);
}

// What the window has while it lives: its last size outside the maximised state, so that a
// window closed while maximised comes back maximised over the size it had before.
struct Tracker {
    std::filesystem::path file;
    WindowState state;
};

void track_size(GtkWidget* widget, GdkRectangle*, gpointer data) {
    auto* tracker = static_cast<Tracker*>(data);
    auto* window = GTK_WINDOW(widget);
    tracker->state.maximized = gtk_window_is_maximized(window);
    if (tracker->state.maximized) return;
    gtk_window_get_size(window, &tracker->state.width, &tracker->state.height);
}

gboolean save_on_close(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* tracker = static_cast<Tracker*>(data);
    track_size(widget, nullptr, tracker);
    if (auto written = write_window_state(tracker->file, tracker->state); !written)
        g_warning("could not keep the window's size in %s: %s", tracker->file.c_str(), written.error().message.c_str());
    return FALSE;  // closing goes on
}

// The work area of the monitor the window will open on: the primary one, else the first.
std::optional<GdkRectangle> work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
}

}  // namespace

std::optional<WindowState> read_window_state(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const auto record = parse_json(text.str());
    if (!record.is_object()) return std::nullopt;
    const auto width = side(record, "width");
    const auto height = side(record, "height");
    const auto maximized = record.find("maximized");
    if (!width || !height || maximized == record.end() || !maximized->is_boolean()) return std::nullopt;
    return WindowState{*width, *height, maximized->get<bool>()};
}

Result<void> write_window_state(const std::filesystem::path& file, const WindowState& state) {
    // Members in the order earlier versions wrote them.
    const Json record{{"height", state.height}, {"maximized", state.maximized}, {"width", state.width}};
    auto partial = file;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << record.dump() << '\n';
        out.flush();
        if (!out) return fail("could not write " + partial.string());
    }
    std::error_code error;
    std::filesystem::rename(partial, file, error);
    if (error) {
        std::filesystem::remove(partial, error);
        return fail("could not replace " + file.string());
    }
    return {};
}

WindowState fit_window_state(WindowState saved, int min_width, int min_height, int area_width, int area_height) {
    saved.width = std::max(min_width, std::min(saved.width, area_width));
    saved.height = std::max(min_height, std::min(saved.height, area_height));
    return saved;
}

void keep_window_state(GtkWindow* window, const std::filesystem::path& file, int min_width, int min_height) {
    auto* tracker = new Tracker{file, {}};
    gtk_window_get_default_size(window, &tracker->state.width, &tracker->state.height);
    if (auto saved = read_window_state(file)) {
        WindowState fitted = *saved;
        if (const auto area = work_area())
            fitted = fit_window_state(*saved, min_width, min_height, area->width, area->height);
        else
            fitted = fit_window_state(*saved, min_width, min_height, saved->width, saved->height);
        gtk_window_set_default_size(window, fitted.width, fitted.height);
        if (fitted.maximized) gtk_window_maximize(window);
        tracker->state = fitted;
    }
    g_object_set_data_full(G_OBJECT(window), "mirastel-window-state", tracker,
                           [](gpointer data) { delete static_cast<Tracker*>(data); });
    g_signal_connect(window, "size-allocate", G_CALLBACK(track_size), tracker);
    g_signal_connect(window, "delete-event", G_CALLBACK(save_on_close), tracker);
}

}  // namespace mirastel::desktop
