// The floor for start-up: a bare GTK 3 window with one WebKitGTK 4.1 view that serves the page
// files from a directory over a custom scheme, with no settings, bridge or scripts of its own.
// Usage: bare_webview DIRECTORY

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

// The type follows from the path's suffix, matched case-sensitively: "/app.js" gives
// text/javascript, while "/logo.svg" falls through to application/octet-stream.
const char* mime_type(const std::string& path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".js")) return "text/javascript";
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
    if (argc != 2) {
        g_printerr("Usage: bare_webview DIRECTORY\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    // No destroy function is needed, because argv[1] lasts as long as the process.
    webkit_web_context_register_uri_scheme(context, "bare", serve, argv[1], nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
    GtkWidget* view = webkit_web_view_new_with_context(context);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
    gtk_main();
    return 0;
}
