#pragma once
// The installation kind: which package the running executable came in. The packaging steps
// stamp a three-letter code into a marker field of the executable; the host reads it back.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirastel::desktop {

// The marker is the prefix followed by the code, 27 bytes with no terminator.
inline constexpr std::string_view kMarkerPrefix = "__MIRAS_BUNDLE_TYPE_VAR_";
inline constexpr std::size_t kMarkerCodeLength = 3;
inline constexpr std::size_t kMarkerLength = 27;
static_assert(kMarkerPrefix.size() + kMarkerCodeLength == kMarkerLength);

// The code an unpackaged build carries; none of the recognised codes.
inline constexpr std::string_view kPlaceholderCode = "UNP";

// "deb", "rpm", "appimage", "msi" or "nsis" for a stamped executable; none when the marker
// carries the placeholder or any other code. Reads the marker in place on every call.
// Any thread.
std::optional<std::string> installation_kind();

}  // namespace mirastel::desktop
