#pragma once
// Small files kept whole across crashes and power loss: written to a private temporary file,
// synced, renamed into place and the folder synced; removed by unlink with the folder synced.
// Every call blocks on the file system.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace mirastel {

// Replaces `dir`/`name` with `text` in one step: readers see the old file or the new one, and
// after a crash one of them is there whole. The file has mode 0600 whatever the umask.
Result<void> replace_file_durably(const std::filesystem::path& dir, const std::string& name, std::string_view text);

// Deletes `dir`/`name`; a file that is not there is no failure.
Result<void> remove_file_durably(const std::filesystem::path& dir, const std::string& name);

// Makes renames and removals in `dir` durable.
Result<void> sync_directory(const std::filesystem::path& dir);

// Creates `dir` (not its parents) with mode 0700 unless it exists.
Result<void> prepare_private_directory(const std::filesystem::path& dir);

}  // namespace mirastel
