#pragma once

namespace mirastel::updater {

// The product token the updater sends as its User-Agent.
inline constexpr const char* kUserAgent = "mirastel-updater/" MIRASTEL_VERSION;

}  // namespace mirastel::updater
