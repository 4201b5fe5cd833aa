// Program entry: assembles the product configuration, builds the main window with its web view
// and the bridge, and runs the event loop until the window is closed.

#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "app/command_line.hpp"
#include "desktop/main_window.hpp"
#include "desktop/window_bus.hpp"
#include "support/data_directory.hpp"
#include "support/fatal.hpp"
#include "support/product_version.hpp"
#include "support/raii.hpp"
#include "support/z85.hpp"
#include "updater/probation.hpp"
#include "updater/relaunch.hpp"

namespace {

using namespace mirastel;

// A fresh key for this run, which the bridge uses to recognise its own calls.
std::string make_bridge_key() {
    auto key = random_z85(16);
    if (!key) fatal("could not read random bytes: " + key.error().message);
    return *key;
}

// Assembles the configuration on a thread with an 8 MiB stack while the caller waits.
app::ProductConfig assemble_config_on_large_stack() {
    struct Job {
        std::optional<app::ProductConfig> config;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            pthread_setname_np(pthread_self(), "config");
            auto config = app::assemble_product_config();
            if (!config) fatal(config.error().message);
            static_cast<Job*>(arg)->config = std::move(*config);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(*job.config);
}

// A search goes to the window of this data directory that is open, when there is one. The start
// of an update's new version always opens its own window: it must show that it works.
bool handed_to_open_window(const app::ApplicationOptions& options) {
    if (!options.start_search || options.supervisor_channel >= 0) return false;
    const auto data_dir = data_directory(options.config.identity.identifier);
    if (!data_dir) return false;
    // The activation token (Wayland) or startup id (X11) the desktop gave this start lets the
    // window come forward.
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    if (!token || !*token) token = std::getenv("DESKTOP_STARTUP_ID");
    return desktop::hand_search_to_open_window(*data_dir, *options.start_search, token ? token : "",
                                               std::chrono::seconds(2));
}

// The toolkit application takes the window that is already loading its page; without a window
// it has nothing to hold it and ends at once.
void activate(GtkApplication* gtk_app, gpointer data) {
    if (auto* window = static_cast<app::Application*>(data)->window()) gtk_window_set_application(window, gtk_app);
}

}  // namespace

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    // Buffers of a megabyte or more (a large dashboard's text on its way to the kept copy) are
    // mapped on their own and go back to the system when freed. With the allocator's moving
    // threshold, the first such buffer freed raises it, and the later ones stay in the heap for
    // the life of the window.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (const auto status =
            app::answer_informational_option({argv, static_cast<std::size_t>(argc)}, product_version(), std::cout))
        return *status;
    app::ApplicationOptions options;
    // Taken while the process has one thread: nothing the program starts may inherit it.
    options.supervisor_channel = updater::take_probation_channel();
    options.environment = read_start_environment(argc, argv);
    options.start_search = app::start_search_text({argv, static_cast<std::size_t>(argc)});
    options.bridge_key = make_bridge_key();
    options.config = assemble_config_on_large_stack();

    desktop::prepare_software_drawing();
    // After the environment is set for the toolkit: the bus starts a thread of its own.
    if (handed_to_open_window(options)) return 0;
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = gdk_get_display_arg_name();
        fatal(std::string("Failed to initialize gtk backend!: cannot open display: ") + (display ? display : ""));
    }

    // The window and its web view are built, and the page starts loading, before the toolkit
    // application registers: the web engine starts its processes while the toolkit finishes its
    // own start (tens of milliseconds on the session bus).
    auto application = app::Application::create(std::move(options));
    if (!application) fatal("error while running the Mirastel desktop application: " + application.error().message);

    // No application id: every start is an independent instance with its own window. The toolkit
    // application goes before the window does.
    const int status = [&] {
        const GObjectPtr<GtkApplication> gtk_app(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
        g_signal_connect(gtk_app.get(), "activate", G_CALLBACK(activate), application->get());
        // The program takes no options: hand the toolkit the program name only.
        char* program_only[] = {argv[0], nullptr};
        return g_application_run(G_APPLICATION(gtk_app.get()), 1, program_only);
    }();

    const bool restart = (*application)->restart_requested();
    const int exit_code = (*application)->exit_code();
    const StartEnvironment environment = (*application)->environment();
    const auto state_dir = (*application)->update_state_dir();
    application->reset();
    if (restart) updater::relaunch_and_exit(environment, state_dir);
    return exit_code != 0 ? exit_code : status;
}
