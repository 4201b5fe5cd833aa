// The desktop-search service: started by the session bus when GNOME Shell or KRunner first asks
// for Mirastel's bookmarks (packaging/com.mirastel.desktop.SearchProvider.service.in).
//
// Environment: XDG_DATA_HOME and HOME locate the data directory as the program does;
// MIRASTEL_SEARCH_PROGRAM names the program that LaunchSearch starts (default: mirastel beside
// this executable, as in the build tree, or in the bin folder of the installation, whose
// libexec/mirastel/ holds this one);
// MIRASTEL_SEARCH_IDLE_SECONDS replaces the 60 seconds after which the service ends when nobody asks.

#include <glib.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "search/search_service.hpp"
#include "support/data_directory.hpp"

namespace {

std::filesystem::path program_beside_this_one() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "mirastel";
    const auto installation = self.parent_path().parent_path().parent_path();
    for (const auto& candidate : {self.parent_path() / "mirastel", installation / "bin/mirastel"}) {
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return "mirastel";
}

}  // namespace

int main() {
    using namespace mirastel;
    search::SearchServiceOptions options;
    options.data_dir = data_directory("com.mirastel.desktop");
    const char* program = std::getenv("MIRASTEL_SEARCH_PROGRAM");
    options.program = program && *program ? std::filesystem::path(program) : program_beside_this_one();
    if (const char* idle = std::getenv("MIRASTEL_SEARCH_IDLE_SECONDS")) {
        int seconds = 0;
        const auto [end, error] = std::from_chars(idle, idle + std::strlen(idle), seconds);
        if (error == std::errc() && *end == '\0' && seconds > 0) options.idle_exit = std::chrono::seconds(seconds);
    }
    return search::run_search_service(std::move(options));
}
