#pragma once
// Files dragged onto the web view are the host's, not the page's: the view never navigates to a
// dropped file and the page's own drop handlers never see one. The host turns such a drag into
// the events "drag-enter" (paths, position), "drag-over" (position), "drag-drop" (paths,
// position) and "drag-leave" for listeners registered through the bridge. A drag without files,
// such as selected text, is left to the web engine.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_api.hpp"

namespace mirastel::desktop {

// The local paths of the file addresses in a text/uri-list; other addresses, comment lines and
// files on other hosts are skipped.
std::vector<std::string> file_paths(std::string_view uri_list);

struct DropPosition {
    int x = 0;
    int y = 0;
};

// One drag over the view at a time, apart from the toolkit: the toolkit's drag signals feed it
// and do what it answers. A drag is identified by an opaque pointer (its drag context).
class FileDropTracker {
public:
    using Emit = std::function<void(std::string_view event, bridge::Json payload)>;

    enum class Motion {
        pass,          // not ours: let the engine handle it
        request_data,  // ask for the drag's address list, then report data()
        wait,          // ours, but its addresses have not arrived yet: accept nothing yet
        accept,        // a drag of files: accept it as a copy
    };
    enum class Drop { pass, accept, refuse };

    explicit FileDropTracker(Emit emit) : m_emit(std::move(emit)) {}

    Motion motion(const void* drag, bool offers_uri_list, DropPosition at);
    // The address list asked for arrived. True when it answered our request, so that the
    // engine must not get it.
    bool data(const void* drag, std::string_view uri_list);
    // The drag left the view. True when it was ours; then settle_leave() must follow once the
    // toolkit is done with this event, since a drop arrives right after a leave.
    bool leave(const void* drag);
    void settle_leave();
    Drop drop(const void* drag, DropPosition at);

private:
    enum class Mode { none, waiting, files, passing };
    void reset();

    Emit m_emit;
    const void* m_drag = nullptr;
    Mode m_mode = Mode::none;
    std::vector<std::string> m_paths;
    DropPosition m_at;
    bool m_leave_pending = false;
};

// Connects a tracker to the drag signals of `view`. Main thread.
void install_file_drop(WebKitWebView* view, FileDropTracker::Emit emit);

// The tracker installed on `view`, or null (for tests that play the toolkit's part).
FileDropTracker* installed_file_drop(WebKitWebView* view);

}  // namespace mirastel::desktop
