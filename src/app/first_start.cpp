#include "first_start.hpp"

#include <poll.h>

#include "host/app_scheme.hpp"
#include "support/debug_log.hpp"
#include "support/raii.hpp"
#include "updater/probation.hpp"

namespace mirastel::app {
namespace {

// True once the page has put a first view of its own on screen: the sign-in form, the dashboard,
// or an element the page's script marks with data-first-view (its loading view, shown before any
// wait on the keyring or the service). The loading view is plain HTML, so only the script's mark
// counts: a page whose scripts fail to load proves nothing. What the service answers, and when, is
// no part of the proof.
constexpr const char* kFirstViewShown =
    "[...['login', 'dashboard'].map((id) => document.getElementById(id)), "
    "...document.querySelectorAll('[data-first-view]')].some((e) => "
    "e !== null && !e.classList.contains('hidden') && e.getClientRects().length > 0)";

struct Watch {
    FirstStart start;
    updater::ProbationTimes times = updater::probation_times();
    std::optional<updater::ProbationRecord> record_at_start;
    WebKitWebView* view = nullptr;  // null once the window is gone
    bool window_shown = false;
    bool page_loaded = false;
    guint poll_source = 0;
    bool asking = false;
    bool shown = false;
};

bool same_record(const std::optional<updater::ProbationRecord>& a, const std::optional<updater::ProbationRecord>& b) {
    return a && b && a->program == b->program && a->from == b->from && a->to == b->to && a->installed == b->installed;
}

bool supervisor_gone(int fd) {
    if (fd < 0) return true;
    pollfd state{fd, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The program has run long enough after its first view. Without a supervisor it settles the
// probation of an installation over its own path itself.
gboolean settled(gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (!watch->start.state_dir || !supervisor_gone(watch->start.supervisor_channel)) return G_SOURCE_REMOVE;
    updater::UpdateState state(*watch->start.state_dir);
    const auto record = state.record();
    if (!same_record(record, watch->record_at_start) || record->program != watch->start.program) return G_SOURCE_REMOVE;
    if (record->to == watch->start.version) {
        debug_log("updater", "version " + record->to + " has proven itself; the previous program is removed");
        state.finish();
    } else if (record->from == watch->start.version) {
        // The previous version runs from the path again: what is left of the switch is stale.
        state.discard();
    }
    return G_SOURCE_REMOVE;
}

void first_view_shown(Watch* watch) {
    watch->shown = true;
    if (watch->poll_source != 0) g_source_remove(watch->poll_source);
    watch->poll_source = 0;
    updater::tell_supervisor(watch->start.supervisor_channel, updater::kShownMessage);
    g_timeout_add(static_cast<guint>(watch->times.settle.count()), settled, watch);
}

void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    watch->asking = false;
    GError* raw = nullptr;
    const GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
    const GErrorPtr error(raw);
    const bool shown = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
    if (shown && !watch->shown) first_view_shown(watch);
}

gboolean ask_page(gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (!watch->view || watch->shown) {
        watch->poll_source = 0;
        return G_SOURCE_REMOVE;
    }
    if (!watch->asking) {
        watch->asking = true;
        webkit_web_view_evaluate_javascript(watch->view, kFirstViewShown, -1, "mirastel-first-start", nullptr, nullptr,
                                            answered, watch);
    }
    return G_SOURCE_CONTINUE;
}

void maybe_ask(Watch* watch) {
    if (watch->window_shown && watch->page_loaded && !watch->shown && watch->poll_source == 0)
        watch->poll_source = g_timeout_add(100, ask_page, watch);
}

}  // namespace

void watch_first_start(GtkWidget* window, WebKitWebView* view, FirstStart start) {
    auto* watch = new Watch{};
    watch->start = std::move(start);
    watch->view = view;
    if (watch->start.state_dir) watch->record_at_start = updater::UpdateState(*watch->start.state_dir).record();
    // Nothing to prove and nobody to tell: no watch needed.
    if (watch->start.supervisor_channel < 0 && !watch->record_at_start) {
        delete watch;
        return;
    }

    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<Watch*>(data);
                         w->window_shown = true;
                         maybe_ask(w);
                         return FALSE;
                     }),
                     watch);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                         auto* w = static_cast<Watch*>(data);
                         const char* uri = webkit_web_view_get_uri(v);
                         if (event != WEBKIT_LOAD_FINISHED || !uri) return;
                         if (!g_str_has_prefix(uri, (std::string(host::kAppOrigin) + "/").c_str())) return;
                         w->page_loaded = true;
                         maybe_ask(w);
                     }),
                     watch);
    // A close by the person is a normal end, also before the program has proven itself.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* w = static_cast<Watch*>(data);
                         updater::tell_supervisor(w->start.supervisor_channel, updater::kClosingMessage);
                         return FALSE;
                     }),
                     watch);
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Watch*>(data)->view = nullptr; }), watch);
}

}  // namespace mirastel::app
