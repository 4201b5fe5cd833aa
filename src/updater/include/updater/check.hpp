#pragma once
// The update check: forming the manifest address, asking the endpoints in order, reading the
// manifest, comparing versions and choosing the package for this installation.

#include <chrono>
#include <cstdint>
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
    // A check the person asked for ("Check for updates"): it is offered a version that a staged
    // rollout does not reach here yet. Never sent anywhere.
    bool manual = false;
};

// What the host knows about itself when a check starts.
struct Installation {
    std::string current_version;
    std::filesystem::path file_to_replace;
    std::optional<std::string> bundle_type;  // "appimage", "deb", "rpm", ... or unknown
    // Where an installation keeps the program it replaces; also where a rolled-back version is
    // remembered, which is then not offered again.
    std::optional<std::filesystem::path> state_dir = std::nullopt;
};

// An offered update: what the download and the installation need of it.
struct UpdateRecord {
    std::string current_version;
    std::string version;              // canonical form of the offered version
    std::optional<std::string> date;  // RFC 3339, written again
    std::optional<std::string> body;
    std::string download_url;
    std::string signature;
    std::uint64_t size = 0;  // the package's signed length in bytes
    std::string sha256;      // and the lower-case hex SHA-256 of its bytes
    bridge::Json raw_json;
    std::vector<Header> headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    UpdaterSettings settings;
    std::filesystem::path file_to_replace;
    std::optional<std::string> bundle_type;
    std::optional<std::filesystem::path> state_dir = std::nullopt;
    // The running version was withdrawn by its publisher and this release replaces it, also
    // when it is lower (the only case in which a lower version is installed).
    bool replaces_withdrawn = false;
};

// Asks the endpoints (of the release channel chosen in the state directory). Returns the update record for a newer
// release, or none. Blocks: runs on a worker thread.
Result<std::optional<UpdateRecord>> check_for_update(const UpdaterSettings& settings, const CheckOptions& options,
                                                     const Installation& installation);

}  // namespace mirastel::updater
