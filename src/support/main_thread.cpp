#include "support/main_thread.hpp"
#include "support/raii.hpp"

#include <glib.h>

#include <thread>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace mirastel {
namespace {

// GLib hands a source from the posting thread to the main thread under its own futex-based
// locks, which the thread sanitizer does not see; these tell it of that order.
void handing_over(void* task) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(task);
#else
    (void)task;
#endif
}

void taking_over(void* task) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(task);
#else
    (void)task;
#endif
}

// Static initialisation runs on the thread that starts the program, which goes on to run main
// and the GTK event loop.
const std::thread::id g_main_thread = std::this_thread::get_id();

gboolean run_task(gpointer data) {
    taking_over(data);
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
    taking_over(data);
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> task) {
    auto* owned = new std::function<void()>(std::move(task));
    if (std::this_thread::get_id() == g_main_thread) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, owned, delete_task);
        return;
    }
    // Not g_main_context_invoke: a worker could acquire the default context while the main
    // thread is between iterations, and would then run the task itself.
    handing_over(owned);
    const GSourcePtr source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), run_task, owned, delete_task);
    g_source_attach(source.get(), nullptr);
}

}  // namespace mirastel
