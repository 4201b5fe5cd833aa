#pragma once
// Installation of a verified update package in place of the installed program.
//
// The path of the program holds the complete old program or the complete new one at every
// instant: the new file is written, given its permission bits and flushed inside a private
// directory on the same file system, and then renamed onto the path in one step. A crash at
// any point leaves a program that runs.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "updater/probation.hpp"

namespace mirastel::updater {

// Points of an installation that a watcher is told about, in this order.
enum class InstallStep {
    directory_made,  // the private temporary directory exists and has mode 0700
    backup_kept,     // the old program is also reachable as the backup copy
    partly_written,  // part of the new program is in the private directory
    written,         // the new program is complete, has its bits and is flushed to disk
    replaced,        // the new program is at the path
};

struct InstallRequest {
    std::filesystem::path file_to_replace;   // APPIMAGE when set, else the program's own path
    std::optional<std::string> bundle_type;  // "deb", "rpm", "appimage", ... or none
    // Told of each step with the private directory in use. Tests use it to see which
    // temporary location was taken and to stop the process in the middle; unset otherwise.
    std::function<void(InstallStep, const std::filesystem::path&)> on_step;
    // Where the replaced program is kept until the new version has proven itself at its first
    // start, and the two versions of the switch. Nothing is kept when unset.
    std::optional<std::filesystem::path> state_dir = std::nullopt;
    std::string from_version = {};
    std::string to_version = {};
    // The program file this process was started from. When the path names another file now (an
    // update installed from another window, a copy put there by hand), nothing is installed.
    std::optional<FileIdentity> started_from = std::nullopt;
};

// Replaces `request.file_to_replace` with the program in `package` (a bare ELF AppImage or a
// gzip-compressed tar holding one). Runs on a worker thread; blocks while it writes.
Result<void> install_update(std::span<const unsigned char> package, const InstallRequest& request);

// The places where the private temporary directory is tried, in order: TMPDIR or /tmp, the
// user's cache directory when known, the directory of `file_to_replace`. Reads the environment.
std::vector<std::filesystem::path> temporary_locations(const std::filesystem::path& file_to_replace);

// The text for an installation over a program that another window has replaced meanwhile.
inline constexpr const char* kUpdatedElsewhere =
    "Mirastel was updated from another window. Close this window and start Mirastel again.";

// The prefix of the private temporary directory's name; six random letters and digits follow.
inline constexpr const char* kTempDirPrefix = "mirastel_current_app";
// The name of the backup copy of the old program inside the private directory.
inline constexpr const char* kBackupName = "current_app.AppImage";

}  // namespace mirastel::updater
