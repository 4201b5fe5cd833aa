#include "search/kept_dashboard.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/durable_file.hpp"
#include "support/raii.hpp"

namespace mirastel::search {
namespace {

constexpr std::size_t kServiceDigestLength = 32;
constexpr std::size_t kAccountDigestLength = 64;
constexpr std::string_view kSuffix = ".json";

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

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail_os(errno);
}

std::optional<std::string> pointed_name(const std::filesystem::path& data_dir) {
    auto text = read_text(current_pointer_file(data_dir));
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (!is_kept_file_name(*text)) return std::nullopt;
    return text;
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
    Json record = Json::parse(text, nullptr, false);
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

std::optional<KeptDashboard> read_current_dashboard(const std::filesystem::path& data_dir) {
    const auto name = pointed_name(data_dir);
    if (!name) return std::nullopt;
    const auto text = read_text(kept_dashboards_directory(data_dir) / *name);
    if (!text) return std::nullopt;
    return parse_kept_dashboard(*text);
}

Result<void> KeptDashboardStore::keep(std::string_view service, std::string_view account, double fetched_at,
                                      const Json& document) {
    if (!is_account_digest(account)) return fail("The account must be a SHA-256 digest in hexadecimal");
    const auto dir = kept_dashboards_directory(m_data_dir);
    if (auto made = prepare_private_directory(dir); !made) return made;
    const std::string name = kept_dashboard_file_name(service, account);
    Json record = Json::object();
    record["format"] = kKeptDashboardFormat;
    record["service"] = std::string(service);
    record["fetchedAt"] = fetched_at;
    record["document"] = document;
    if (auto written = replace_file_durably(dir, name, record.dump(-1, ' ', false, Json::error_handler_t::replace));
        !written)
        return written;
    if (auto pointed = replace_file_durably(dir, "current", name + "\n"); !pointed) return pointed;
    return remove_where([&](std::string_view other) { return other != name; });
}

Result<std::optional<KeptDashboard>> KeptDashboardStore::read(std::string_view service, std::string_view account) {
    if (!is_account_digest(account)) return fail("The account must be a SHA-256 digest in hexadecimal");
    const auto path = kept_dashboards_directory(m_data_dir) / kept_dashboard_file_name(service, account);
    const auto text = read_text(path);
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
