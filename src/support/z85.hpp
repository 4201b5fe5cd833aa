#pragma once
// Z85, the ZeroMQ Base-85 encoding: four bytes become five printable characters.

#include <optional>
#include <span>
#include <string>

namespace mirastel {

// Encodes `data`, whose length must be a multiple of 4; none otherwise.
std::optional<std::string> z85_encode(std::span<const unsigned char> data);

}  // namespace mirastel
