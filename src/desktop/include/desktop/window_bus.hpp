#pragma once
// The window's interface on the session bus, by which a later start (mirastel --search TEXT)
// hands its search text to the window that is open instead of opening a second one.
//
//   name       com.mirastel.desktop.Window.d<32 hex of SHA-256(data directory)>, owned by the first
//              window of that data directory; later windows neither take it nor queue for it
//   object     /com/mirastel/desktop/Window
//   interface  com.mirastel.desktop.Window
//     Search(s text, s startup_id)   fills the search box with `text` and raises the window;
//                                    `startup_id` is the caller's startup notification id or
//                                    activation token (empty without one)
//
// The bus is the user's, but whoever calls is checked all the same: only a caller of this user,
// a text of at most kSearchTextLimit bytes and a startup id of at most kStartupIdLimit
// characters are taken; anything else gets an error and changes nothing.

#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirastel::desktop {

// The longest search text taken, in bytes, from the command line and from another start alike.
inline constexpr std::size_t kSearchTextLimit = 4096;
inline constexpr std::size_t kStartupIdLimit = 256;

inline constexpr const char* kWindowObjectPath = "/com/mirastel/desktop/Window";
inline constexpr const char* kWindowInterface = "com.mirastel.desktop.Window";

// The well-known name of the window that keeps its data in `data_dir`.
std::string window_bus_name(const std::filesystem::path& data_dir);

struct SearchRequest {
    std::string text;
    std::string startup_id;
};

// Offers the interface while it lives: it asks for the name and, when this is the first window,
// answers `Search` by calling `on_search` (on the main thread). Without a session bus it does
// nothing. Main thread only.
class WindowBus {
public:
    WindowBus(const std::filesystem::path& data_dir, std::function<void(SearchRequest)> on_search);
    ~WindowBus();
    WindowBus(const WindowBus&) = delete;
    WindowBus& operator=(const WindowBus&) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Hands `text` to the window of `data_dir` that owns the name; true when that window took it.
// False without a session bus, without such a window, when its owner is another user or when
// it did not answer within `timeout`: then the caller opens a window of its own. Blocks.
bool hand_search_to_open_window(const std::filesystem::path& data_dir, std::string_view text,
                                std::string_view startup_id, std::chrono::milliseconds timeout);

// Raises `window` for a request: with the caller's startup id when there is one (its timestamp,
// or its activation token), so that the window manager lets the window come forward.
void present_for_request(GtkWindow* window, const SearchRequest& request);

}  // namespace mirastel::desktop
