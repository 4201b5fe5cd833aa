#include "support/data_directory.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace mirastel {
namespace {

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_directory(const std::string& identifier) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / identifier;
    if (auto home = home_directory()) return *home / ".local/share" / identifier;
    return std::nullopt;
}

Result<void> prepare_data_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // Parents are ordinary shared folders (~/.local/share); only the leaf is private.
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return fail_os(ec.value());
    }
    if (mkdir(dir.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return fail_os(errno);
    // Something else made it meanwhile, or the name is taken by a file: only a directory will do.
    if (!std::filesystem::is_directory(dir, ec)) return fail_os(ENOTDIR);
    return {};
}

}  // namespace mirastel
