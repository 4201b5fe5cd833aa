#pragma once
// The file operations of the release tool, behind a small interface, so that tests can make any
// of them fail and see what a run does then.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mirastel::release {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Writes a new file (mode 0644, whatever the umask) and flushes it to disk.
    virtual Result<void> write_file(const std::filesystem::path& path, std::string_view contents) = 0;
    virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;
    // Makes a folder (mode 0755, whatever the umask); fails when it exists.
    virtual Result<void> make_dir(const std::filesystem::path& path) = 0;
    // A second name for a file, or a copy where the file system has no links.
    virtual Result<void> link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Renames `from` to `to`, which must not exist.
    virtual Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Swaps two names at once: each reader sees the one or the other, never neither.
    virtual Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
    virtual Result<void> remove_file(const std::filesystem::path& path) = 0;
    virtual Result<void> remove_empty_dir(const std::filesystem::path& path) = 0;
    virtual Result<void> remove_tree(const std::filesystem::path& path) = 0;
    // Flushes a file, or a folder's entries, to disk.
    virtual Result<void> sync(const std::filesystem::path& path) = 0;
    // The identity of what the name points at (no link followed); none when it does not exist.
    virtual std::optional<std::uint64_t> identity(const std::filesystem::path& path) = 0;
    virtual bool is_dir(const std::filesystem::path& path) = 0;
    virtual std::vector<std::string> list_dir(const std::filesystem::path& path) = 0;
};

// The machine's file system.
FileSystem& real_file_system();

}  // namespace mirastel::release
