#pragma once
// The desktop-search service: answers GNOME Shell (org.gnome.Shell.SearchProvider2) and KRunner
// (org.kde.krunner1) on the session bus from the kept dashboard that the window showed last.
// It reads the file again whenever it has changed, keeps nothing else, never uses the network,
// and never writes out or keeps the search words. Started by the bus on the first call; it ends
// once no call has come for a while.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "launch/launcher.hpp"

namespace mirastel::search {

inline constexpr const char* kSearchBusName = "com.mirastel.desktop.SearchProvider";
inline constexpr const char* kGnomeObjectPath = "/com/mirastel/desktop/SearchProvider";
inline constexpr const char* kKRunnerObjectPath = "/com/mirastel/desktop/KRunner";
// The KRunner action that opens the program with the search filled in.
inline constexpr const char* kOpenInProgramAction = "open-in-mirastel";
// At most this many results for GNOME Shell, and for KRunner.
inline constexpr std::size_t kGnomeResultLimit = 10;
inline constexpr std::size_t kKRunnerResultLimit = 20;

struct SearchServiceOptions {
    // The data directory that holds the kept dashboard; none: nothing is ever found.
    std::optional<std::filesystem::path> data_dir;
    // The program LaunchSearch and the KRunner action start, with "--search TEXT".
    std::filesystem::path program;
    // How the bookmarks' addresses reach the browser (the window's link opener rules).
    launch::LaunchSettings launch;
    std::chrono::seconds idle_exit{60};
};

// Owns the bus name, answers calls on the thread that runs the default main context, and
// returns once the name is lost or the service has been idle for `idle_exit`. The exit status:
// 0, or 1 when the bus could not be reached.
int run_search_service(SearchServiceOptions options);

}  // namespace mirastel::search
