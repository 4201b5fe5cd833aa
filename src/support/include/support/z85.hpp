#pragma once
// Z85, the ZeroMQ Base-85 encoding: four bytes become five printable characters.

#include <optional>
#include <span>
#include <string>

#include "support/error.hpp"

namespace mirastel {

// Encodes `data`, whose length must be a multiple of 4; none otherwise.
std::optional<std::string> z85_encode(std::span<const unsigned char> data);

// `byte_count` fresh random bytes (a multiple of 4) from the system's random source, in Z85.
Result<std::string> random_z85(std::size_t byte_count);

}  // namespace mirastel
