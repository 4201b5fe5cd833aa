/*
 * Hashes package bytes, fills gaps in a manifest and signs text with the caller's keys, sharing
 * signatures between threads through one locked cache.
 */
#include "harness/signed_release.hpp"

#include <sodium.h>

#include <map>
#include <mutex>
#include <utility>

namespace mirastel::test {

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // High nibble first: byte 0x0A gives "0a", so the text has 64 characters.
    for (const unsigned char byte : digest) text += {digits[byte >> 4], digits[byte & 0x0F]};
    return text;
}

nlohmann::json package_bounds(const std::string& package) {
    return {{"size", package.size()}, {"sha256", sha256_hex(package)}};
}

nlohmann::json published(nlohmann::json manifest, std::uint64_t serial) {
    if (manifest.is_object()) {
        // A key that is present stays as it is, even when its value is null.
        if (!manifest.contains("serial")) manifest["serial"] = serial;
        if (!manifest.contains("expires")) manifest["expires"] = kFarExpiry;
    }
    return manifest;
}

std::string signature_file_of(const MinisignKeys& keys, const std::string& body) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::string> made;
    std::lock_guard lock(mutex);
    // A new pair starts as an empty string, which means not signed yet; if signing throws, it
    // stays empty and the next call tries again.
    auto& file = made[{keys.public_key_base64(), body}];
    if (file.empty()) file = keys.signature_file(body, "timestamp:1\tfile:update-linux-x86_64.json");
    return file;
}

}  // namespace mirastel::test
