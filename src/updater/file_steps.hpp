#pragma once
// The file steps that installing an update and putting the previous version back share: a
// private directory next to the program, writing a whole buffer, making a rename durable, and
// the updater's diagnostic lines.

#include <cstddef>
#include <expected>
#include <filesystem>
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

}  // namespace mirastel::updater
