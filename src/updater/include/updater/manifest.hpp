#pragma once
// The release manifest that an update address answers with.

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

    bool withdraws(const semver::Version& version) const;
};

// Reads the document `raw` (already parsed) as a manifest. `text` is the same document as
// received, needed to find fields given twice, which parsing alone merges.
Result<ReleaseManifest> read_manifest(const bridge::Json& raw, std::string_view text);

}  // namespace mirastel::updater
