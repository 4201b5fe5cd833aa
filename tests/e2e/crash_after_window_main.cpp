// Stands in for a release that crashes after its window is shown but before its page has loaded:
// it shows a window titled as the program's and is then ended by a segmentation fault.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/resource.h>

// The AppImage assembly stamps the installation kind into this text, as into the program's own.
[[gnu::used]] static const char kKindMarker[] = "__MIRAS_BUNDLE_TYPE_VAR_UNP";

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Mirastel");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         g_timeout_add(
                             500,
                             [](gpointer) -> gboolean {
                                 // A crash without a core file to write.
                                 const rlimit none{0, 0};
                                 setrlimit(RLIMIT_CORE, &none);
                                 raise(SIGSEGV);
                                 return G_SOURCE_REMOVE;
                             },
                             nullptr);
                         return FALSE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
