#pragma once
// The kept dashboard: the last dashboard the window showed, kept in the data directory for an
// offline start and for the desktop's search. One file per service address and account, named
// by digests so that neither the name nor the content holds the token:
//
//   <data dir>/dashboards/<32 hex of SHA-256(service)>-<account>.json   mode 0600
//   <data dir>/dashboards/current                                      the name of the file the
//                                                                      window showed last
//
// `account` is the page's SHA-256 digest of the token, 64 lower-case hex characters. A file is
// the JSON record {"format": 1, "service": ..., "fetchedAt": ms since the epoch, "document":
// {...}}; a file of another format, or one that cannot be read, is never used.
//
// Both files are read with care, whoever wrote them: only from a folder of this user that
// nobody else may write, never through a link and never blocking, and only a regular file of
// this user of a bounded size. Anything else counts as no copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace mirastel::search {

inline constexpr int kKeptDashboardFormat = 1;
// A larger file is not read: a dashboard of 50,000 bookmarks takes about 10 MB.
inline constexpr std::size_t kKeptDashboardSizeLimit = 32u << 20;

// Which file is at a name: its device, inode, change time in nanoseconds (a write, a new owner
// or mode) and size. A keep renames a new file into place, which changes the inode.
struct KeptFileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed = 0;
    std::int64_t size = 0;
    bool operator==(const KeptFileStamp&) const = default;
};

// Which version of the current copy is on disk: the pointer and the file it names.
struct KeptVersion {
    KeptFileStamp pointer;
    KeptFileStamp file;
    bool operator==(const KeptVersion&) const = default;
};

struct CurrentDashboardText {
    std::string text;
    KeptVersion version;  // of what `text` was read from
};

struct KeptDashboard {
    std::string service;
    double fetched_at = 0;
    Json document;  // an object
};

std::filesystem::path kept_dashboards_directory(const std::filesystem::path& data_dir);
std::filesystem::path current_pointer_file(const std::filesystem::path& data_dir);

// True for 64 lower-case hexadecimal characters.
bool is_account_digest(std::string_view text);

// The file name for `service` and `account` (which must be an account digest).
std::string kept_dashboard_file_name(std::string_view service, std::string_view account);

// The record in `text`, or none when it is not one of this format.
std::optional<KeptDashboard> parse_kept_dashboard(std::string_view text);

// What the search reads of a kept record's document (its categories' titles and their
// bookmarks' titles, addresses and descriptions), handed over while the text is parsed, so
// that the document is never built. Members missing or of another type read as empty texts,
// as on the page; of a member named twice the last counts, as when the record is parsed whole.
class KeptBookmarkReader {
public:
    virtual ~KeptBookmarkReader() = default;
    // A bookmark of the category being read.
    virtual void bookmark(std::string_view title, std::string_view url, std::string_view description) = 0;
    // The bookmarks of the category being read so far do not count (its list came again).
    virtual void discard_category() = 0;
    // The category being read ends; its title comes last, as it may follow its bookmarks.
    virtual void end_category(std::string_view title) = 0;
    // Everything read so far does not count (the document or its categories came again).
    virtual void restart() = 0;
};

// Parses the record in `text`, handing its bookmarks to `reader`; false when `text` is not a
// record of this format (what `reader` got then means nothing).
bool read_kept_bookmarks(std::string_view text, KeptBookmarkReader& reader);

// The name of the file the pointer names, when it is one of ours.
std::optional<std::string> current_dashboard_name(const std::filesystem::path& data_dir);

// The version of the current copy, without reading it; none when there is no copy of ours.
std::optional<KeptVersion> current_dashboard_version(const std::filesystem::path& data_dir);

// The text of the file the pointer names, unparsed, with its version; none when there is no
// copy of ours. Any thread.
std::optional<CurrentDashboardText> read_current_dashboard_text(const std::filesystem::path& data_dir);

// The file that the pointer names, read but never changed; none when there is no pointer, it
// names no file of ours, or the file cannot be read. Any thread.
std::optional<KeptDashboard> read_current_dashboard(const std::filesystem::path& data_dir);

// The window's side: writes and deletes the files. Every call blocks on the file system; the
// caller runs them one at a time, off the main thread.
class KeptDashboardStore {
public:
    explicit KeptDashboardStore(std::filesystem::path data_dir) : m_data_dir(std::move(data_dir)) {}

    // Writes the record atomically (a private temporary file, synced, renamed into place, the
    // folder synced), deletes every other kept dashboard (one copy at most is kept), and points
    // `current` at it.
    Result<void> keep(std::string_view service, std::string_view account, double fetched_at, const Json& document);
    // The same with the document as JSON text, written as it is: the caller has checked that it
    // is one object in well-formed UTF-8. A large dashboard is then held as text only.
    Result<void> keep_text(std::string_view service, std::string_view account, double fetched_at,
                           std::string_view document);

    // The record for `service` and `account`, or none. A file that cannot be read, or of
    // another format, is deleted.
    Result<std::optional<KeptDashboard>> read(std::string_view service, std::string_view account);

    Result<void> remove(std::string_view service, std::string_view account);
    // Every kept dashboard of `service` except the one of `account`.
    Result<void> remove_others(std::string_view service, std::string_view account);
    Result<void> remove_all();

private:
    // Deletes the files whose name `doomed` picks, then the pointer when its file is gone.
    template <class Pick>
    Result<void> remove_where(Pick doomed);

    std::filesystem::path m_data_dir;
};

}  // namespace mirastel::search
