#pragma once
// The file steps that the updater's parts share: a private directory next to the program,
// writing a whole buffer, making a rename durable, the small files of the update state
// directory, and the updater's diagnostic lines.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "support/error.hpp"

namespace mirastel::updater {

// One diagnostic line on standard error, marked as the updater's.
void log_line(const std::string& text);

// Makes a fresh private directory (mode 0700, a random name) in `location`; a name that is taken
// is retried. On failure gives the errno value of the last attempt.
std::expected<std::filesystem::path, int> make_private_directory(const std::filesystem::path& location);

// Removes the private directory with everything in it when it goes out of scope.
class PrivateDirectory {
public:
    explicit PrivateDirectory(std::filesystem::path path) : m_path(std::move(path)) {}
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Writes all `size` bytes to `fd`, retrying interrupted and partial writes.
Result<void> write_all(int fd, const unsigned char* data, std::size_t size);

// Makes renames and removals in `dir` durable. A failure is logged and changes nothing that is
// already done.
void sync_directory(const std::filesystem::path& dir);

// Makes the update state directory, private to this user (mode 0700).
Result<void> make_state_directory(const std::filesystem::path& state_dir);

// At most `limit` + 1 bytes of a small file, never through a link, so that a caller sees a file
// longer than it allows; none when it cannot be opened or read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

// Writes `bytes` to a new file beside `path` (mode 0600, flushed to disk), under a name of this
// process and thread's own, and gives that name: the caller renames or links it into place.
Result<std::filesystem::path> write_part(const std::filesystem::path& path, std::span<const unsigned char> bytes);

// Replaces `path` with `bytes` whole: a reader sees the old file or the new one, never part of
// either. The rename is made durable.
Result<void> replace_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);

}  // namespace mirastel::updater
