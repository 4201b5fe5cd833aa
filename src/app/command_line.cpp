#include "app/command_line.hpp"

#include <glib.h>

#include <string>

#include "desktop/window_bus.hpp"
#include "support/raii.hpp"

namespace mirastel::app {
namespace {

constexpr std::string_view help_text = R"(Usage: mirastel [--search TEXT | --version | --help]

Mirastel shows your Mirastel dashboard, your bookmarks grouped in categories, in a window of
its own and opens a bookmark in your web browser. It keeps itself up to date with signed
releases when it runs as an AppImage.

Options:
  --search TEXT  open with TEXT in the search box of the dashboard, and the cursor there
                 (the desktop's search starts the program so); when a window of the same
                 data directory is open, TEXT goes to that window, which comes forward
                 (--search=TEXT too; TEXT is taken as text even when it starts with "-")
  --version      print the version and exit
  --help         print this help and exit
Other arguments are ignored, and kept when the program restarts itself after an update.

Environment:
  XDG_DATA_HOME           base of the data directory (default: $HOME/.local/share)
  HOME                    the home directory
  XDG_CACHE_HOME, TMPDIR  where an update is prepared before it replaces the program
  APPIMAGE, APPDIR        set by the AppImage runtime: the file to update in place
  https_proxy, http_proxy, HTTPS_PROXY, HTTP_PROXY, no_proxy
                          proxy for update checks and downloads
  SSL_CERT_FILE, SSL_CERT_DIR
                          certificate authorities for update checks and downloads
  MIRASTEL_LOG=debug      write the page's console messages and the updater's steps to
                          standard error (never the access token)
  MIRASTEL_UPDATE_PROBATION_SECONDS, MIRASTEL_UPDATE_SETTLE_SECONDS
                          after an update, the new version must show its window and page
                          within the first (default 60) and keep running for the second
                          (default 3) seconds after that, or the previous version is put back
  GDK_GL, WEBKIT_DISABLE_DMABUF_RENDERER
                          the page is drawn by the CPU: unless set, the program sets them to
                          "disable" and "1" for itself and its web engine; programs it
                          starts (your web browser) do not inherit them

Data:
  $XDG_DATA_HOME/com.mirastel.desktop/ holds the signed-in settings and the web view's
  data; window-state.json there keeps the window's size between runs. Its update/ folder
  keeps the previous version until an update has proven itself at its first start, and the
  version of an update that was rolled back, which is then not offered again.
)";

}  // namespace

std::string bounded_search_text(std::string_view text) {
    // Cut at a character's start, so that the cut leaves no half of one for the repair below.
    if (text.size() > desktop::kSearchTextLimit) {
        std::size_t end = desktop::kSearchTextLimit;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end);
    }
    GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

std::optional<std::string> start_search_text(std::span<char* const> arguments) {
    std::optional<std::string> text;
    for (std::size_t i = 1; i < arguments.size() && arguments[i] != nullptr; ++i) {
        const std::string_view argument = arguments[i];
        // The value is text whatever it looks like: the desktop's search hands over what was typed.
        if (argument == "--search" && i + 1 < arguments.size() && arguments[i + 1] != nullptr) {
            text = bounded_search_text(arguments[++i]);
        } else if (argument.starts_with("--search=")) {
            text = bounded_search_text(argument.substr(9));
        }
    }
    return text;
}

std::optional<int> answer_informational_option(std::span<char* const> arguments, std::string_view version,
                                               std::ostream& out) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == nullptr) break;
        const std::string_view argument = arguments[i];
        if (argument == "--search") {
            ++i;  // its value, not an option
            continue;
        }
        if (argument == "--version") {
            out << "Mirastel " << version << '\n';
            return out.flush() ? 0 : 1;
        }
        if (argument == "--help") {
            out << help_text;
            return out.flush() ? 0 : 1;
        }
    }
    return std::nullopt;
}

}  // namespace mirastel::app
