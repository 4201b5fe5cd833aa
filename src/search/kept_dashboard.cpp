#include "search/kept_dashboard.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "support/durable_file.hpp"
#include "support/raii.hpp"

namespace mirastel::search {
namespace {

constexpr std::size_t kServiceDigestLength = 32;
constexpr std::size_t kAccountDigestLength = 64;
constexpr std::string_view kSuffix = ".json";
// The pointer holds one file name and a line end.
constexpr std::size_t kPointerSizeLimit = 256;

KeptFileStamp stamp_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
            static_cast<std::int64_t>(info.st_size)};
}

bool is_lower_hex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string service_digest(std::string_view service) {
    GCharPtr hex(g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(service.data()),
                                             service.size()));
    return std::string(hex.get(), kServiceDigestLength);
}

// "<service digest>-<account>.json", the only names this module reads or deletes.
bool is_kept_file_name(std::string_view name) {
    if (name.size() != kServiceDigestLength + 1 + kAccountDigestLength + kSuffix.size()) return false;
    if (!name.ends_with(kSuffix) || name[kServiceDigestLength] != '-') return false;
    return is_lower_hex(name.substr(0, kServiceDigestLength)) &&
           is_account_digest(name.substr(kServiceDigestLength + 1, kAccountDigestLength));
}

// The kept dashboards' folder, opened for reading its files: only a folder of this user that
// nobody else can write (another user could otherwise swap the files the search service reads).
UniqueFd open_kept_folder(const std::filesystem::path& data_dir) {
    UniqueFd dir(::open(kept_dashboards_directory(data_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!dir || ::fstat(dir.get(), &info) != 0) return {};
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
    return dir;
}

// A file of that folder, read with care: never through a link, never blocking (a FIFO or a
// device opens at once and is then refused), only a regular file of this user of at most
// `limit` bytes. Anything else reads as none.
std::optional<std::string> read_kept_file(int dir, const std::string& name, std::size_t limit,
                                          KeptFileStamp* stamp = nullptr) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_size < 0 ||
        static_cast<std::uintmax_t>(info.st_size) > limit)
        return std::nullopt;
    if (stamp) *stamp = stamp_of(info);
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
    // A file that grew while it was read is being replaced in place, which no writer of ours
    // does: it is not a copy.
    char more = 0;
    if (::read(fd.get(), &more, 1) != 0) return std::nullopt;
    return text;
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail_os(errno);
}

// The name the pointer in `dir` names, when it is one of ours.
std::optional<std::string> pointed_name(int dir, KeptFileStamp* stamp = nullptr) {
    auto text = read_kept_file(dir, "current", kPointerSizeLimit, stamp);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (!is_kept_file_name(*text)) return std::nullopt;
    return text;
}

std::optional<std::string> pointed_name(const std::filesystem::path& data_dir) {
    const auto dir = open_kept_folder(data_dir);
    if (!dir) return std::nullopt;
    return pointed_name(dir.get());
}

}  // namespace

std::filesystem::path kept_dashboards_directory(const std::filesystem::path& data_dir) {
    return data_dir / "dashboards";
}

std::filesystem::path current_pointer_file(const std::filesystem::path& data_dir) {
    return kept_dashboards_directory(data_dir) / "current";
}

bool is_account_digest(std::string_view text) {
    return text.size() == kAccountDigestLength && is_lower_hex(text);
}

std::string kept_dashboard_file_name(std::string_view service, std::string_view account) {
    return service_digest(service) + "-" + std::string(account) + std::string(kSuffix);
}

std::optional<KeptDashboard> parse_kept_dashboard(std::string_view text) {
    Json record = parse_json(text);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    const auto format = record.find("format");
    const auto service = record.find("service");
    const auto fetched_at = record.find("fetchedAt");
    const auto document = record.find("document");
    if (format == record.end() || !format->is_number_integer() || *format != kKeptDashboardFormat) return std::nullopt;
    if (service == record.end() || !service->is_string()) return std::nullopt;
    if (fetched_at == record.end() || !fetched_at->is_number() || !std::isfinite(fetched_at->get<double>()))
        return std::nullopt;
    if (document == record.end() || !document->is_object()) return std::nullopt;
    return KeptDashboard{service->get<std::string>(), fetched_at->get<double>(), std::move(*document)};
}

std::optional<std::string> current_dashboard_name(const std::filesystem::path& data_dir) {
    return pointed_name(data_dir);
}

