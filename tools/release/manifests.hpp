#pragma once
// The manifests the release tool writes, and what it decides from the ones published: written
// as JSON with members in the usual order, and read back through the updater's own reader.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/semver.hpp"
#include "updater/manifest.hpp"

namespace mirastel::release {

using Json = nlohmann::ordered_json;

// The channels, as folders below download/.
inline constexpr const char* kStable = "latest";
inline constexpr const char* kBeta = "beta";
inline constexpr const char* kManifestName = "update-linux-x86_64.json";

struct PackageEntry {
    std::string key;  // linux-x86_64-appimage, -deb, -rpm
    std::string url;
    std::string signature;   // Base64 of the .minisig file
    std::uint64_t size = 0;  // the package's exact byte count
    std::string sha256;      // lower-case hex
};

struct NewRelease {
    semver::Version version;
    std::optional<std::string> notes;
    std::string pub_date;
    std::vector<PackageEntry> packages;
    std::optional<unsigned> rollout;  // below 100: staged
};

// The manifest of a new release, carrying the versions withdrawn before.
Json release_manifest(const NewRelease& release, const std::vector<std::string>& withdrawn);

// A manifest as a channel serves it: its serial (above every one the channel served before) and
// until when it holds (RFC 3339 UTC), written last or in place.
void stamp(Json& manifest, std::uint64_t serial, const std::string& expires);
// The channel's serial: 0 when the manifest has none (written before manifests carried one).
std::uint64_t serial_of(const Json& manifest);
// `days` after `now`, as RFC 3339 UTC ("2027-02-03T10:00:00Z").
std::string utc_text(std::time_t now, int days = 0);
// The largest serial a manifest may carry: JSON numbers are exact below 2^53.
inline constexpr std::uint64_t kMaxSerial = (std::uint64_t{1} << 53) - 1;

// The text of a manifest as it is served.
std::string manifest_text(const Json& manifest);

// Reads a manifest the way every installed copy reads it.
Result<updater::ReleaseManifest> read_back(std::string_view text);

// The `withdrawn` list, canonical versions in order, and one added to it.
std::vector<std::string> withdrawn_of(const Json& manifest);
void add_withdrawn(Json& manifest, const std::string& version);

// The rollout changes of a published release.
enum class RolloutChange { percent, pause, resume };
void change_rollout(Json& manifest, RolloutChange change, unsigned percent = 100);

// A release's own record, download/<version>/release.json: its manifest as published, with the
// channels that offered it (`channels`) and its rollout as it is now.
inline constexpr const char* kChannelsMember = "channels";

struct PublishedRelease {
    semver::Version version;
    Json manifest;                      // as the record keeps it, or made from the folder
    std::vector<std::string> channels;  // that offered it
    bool paused = false;
};

// Reads a record; a record written before records kept channels counts as offered by both
// channels when it is a release and by beta/ when it is a pre-release.
std::optional<PublishedRelease> read_record(const semver::Version& version, std::string_view text);

// The channels of a release whose folder has no record, by the same rule.
std::vector<std::string> default_channels(const semver::Version& version);

// What a channel offers in place of a withdrawn version: the newest release that channel
// offered that is neither withdrawn nor paused.
const PublishedRelease* replacement(const std::vector<PublishedRelease>& releases, const std::string& channel,
                                    const std::vector<std::string>& withdrawn);

// The channel's manifest offering `release` instead, keeping its withdrawn list.
Json offer_instead(const Json& manifest, const PublishedRelease& release);

}  // namespace mirastel::release
