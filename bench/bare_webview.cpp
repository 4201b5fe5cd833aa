// The floor of the side-by-side benchmarks: a bare GTK 3 window with one WebKitGTK 4.1 view that
// serves the files of a directory over a custom scheme (the page's files for start-up, a page that
// draws the first cards of a dashboard for the dashboard), with no settings, bridge or scripts of
// its own. For the dashboard's floor, --cpu-drawing draws without GPU compositing, as the program
// does, and --scheme serves the files under the program's own scheme, whose origin the service
// lets read its answers: the same engine drawing the same way and fetching the same document, so
// that what differs is the page.
// Usage: bare_webview [--cpu-drawing] [--scheme NAME] DIRECTORY

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

const char* mime_type(const std::string& path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".json")) return "application/json";
    return "application/octet-stream";
}

// WebKit calls this for each request to the scheme registered in main, with the directory from the
// command line as data. Each path through it ends the request once, with either an error or a
// stream.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    // The path still has its leading slash, so the two parts join without a separator: "/srv/page"
    // and "/index.html" give "/srv/page/index.html".
    const std::string file = static_cast<const char*>(data) + path;
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream takes over contents and releases it with g_free when it is destroyed. The unref
    // below gives up only this function's own reference.
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime_type(path));
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    bool cpu_drawing = false;
    std::string scheme = "bare";
    const char* directory = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cpu-drawing") {
            cpu_drawing = true;
        } else if (arg == "--scheme" && i + 1 < argc) {
            scheme = argv[++i];
        } else if (!directory && !arg.starts_with("--")) {
            directory = argv[i];
        } else {
            directory = nullptr;
            break;
        }
    }
    if (!directory) {
        g_printerr("Usage: bare_webview [--cpu-drawing] [--scheme NAME] DIRECTORY\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<char*>(directory), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
    GtkWidget* view = webkit_web_view_new_with_context(context);
    if (cpu_drawing)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (scheme + "://localhost/").c_str());
    gtk_main();
    return 0;
}
