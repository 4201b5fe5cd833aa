#pragma once
// The desktop-search service: answers GNOME Shell (org.gnome.Shell.SearchProvider2) and KRunner
// (org.kde.krunner1) on the session bus from the kept dashboard that the window showed last.
// It reads the file again whenever it has changed, keeps nothing else, never uses the network,
// and never writes out what was searched. Started by the bus on the first call; it ends once no
// call has come for a while.
//
// Any program of the session may call it, so every call is bounded: at most kSearchWordLimit
// words of at most kSearchWordBytes bytes are looked at, at most kMetasLimit ids answered, and
// every text of an answer is cut to kAnswerTextLimit characters. Calls are read with libdbus,
// which hands over the message's bytes as they came: a million ids or four million words cost
// the size of the message, not an object for each.

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "launch/launcher.hpp"
#include "search/bookmark_index.hpp"
#include "support/raii.hpp"

namespace mirastel::search {

inline constexpr const char* kSearchBusName = "com.mirastel.desktop.SearchProvider";
inline constexpr const char* kGnomeObjectPath = "/com/mirastel/desktop/SearchProvider";
inline constexpr const char* kKRunnerObjectPath = "/com/mirastel/desktop/KRunner";
inline constexpr const char* kGnomeInterface = "org.gnome.Shell.SearchProvider2";
inline constexpr const char* kKRunnerInterface = "org.kde.krunner1";
// The KRunner action that opens the program with the search filled in.
inline constexpr const char* kOpenInProgramAction = "open-in-mirastel";
// At most this many results for GNOME Shell, and for KRunner.
inline constexpr std::size_t kGnomeResultLimit = 10;
inline constexpr std::size_t kKRunnerResultLimit = 20;
// At most this many ids of one GetResultMetas call are answered; the shell asks for what it shows.
inline constexpr std::size_t kMetasLimit = 100;
// Names and descriptions in answers are cut to this many characters.
inline constexpr std::size_t kAnswerTextLimit = 200;
// The search text handed to the program, in bytes.
inline constexpr std::size_t kLaunchTextBytes = 1024;
// KRunner's recent queries kept for its "Open in Mirastel" action, which a match names by number.
inline constexpr std::size_t kKeptQueries = 8;

using MessagePtr = Handle<DBusMessage, dbus_message_unref>;

struct SearchServiceOptions {
    // The data directory that holds the kept dashboard; none: nothing is ever found.
    std::optional<std::filesystem::path> data_dir;
    // The program LaunchSearch and the KRunner action start, with "--search=TEXT".
    std::filesystem::path program;
    // How the bookmarks' addresses reach the browser (the window's link opener rules).
    launch::LaunchSettings launch;
    std::chrono::seconds idle_exit{60};
};

// What answering a call asks of the service besides the reply.
struct OpenAddress {
    std::string url;  // within the link opener's scope
};
struct StartProgram {
    std::string text;  // the search
};
using Errand = std::variant<std::monostate, OpenAddress, StartProgram>;

struct Answer {
    // The reply to send now; none when the errand's outcome is the reply.
    MessagePtr reply;
    Errand errand;
};

// The service's answers, without the bus: one method call in, its reply and errand out. Reads
// the kept dashboard again when it has changed. One thread.
class SearchAnswers {
public:
    explicit SearchAnswers(SearchServiceOptions options) : m_options(std::move(options)) {}

    Answer answer(DBusMessage* call);

    // The index of the kept dashboard as it is on disk now.
    const BookmarkIndex& index();

    const SearchServiceOptions& options() const { return m_options; }

private:
    MessagePtr result_set(DBusMessage* call, DBusMessageIter* terms);
    MessagePtr result_metas(DBusMessage* call, DBusMessageIter* ids);
    MessagePtr krunner_matches(DBusMessage* call, std::string_view query);
    Answer open_bookmark(DBusMessage* call, std::string_view id);

    SearchServiceOptions m_options;
    BookmarkIndex m_index;
    std::optional<std::optional<KeptVersion>> m_loaded;  // of m_index; unset before the first read
    // KRunner's latest queries, cut, each with its number.
    std::deque<std::pair<std::uint64_t, std::string>> m_queries;
    std::uint64_t m_query_count = 0;
};

// Owns the bus name, answers calls, and returns once the name is lost, the bus is gone or the
// service has been idle for `idle_exit`. The exit status: 0, or 1 when the bus could not be
// reached.
int run_search_service(SearchServiceOptions options);

}  // namespace mirastel::search
