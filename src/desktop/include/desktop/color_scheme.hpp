#pragma once
// The desktop's colour-scheme preference, read from the settings portal on the session bus.

#include <cstdint>
#include <functional>
#include <optional>

namespace mirastel::desktop {

// The portal's "color-scheme" value (0 no preference, 1 prefer dark, 2 prefer light), or none
// when the desktop publishes no session bus or the portal does not answer. A bus is never
// launched for the question.
std::optional<std::uint32_t> read_color_scheme();

// Applies the preference to the toolkit: 1 sets "gtk-application-prefer-dark-theme", any other
// value clears it; none leaves the setting alone.
void apply_color_scheme(std::optional<std::uint32_t> value);

// Calls `on_change` on the main thread with each later change of the preference. Listens on
// its own thread; does nothing when there is no session bus.
void watch_color_scheme(std::function<void(std::uint32_t)> on_change);

}  // namespace mirastel::desktop
