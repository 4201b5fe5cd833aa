#pragma once
// The release manifest that an update address answers with.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"
#include "support/rfc3339.hpp"
#include "support/semver.hpp"

namespace mirastel::updater {

struct PlatformEntry {
    std::string url;  // normalised absolute address
    std::string signature;
    // The package's exact length and the lower-case hex SHA-256 of its bytes (`size`, `sha256`):
    // a download stops at that length. Signed manifests carry both.
    std::optional<std::uint64_t> size = std::nullopt;
    std::optional<std::string> sha256 = std::nullopt;
};

struct ReleaseManifest {
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<rfc3339::DateTime> pub_date;
    // Present when the manifest has `platforms`; otherwise `single` holds the one package.
    std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
    std::optional<PlatformEntry> single;
    // Release control, optional members that older copies ignore: the share of installations
    // the release reaches (`rollout`.`percent`, 0 to 100), a paused rollout, and the versions
    // the publisher pulled back (`withdrawn`), in canonical form.
    unsigned rollout_percent = 100;
    bool paused = false;
    std::vector<semver::Version> withdrawn;
    // The signed release information's own members: `serial` grows with every manifest the
    // publisher writes for a channel, and the manifest is not acted upon after `expires`.
    std::optional<std::uint64_t> serial;
    std::optional<rfc3339::DateTime> expires;

    bool withdraws(const semver::Version& version) const;
};

// Reads the document `raw` (already parsed) as a manifest. `text` is the same document as
// received, needed to find fields given twice, which parsing alone merges.
Result<ReleaseManifest> read_manifest(const bridge::Json& raw, std::string_view text);

}  // namespace mirastel::updater
