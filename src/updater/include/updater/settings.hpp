#pragma once
// The updater's settings record, read once at start from the product configuration.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"
#include "updater/json_members.hpp"
#include "updater/url.hpp"

namespace mirastel::updater {

struct UpdaterSettings {
    std::vector<Url> endpoints;  // templates, normalised, in the order they are asked
    std::string pubkey;          // Base64 of a minisign public-key file
    bool require_signed_version = false;
    bool allow_downgrades = false;
    bool insecure_transport = false;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // A transfer that receives no bytes for this long fails ("stallTimeoutSeconds").
    std::chrono::seconds stall_timeout{60};
    // The largest package the updater holds in memory ("maxPackageBytes").
    std::size_t max_package_bytes = std::size_t{1} << 30;
    // The time limit of each check request when the page gives none ("checkDeadlineSeconds"):
    // a site that drips a byte now and then must not keep a check open for ever.
    std::chrono::seconds check_deadline{60};
};

// Reads the record. Fails with "The configured updater endpoint must use a secure protocol like
// `https`." for a plain endpoint while insecure transport is off, and with "missing field `pubkey`".
Result<UpdaterSettings> parse_updater_settings(const bridge::Json& record);

}  // namespace mirastel::updater
