#pragma once
// The access token in the desktop's keyring (the Secret Service, through libsecret): the
// `keyring` bridge namespace with get_token, set_token and delete_token.

#include <string>

#include "bridge/bridge_api.hpp"

namespace mirastel::desktop {

// The item's schema, label and the attribute that holds the service address.
inline constexpr const char* kTokenSchemaName = "com.mirastel.desktop.Token";
inline constexpr const char* kTokenLabel = "Mirastel access token";
inline constexpr const char* kTokenServiceAttribute = "service";

// Rejection texts the page tells apart: no Secret Service answers (no session bus, no keyring
// daemon); the keyring is locked and stays so (its unlock prompt was dismissed); an item is still
// there after it was deleted. Other failures pass the service's own text.
inline constexpr const char* kKeyringMissing = "No keyring is running.";
inline constexpr const char* kKeyringLocked = "The keyring is locked.";
inline constexpr const char* kKeyringNotRemoved = "The token is still in the keyring.";

// The operation group; its page script defines __HOST__.keyring (getToken, setToken,
// deleteToken). Every operation takes the service address as `service`; set_token also takes
// `token`. get_token resolves with the token or null when none is stored; delete_token resolves
// only once no item is left. A locked keyring is unlocked first, so the person may be asked for
// its password. The calls go to the Secret Service asynchronously and are settled on the main
// thread, so a slow or locked keyring never holds up the window; the page sets the time limits.
// Every call asks the service again: one failure does not decide the next call.
// Main thread only.
bridge::OperationGroup keyring_group();

}  // namespace mirastel::desktop
