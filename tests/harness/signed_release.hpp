#pragma once
// Release information as the publisher signs it, for the tests' download sites: a package's
// size and digest, a manifest's serial and expiry, and the signature file served beside it,
// made by the minisign tool with the tests' keys.
//
// Thread safety: every function may be called from any thread (the sites answer on theirs).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "harness/minisign_keys.hpp"

namespace mirastel::test {

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

// A package's signed bounds, as a manifest's entry carries them: `size` and `sha256`.
nlohmann::json package_bounds(const std::string& package);

// A far expiry, for manifests whose freshness is not under test.
inline constexpr const char* kFarExpiry = "2100-01-01T00:00:00Z";

// The manifest as the publisher writes it: with a serial and an expiry unless it has them.
nlohmann::json published(nlohmann::json manifest, std::uint64_t serial = 1);

// The signature file of `body` by `keys` (minisign -S, prehashed), as it is served beside the
// manifest. Made once per key and body.
std::string signature_file_of(const MinisignKeys& keys, const std::string& body);

}  // namespace mirastel::test
