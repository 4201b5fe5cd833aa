#pragma once
// Base64 and SHA-256 (libsodium's), for the release tool's files.

#include <string>
#include <string_view>

namespace mirastel::release {

std::string base64(std::string_view bytes);
// Lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace mirastel::release
