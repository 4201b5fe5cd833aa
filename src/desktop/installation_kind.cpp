#include "desktop/installation_kind.hpp"

#include <array>
#include <utility>

namespace mirastel::desktop {
namespace {

using Marker = std::array<char, kMarkerLength>;

constexpr Marker make_marker(std::string_view code) {
    Marker marker{};
    for (std::size_t i = 0; i < kMarkerPrefix.size(); ++i) marker[i] = kMarkerPrefix[i];
    for (std::size_t i = 0; i < kMarkerCodeLength; ++i) marker[kMarkerPrefix.size() + i] = code[i];
    return marker;
}

constexpr bool is_recognised(std::string_view code) {
    return code == "DEB" || code == "RPM" || code == "APP" || code == "MSI" || code == "NSS";
}
static_assert(!is_recognised(kPlaceholderCode));

// The one marker field that packaging rewrites. It is writable data, not a constant, and the
// program reaches it only through the volatile reference below: were the compiler able to see
// its contents, it would fold the comparison at build time and stamping would change nothing.
// The placeholder-coded text must exist exactly once in the executable, so nothing else may
// spell it out.
[[gnu::used]] constinit Marker g_marker = make_marker(kPlaceholderCode);

}  // namespace

// Position and length of the marker, read at run time.
const char* volatile g_marker_position = g_marker.data();
volatile std::size_t g_marker_length = g_marker.size();

namespace {

// The recognised markers, kept apart from the field itself. None of them contains the
// placeholder code, so a search for the placeholder-coded text never finds them.
constexpr Marker kDebMarker = make_marker("DEB");
constexpr Marker kRpmMarker = make_marker("RPM");
constexpr Marker kAppMarker = make_marker("APP");
constexpr Marker kMsiMarker = make_marker("MSI");
constexpr Marker kNssMarker = make_marker("NSS");

const std::pair<const Marker*, const char*> kKinds[] = {
    {&kDebMarker, "deb"}, {&kRpmMarker, "rpm"}, {&kAppMarker, "appimage"}, {&kMsiMarker, "msi"}, {&kNssMarker, "nsis"},
};

}  // namespace

std::optional<std::string> installation_kind() {
    const std::size_t length = g_marker_length;
    if (length != kMarkerLength) return std::nullopt;
    const volatile char* position = g_marker_position;
    Marker current{};
    for (std::size_t i = 0; i < kMarkerLength; ++i) current[i] = position[i];
    for (const auto& [marker, kind] : kKinds) {
        if (current == *marker) return std::string(kind);
    }
    return std::nullopt;
}

}  // namespace mirastel::desktop