std::optional<KeptVersion> current_dashboard_version(const std::filesystem::path& data_dir) {
    const auto dir = open_kept_folder(data_dir);
    if (!dir) return std::nullopt;
    KeptVersion version;
    const auto name = pointed_name(dir.get(), &version.pointer);
    if (!name) return std::nullopt;
    UniqueFd fd(::openat(dir.get(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) return std::nullopt;
    version.file = stamp_of(info);
    return version;
}

std::optional<CurrentDashboardText> read_current_dashboard_text(const std::filesystem::path& data_dir) {
    const auto dir = open_kept_folder(data_dir);
    if (!dir) return std::nullopt;
    CurrentDashboardText current;
    const auto name = pointed_name(dir.get(), &current.version.pointer);
    if (!name) return std::nullopt;
    auto text = read_kept_file(dir.get(), *name, kKeptDashboardSizeLimit, &current.version.file);
    if (!text) return std::nullopt;
    current.text = std::move(*text);
    return current;
}

std::optional<KeptDashboard> read_current_dashboard(const std::filesystem::path& data_dir) {
    const auto current = read_current_dashboard_text(data_dir);
    if (!current) return std::nullopt;
    return parse_kept_dashboard(current->text);
}

Result<void> KeptDashboardStore::keep(std::string_view service, std::string_view account, double fetched_at,
                                      const Json& document) {
    return keep_text(service, account, fetched_at, document.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<void> KeptDashboardStore::keep_text(std::string_view service, std::string_view account, double fetched_at,
                                           std::string_view document) {
    if (!is_account_digest(account)) return fail("The account must be a SHA-256 digest in hexadecimal");
    const auto dir = kept_dashboards_directory(m_data_dir);
    if (auto made = prepare_private_directory(dir); !made) return made;
    const std::string name = kept_dashboard_file_name(service, account);
    // The members in the order a dump of the record gives them, the document spliced in as text.
    const auto dumped = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    const std::string before = "{\"format\":" + dumped(kKeptDashboardFormat) +
                               ",\"service\":" + dumped(std::string(service)) + ",\"fetchedAt\":" + dumped(fetched_at) +
                               ",\"document\":";
    std::string record;
    record.reserve(before.size() + document.size() + 1);
    record.append(before).append(document).append("}");
    if (auto written = replace_file_durably(dir, name, record); !written) return written;
    record = std::string();
    if (auto pointed = replace_file_durably(dir, "current", name + "\n"); !pointed) return pointed;
    return remove_where([&](std::string_view other) { return other != name; });
}

Result<std::optional<KeptDashboard>> KeptDashboardStore::read(std::string_view service, std::string_view account) {
    if (!is_account_digest(account)) return fail("The account must be a SHA-256 digest in hexadecimal");
    const auto dir = open_kept_folder(m_data_dir);
    const auto text =
        dir ? read_kept_file(dir.get(), kept_dashboard_file_name(service, account), kKeptDashboardSizeLimit)
            : std::nullopt;
    if (!text) return std::optional<KeptDashboard>();
    auto record = parse_kept_dashboard(*text);
    // A copy that names another service is not this one's, whatever its name says.
    if (!record || record->service != service) {
        if (auto removed = remove(service, account); !removed) return std::unexpected(removed.error());
        return std::optional<KeptDashboard>();
    }
    return record;
}

Result<void> KeptDashboardStore::remove(std::string_view service, std::string_view account) {
    if (!is_account_digest(account)) return fail("The account must be a SHA-256 digest in hexadecimal");
    const std::string name = kept_dashboard_file_name(service, account);
    return remove_where([&](std::string_view other) { return other == name; });
}

Result<void> KeptDashboardStore::remove_others(std::string_view service, std::string_view account) {
    if (!is_account_digest(account)) return fail("The account must be a SHA-256 digest in hexadecimal");
    const std::string keep = kept_dashboard_file_name(service, account);
    const std::string prefix = service_digest(service) + "-";
    return remove_where([&](std::string_view other) { return other.starts_with(prefix) && other != keep; });
}

Result<void> KeptDashboardStore::remove_all() {
    return remove_where([](std::string_view) { return true; });
}

template <class Pick>
Result<void> KeptDashboardStore::remove_where(Pick doomed) {
    const auto dir = kept_dashboards_directory(m_data_dir);
    std::error_code ec;
    std::vector<std::filesystem::path> victims;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (is_kept_file_name(name) && doomed(name)) victims.push_back(entry.path());
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return fail_os(ec.value());
    for (const auto& victim : victims) {
        if (auto removed = remove_file(victim); !removed) return removed;
    }
    // The pointer goes with the file it names, so that the search service finds nothing.
    if (const auto name = pointed_name(m_data_dir); !name || !std::filesystem::exists(dir / *name, ec)) {
        if (auto removed = remove_file(current_pointer_file(m_data_dir)); !removed) return removed;
    }
    if (victims.empty()) return {};
    return sync_directory(dir);
}

}  // namespace mirastel::search

namespace mirastel::search {
namespace {

// Follows the parse of a record through its members: the record, its document, the list of
// categories, a category, its list of bookmarks and a bookmark. Every other value is skipped.
class RecordReader final : public nlohmann::json_sax<Json> {
public:
    explicit RecordReader(KeptBookmarkReader& reader) : m_reader(reader) {}

    bool valid() const { return m_format_ok && m_service_ok && m_fetched_at_ok && m_document_ok; }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t value) override { return number(static_cast<double>(value), true); }
    bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value), true); }
    bool number_float(number_float_t value, const string_t&) override { return number(value, false); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override {
        if (m_open.empty()) return false;  // the record itself must be an object
        if (m_skipping == 0) {
            const auto where = m_open.back();
            if (where == Where::record && m_key == "service")
                m_service_ok = true;
            else if (where == Where::category && m_key == "title")
                m_category_title = std::move(value);
            else if (where == Where::bookmark && m_key == "title")
                m_title = std::move(value);
            else if (where == Where::bookmark && m_key == "url")
                m_url = std::move(value);
            else if (where == Where::bookmark && m_key == "description")
                m_description = std::move(value);
        }
        return scalar();
    }

    bool start_object(std::size_t) override {
        if (m_skipping > 0) return skip();
        if (m_open.empty()) return open(Where::record);
        const auto where = m_open.back();
        if (where == Where::record && m_key == "document") {
            m_document_ok = true;
            return open(Where::document);
        }
        if (where == Where::categories) {
            m_category_title.clear();
            return open(Where::category);
        }
        if (where == Where::bookmarks) {
            m_title.clear();
            m_url.clear();
            m_description.clear();
            return open(Where::bookmark);
        }
        return skip();
    }

    bool end_object() override {
        if (m_skipping > 0) return unskip();
        const auto where = m_open.back();
        m_open.pop_back();
        if (where == Where::category) m_reader.end_category(m_category_title);
        if (where == Where::bookmark) m_reader.bookmark(m_title, m_url, m_description);
        return true;
    }

    bool start_array(std::size_t) override {
        if (m_skipping > 0 || m_open.empty()) return skip();
        const auto where = m_open.back();
        if (where == Where::document && m_key == "categories") return open(Where::categories);
        if (where == Where::category && m_key == "bookmarks") return open(Where::bookmarks);
        return skip();
    }

    bool end_array() override {
        if (m_skipping > 0) return unskip();
        m_open.pop_back();
        return true;
    }

    bool key(string_t& name) override {
        if (m_skipping > 0) return true;
        m_key = std::move(name);
        const auto where = m_open.back();
        // A member named again replaces the earlier one, whatever its type.
        if (where == Where::record) {
            if (m_key == "format") m_format_ok = false;
            if (m_key == "service") m_service_ok = false;
            if (m_key == "fetchedAt") m_fetched_at_ok = false;
            if (m_key == "document") {
                m_document_ok = false;
                m_reader.restart();
            }
        }
        if (where == Where::document && m_key == "categories") m_reader.restart();
        if (where == Where::category && m_key == "bookmarks") m_reader.discard_category();
        if (where == Where::category && m_key == "title") m_category_title.clear();
        if (where == Where::bookmark && m_key == "title") m_title.clear();
        if (where == Where::bookmark && m_key == "url") m_url.clear();
        if (where == Where::bookmark && m_key == "description") m_description.clear();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Where : std::uint8_t { record, document, categories, category, bookmarks, bookmark };

    bool open(Where where) {
        m_open.push_back(where);
        return true;
    }
    // Containers of no interest are counted, not followed.
    bool skip() {
        if (m_open.empty()) return false;  // the record itself must be an object
        ++m_skipping;
        return true;
    }
    bool unskip() {
        --m_skipping;
        return true;
    }
    // A value alone, outside the record's object, is no record.
    bool scalar() { return !m_open.empty(); }
    bool number(double value, bool integer) {
        if (m_open.empty()) return false;
        if (m_skipping == 0 && m_open.back() == Where::record) {
            if (m_key == "format") m_format_ok = integer && value == kKeptDashboardFormat;
            if (m_key == "fetchedAt") m_fetched_at_ok = std::isfinite(value);
        }
        return scalar();
    }

    KeptBookmarkReader& m_reader;
    std::vector<Where> m_open;
    std::size_t m_skipping = 0;
    std::string m_key;
    std::string m_category_title, m_title, m_url, m_description;
    bool m_format_ok = false, m_service_ok = false, m_fetched_at_ok = false, m_document_ok = false;
};

}  // namespace

bool read_kept_bookmarks(std::string_view text, KeptBookmarkReader& reader) {
    RecordReader record(reader);
    reader.restart();
    return Json::sax_parse(text, &record) && record.valid();
}

}  // namespace mirastel::search
