#include "desktop/file_drop.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "support/raii.hpp"

namespace mirastel::desktop {
namespace {

bridge::Json position(DropPosition at) {
    return bridge::Json{{"x", at.x}, {"y", at.y}};
}

}  // namespace

std::vector<std::string> file_paths(std::string_view uri_list) {
    std::vector<std::string> paths;
    while (!uri_list.empty()) {
        const auto end = uri_list.find('\n');
        auto line = uri_list.substr(0, end);
        uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::string uri(line);
        char* raw_host = nullptr;
        GCharPtr path(g_filename_from_uri(uri.c_str(), &raw_host, nullptr));
        GCharPtr host(raw_host);
        if (!path) continue;
        if (host && std::string_view(host.get()) != "localhost") continue;
        paths.emplace_back(path.get());
    }
    return paths;
}

void FileDropTracker::reset() {
    m_drag = nullptr;
    m_mode = Mode::none;
    m_paths.clear();
    m_leave_pending = false;
}

FileDropTracker::Motion FileDropTracker::motion(const void* drag, bool offers_uri_list, DropPosition at) {
    if (drag != m_drag || m_mode == Mode::none) {
        reset();
        m_drag = drag;
        m_at = at;
        m_mode = offers_uri_list ? Mode::waiting : Mode::passing;
        return offers_uri_list ? Motion::request_data : Motion::pass;
    }
    m_leave_pending = false;
    m_at = at;
    switch (m_mode) {
        case Mode::waiting:
            return Motion::wait;
        case Mode::files:
            m_emit("drag-over", bridge::Json{{"position", position(at)}});
            return Motion::accept;
        case Mode::none:
        case Mode::passing:
            break;
    }
    return Motion::pass;
}

bool FileDropTracker::data(const void* drag, std::string_view uri_list) {
    if (drag != m_drag || m_mode != Mode::waiting) return false;
    m_paths = file_paths(uri_list);
    if (m_paths.empty()) {
        // Addresses, but no files (a dragged link): the engine takes the drag from its next move.
        m_mode = Mode::passing;
        return true;
    }
    m_mode = Mode::files;
    m_emit("drag-enter", bridge::Json{{"paths", m_paths}, {"position", position(m_at)}});
    return true;
}

bool FileDropTracker::leave(const void* drag) {
    if (drag != m_drag) return false;
    if (m_mode == Mode::passing || m_mode == Mode::none) {
        reset();
        return false;
    }
    m_leave_pending = true;
    return true;
}

void FileDropTracker::settle_leave() {
    if (!m_leave_pending) return;
    const bool announced = m_mode == Mode::files;
    reset();
    if (announced) m_emit("drag-leave", nullptr);
}

FileDropTracker::Drop FileDropTracker::drop(const void* drag, DropPosition at) {
    if (drag != m_drag || m_mode == Mode::passing || m_mode == Mode::none) return Drop::pass;
    if (m_mode == Mode::waiting) {
        // Dropped before its addresses arrived: whatever it was, it must not reach the page.
        reset();
        return Drop::refuse;
    }
    auto paths = std::move(m_paths);
    reset();
    m_emit("drag-drop", bridge::Json{{"paths", std::move(paths)}, {"position", position(at)}});
    return Drop::accept;
}

namespace {

struct FileDrop {
    explicit FileDrop(FileDropTracker::Emit emit) : tracker(std::move(emit)) {}
    ~FileDrop() {
        if (leave_source) g_source_remove(leave_source);
    }
    FileDropTracker tracker;
    guint leave_source = 0;
};

const char* const kDataKey = "mirastel-file-drop";

const GdkAtom& uri_list_atom() {
    static const GdkAtom atom = gdk_atom_intern_static_string("text/uri-list");
    return atom;
}

bool offers_uri_list(GdkDragContext* context) {
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
    return false;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* drop = static_cast<FileDrop*>(data);
    switch (drop->tracker.motion(context, offers_uri_list(context), {x, y})) {
        case FileDropTracker::Motion::pass:
            return FALSE;
        case FileDropTracker::Motion::request_data:
            gtk_drag_get_data(widget, context, uri_list_atom(), time);
            gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
            return TRUE;
        case FileDropTracker::Motion::wait:
            gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
            return TRUE;
        case FileDropTracker::Motion::accept:
            gdk_drag_status(context, GDK_ACTION_COPY, time);
            return TRUE;
    }
    return FALSE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
                      gpointer data) {
    auto* drop = static_cast<FileDrop*>(data);
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(selection, &length);
    const std::string_view text(bytes ? reinterpret_cast<const char*>(bytes) : "",
                                bytes && length > 0 ? static_cast<std::size_t>(length) : 0);
    if (drop->tracker.data(context, text)) g_signal_stop_emission_by_name(widget, "drag-data-received");
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* drop = static_cast<FileDrop*>(data);
    if (!drop->tracker.leave(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // The toolkit sends a leave right before a drop; only a leave that no drop follows within
    // this turn of the event loop is a real one.
    if (drop->leave_source) return;
    drop->leave_source = g_idle_add(
        [](gpointer d) -> gboolean {
            auto* self = static_cast<FileDrop*>(d);
            self->leave_source = 0;
            self->tracker.settle_leave();
            return G_SOURCE_REMOVE;
        },
        drop);
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* drop = static_cast<FileDrop*>(data);
    switch (drop->tracker.drop(context, {x, y})) {
        case FileDropTracker::Drop::pass:
            return FALSE;
        case FileDropTracker::Drop::accept:
            gtk_drag_finish(context, TRUE, FALSE, time);
            return TRUE;
        case FileDropTracker::Drop::refuse:
            gtk_drag_finish(context, FALSE, FALSE, time);
            return TRUE;
    }
    return FALSE;
}

}  // namespace

void install_file_drop(WebKitWebView* view, FileDropTracker::Emit emit) {
    auto* drop = new FileDrop(std::move(emit));
    g_object_set_data_full(G_OBJECT(view), kDataKey, drop, [](gpointer d) { delete static_cast<FileDrop*>(d); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), drop);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), drop);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), drop);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drop);
}

FileDropTracker* installed_file_drop(WebKitWebView* view) {
    auto* drop = static_cast<FileDrop*>(g_object_get_data(G_OBJECT(view), kDataKey));
    return drop ? &drop->tracker : nullptr;
}

}  // namespace mirastel::desktop
