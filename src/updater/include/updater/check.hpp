#pragma once
// The update check: forming the manifest address, asking the endpoints in order, reading the
// manifest, comparing versions and choosing the package for this installation.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"
#include "updater/http_client.hpp"
#include "updater/settings.hpp"

namespace mirastel::updater {

struct CheckOptions {
    std::vector<Header> headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;  // normalised absolute address
    std::optional<std::string> target;
};

// Reads the page's options record: `headers` as [name, value] pairs, `timeout` in milliseconds,
// `proxy` as an absolute address, `target` as text.
Result<CheckOptions> read_check_options(const bridge::Json& args);

// Checks a list of [name, value] pairs ("invalid HTTP header name", "failed to parse header value").
Result<std::vector<Header>> read_headers(const bridge::Json& pairs);

// What the host knows about itself when a check starts.
struct Installation {
    std::string current_version;
    std::filesystem::path file_to_replace;
    std::optional<std::string> bundle_type;  // "appimage", "deb", "rpm", ... or unknown
};

// An offered update, as kept for the page until it closes the handle.
struct UpdateRecord : bridge::Resource {
    std::string current_version;
    std::string version;              // canonical form of the offered version
    std::optional<std::string> date;  // RFC 3339, written again
    std::optional<std::string> body;
    std::string download_url;
    std::string signature;
    bridge::Json raw_json;
    std::vector<Header> headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    UpdaterSettings settings;
    std::filesystem::path file_to_replace;
    std::optional<std::string> bundle_type;
};

// Asks the endpoints. Returns the update record for a newer release, or none. Blocks: runs on a
// worker thread.
Result<std::optional<UpdateRecord>> check_for_update(const UpdaterSettings& settings, const CheckOptions& options,
                                                     const Installation& installation);

// The page's view of a record: rid, currentVersion, version, date, body, rawJson in this order.
bridge::Json check_result(std::uint64_t rid, const UpdateRecord& record);

}  // namespace mirastel::updater
