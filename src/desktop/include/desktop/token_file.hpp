#pragma once
// The access token kept by the host when the keyring does not take it: one file per service
// address in the data directory, never the web view's local storage (an SQLite database whose
// pages and write-ahead log keep deleted rows), so that deleting it leaves none of its bytes in a
// file.
//
//   <data dir>/tokens/<32 hex of SHA-256(service)>   mode 0600, in a folder of mode 0700
//
// A file is the JSON record {"service": ..., "token": ...}, written whole (a private temporary
// file, synced, renamed into place, the folder synced) and deleted by unlink. A file that is not
// such a record for its service is never used, and is deleted when read.
//
// The `token_file` bridge namespace: `read`, `write` and `remove`, each with `service` (the service
// address), `write` also with `token`. `read` resolves with the token or null. The file work runs
// on one worker thread of the group, in the order the calls came, so that a removal that follows
// a write always wins.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"

namespace mirastel::desktop {

// What the page may hand over: non-empty UTF-8 text without NUL, of at most this many bytes.
inline constexpr std::size_t kTokenFileServiceLimit = 2048;
inline constexpr std::size_t kTokenFileTokenLimit = 4096;

std::filesystem::path token_files_directory(const std::filesystem::path& data_dir);

// Every call blocks on the file system; the caller runs them one at a time, off the main thread.
// Several processes may use the same directory: each change is one rename or one unlink.
class TokenFileStore {
public:
    explicit TokenFileStore(std::filesystem::path data_dir) : m_data_dir(std::move(data_dir)) {}

    // The token kept for `service`, or none.
    Result<std::optional<std::string>> read(std::string_view service) const;
    Result<void> write(std::string_view service, std::string_view token) const;
    Result<void> remove(std::string_view service) const;

private:
    std::filesystem::path m_data_dir;
};

// `data_dir`: where the files live; without one, every operation is refused.
// Main thread only.
bridge::OperationGroup token_file_group(std::optional<std::filesystem::path> data_dir);

}  // namespace mirastel::desktop
