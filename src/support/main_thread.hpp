#pragma once
// The one way work gets onto the main thread, where GTK, WebKit and bridge answers live.

#include <functional>

namespace mirastel {

// Runs `task` on the thread that owns the default GLib main context. When called from that
// thread while it owns the context, `task` runs at once; otherwise it is queued as an idle
// source. Safe to call from any thread.
void post_to_main(std::function<void()> task);

}  // namespace mirastel
