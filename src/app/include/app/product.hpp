#pragma once
// The product configuration: identity, the main window, security settings, the updater's
// settings record and the permission list. Built into the program; read-only once assembled.

#include <string>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"

namespace mirastel {

struct ProductIdentity {
    std::string name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::vector<std::string> authors;
};

struct WindowDefinition {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool file_drop = true;
    bool zoom_hotkeys = false;
    bool private_browsing = false;
    bool devtools = false;
};

struct SecuritySettings {
    // No content security policy: the page is served exactly as stored, with no policy header.
    bool content_security_policy = false;
    bool freeze_prototype = false;
    bool global_bridge = true;
};

// One address pattern of the link opener's scope. `app` empty means default-only: the entry
// accepts a call only when no program is named.
struct UrlScopeEntry {
    std::string url;
    std::string app;
};

// The single grant of the permission list: which operations pages of which origins in which
// windows may call. Anything not listed here is refused.
struct PermissionGrant {
    std::vector<std::string> windows;
    std::vector<std::string> origins;
    std::vector<std::string> operations;  // full identifiers, "plugin:<group>|<operation>"
    std::vector<UrlScopeEntry> open_url_allow;
    std::vector<UrlScopeEntry> open_url_deny;
};

struct ProductConfig {
    ProductIdentity identity;
    WindowDefinition window;
    SecuritySettings security;
    bridge::Json updater_settings;  // endpoints, pubkey, requireSignedVersion
    PermissionGrant permissions;
    std::vector<std::string> extensions;      // host extensions in registration order
    std::vector<std::string> builtin_groups;  // built-in operation groups in registration order
};

// The app-local origin that serves the embedded page.
inline constexpr const char* kAppScheme = "mirastel";
inline constexpr const char* kAppOrigin = "mirastel://localhost";

// Builds the configuration. Runs on the configuration thread at start.
Result<ProductConfig> assemble_product_config();

}  // namespace mirastel
