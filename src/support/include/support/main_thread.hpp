#pragma once
// The one way work gets onto the main thread, where GTK, WebKit and bridge answers live.

#include <glib-object.h>

#include <functional>
#include <memory>

namespace mirastel {

// Runs `task` on the main thread, the one that runs the GTK event loop. Called there while it
// owns the default main context, `task` runs at once; otherwise it is queued as an idle source
// of that context. Safe to call from any thread: from another thread the task is always
// queued, never run on the calling thread.
void post_to_main(std::function<void()> task);

// A shared reference to a GObject whose last copy may die on any thread: the reference is
// given back on the main thread, so that GTK and WebKit objects are finalised only there.
template <class T>
std::shared_ptr<T> main_thread_ref(T* object) {
    g_object_ref(object);
    return std::shared_ptr<T>(object, [](T* held) { post_to_main([held] { g_object_unref(held); }); });
}

}  // namespace mirastel
