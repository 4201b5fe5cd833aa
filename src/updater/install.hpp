#pragma once
// Installation of a verified update package in place of the installed program.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "support/error.hpp"

namespace mirastel::updater {

struct InstallRequest {
    std::filesystem::path file_to_replace;  // APPIMAGE when set, else the program's own path
    std::optional<std::string> bundle_type;  // "deb", "rpm", "appimage", ... or none
};

// Replaces `request.file_to_replace` with the program in `package` (a bare ELF AppImage or a
// gzip-compressed tar holding one). Runs on a worker thread; blocks while it writes.
Result<void> install_update(std::span<const unsigned char> package, const InstallRequest& request);

}  // namespace mirastel::updater
