// Preloaded (LD_PRELOAD) into the program and into the bare web view program by the side-by-side
// benchmarks. It watches the first web view that starts a load and writes one line per event to
// the descriptor named by MIRASTEL_PROBE_FD: "<event> <CLOCK_MONOTONIC nanoseconds>". Events:
// "load-started" (the program asks its view to load the page), "load-finished", and every message
// the measuring script posts to its "probe" handler. The measuring script (a file named by
// MIRASTEL_PROBE_SCRIPT, optional) runs at document start in the page's main world, before the
// page's own scripts.

#include <dlfcn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

int probe_fd() {
    static const int fd = [] {
        const char* value = std::getenv("MIRASTEL_PROBE_FD");
        return value ? std::atoi(value) : -1;
    }();
    return fd;
}

void report(const std::string& event) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string line =
        event + " " + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\n";
    if (probe_fd() >= 0 && write(probe_fd(), line.data(), line.size()) < 0) {
        // The benchmark has gone; nothing to report to.
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) report("load-finished");
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    report(text ? text : "");
    g_free(text);
}

void attach(WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    const char* path = std::getenv("MIRASTEL_PROBE_SCRIPT");
    if (!path || !*path) return;
    gchar* source = nullptr;
    if (!g_file_get_contents(path, &source, nullptr, nullptr)) return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "probe");
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(source);
}

}  // namespace

extern "C" void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    using LoadUri = void (*)(WebKitWebView*, const gchar*);
    static const auto real = reinterpret_cast<LoadUri>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
    static bool attached = false;
    if (!attached) {
        attached = true;
        attach(view);
        report("load-started");
    }
    real(view, uri);
}
