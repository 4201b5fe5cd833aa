#pragma once

#include <span>

namespace mirastel::desktop {

// The main window's icon: 32 x 32 pixels, RGBA, rows top to bottom. Made at build time from the
// 32 px rendering of packaging/icons/com.mirastel.desktop.svg.
std::span<const unsigned char, 4096> window_icon_rgba();

}  // namespace mirastel::desktop
