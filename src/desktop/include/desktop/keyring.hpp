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

// The operation group; its page script defines __HOST__.keyring (getToken, setToken,
// deleteToken). Every operation takes the service address as `service`; set_token also takes
// `token`. get_token resolves with the token or null when none is stored. The calls go to the
// Secret Service asynchronously and are settled on the main thread, so a slow or locked keyring
// never holds up the window. When no Secret Service answers (no session bus, no keyring, an
// unlock prompt dismissed), the call is rejected with the reason; the group then remembers that
// for the rest of the run and rejects later calls at once, so the person is never asked twice.
// Main thread only.
bridge::OperationGroup keyring_group();

}  // namespace mirastel::desktop
