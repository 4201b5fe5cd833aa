/*
 * Turns raw bytes into text with libsodium, whose encoders also write a terminating zero: each
 * function sizes its string for that zero and then drops it.
 */
#include "encoding.hpp"

#include <sodium.h>

#include <array>

namespace mirastel::release {

std::string base64(std::string_view bytes) {
    // The length counts the zero: 3 bytes encode to 4 characters, so the buffer starts at 5 and
    // ends as 4.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

}  // namespace mirastel::release
