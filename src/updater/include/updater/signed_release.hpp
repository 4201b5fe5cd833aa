#pragma once
// Release information as the updater believes it: a manifest is verified against the built-in
// keys before any of its members is read, must carry the members the publisher signs with every
// manifest (serial, expiry), and is acted upon only while it is fresh: not past its expiry, and
// not older than the newest manifest this installation accepted for the channel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"
#include "updater/accepted_releases.hpp"
#include "updater/manifest.hpp"

namespace mirastel::updater {

// The failure of release information that is not acted upon (expired, or older than accepted).
inline constexpr const char* kOutOfDate = "The update information is out of date. Try again later.";

struct SignedRelease {
    bridge::Json document;
    ReleaseManifest manifest;  // with its serial and expiry
};

// Why release information was not read: the text, and whether the body was no JSON document
// at all (which ends a check) rather than a manifest that does not read (the next endpoint is asked).
struct ReadFailure {
    std::string message;
    bool decoding = false;
};

// Verifies `bytes` against `signature_files` and `pubkey` (kNotSignedByPublisher), and only then
// parses and reads them as a manifest; `url` names the address in the decoding failure. A manifest
// without its serial or expiry fails as a missing field.
std::expected<SignedRelease, ReadFailure> read_signed_release(std::string_view bytes, std::string_view signature_files,
                                                              std::string_view pubkey, const std::string& url);

// Whether a verified manifest may be acted upon at `now` (seconds since the epoch), given what was
// accepted before for its channel: kOutOfDate when it expired or its serial is lower; why is logged.
Result<void> fresh_enough(const ReleaseManifest& manifest, const AcceptedRelease& kept, std::int64_t now);

// Seconds since the epoch of a date-time.
std::int64_t epoch_seconds(const rfc3339::DateTime& at);

}  // namespace mirastel::updater
