#pragma once
// The updater's settings record, read once at start from the product configuration.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"
#include "updater/json_members.hpp"
#include "updater/url.hpp"

namespace mirastel::updater {

struct UpdaterSettings {
    std::vector<Url> endpoints;  // templates, normalised, in the order they are asked
    // The beta channel's templates ("betaEndpoints"); when not given, the endpoints with their
    // "/latest/" folder made "/beta/". Empty: this build has no beta channel (an endpoint without
    // "/latest/" names no beta manifest beside it).
    std::vector<Url> beta_endpoints;
    std::string pubkey;  // Base64 of a minisign public-key file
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
    // A download must be done within this allowance plus its signed size at this throughput
    // ("downloadAllowanceSeconds", "minimumBytesPerSecond"): 60 s covers a slow connection and
    // handshake (the stall limit's own figure), and 16 KiB/s (128 kbit/s, a congested mobile
    // link) is slower than any connection an update is worth trying on. A server that trickles
    // bytes to dodge the stall limit fails at the deadline.
    std::chrono::seconds download_allowance{60};
    std::uint64_t minimum_bytes_per_second = 16 * 1024;
};

// The time limit of a download of `size` bytes.
std::chrono::milliseconds download_deadline(const UpdaterSettings& settings, std::uint64_t size);

// Reads the record. Fails with "The configured updater endpoint must use a secure protocol like
// `https`." for a plain endpoint while insecure transport is off, and with "missing field `pubkey`".
Result<UpdaterSettings> parse_updater_settings(const bridge::Json& record);

}  // namespace mirastel::updater
