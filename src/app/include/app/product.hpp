#pragma once
// The product configuration: identity, the main window, security settings, the updater's
// settings record and the permission list. Built into the program; read-only once assembled.

#include <string>
#include <vector>

#include "desktop/main_window.hpp"
#include "host/permissions.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace mirastel::app {

struct ProductIdentity {
    std::string name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::vector<std::string> authors;
};

struct SecuritySettings {
    // Every answer of the app-local origin carries a content policy (host::kAppContentPolicy).
    bool content_security_policy = true;
    bool freeze_prototype = false;
    bool global_bridge = true;
};

struct ProductConfig {
    ProductIdentity identity;
    desktop::WindowDefinition window;
    SecuritySettings security;
    Json updater_settings;  // endpoints, pubkey, requireSignedVersion
    host::PermissionGrant permissions;
    std::vector<std::string> builtin_groups;  // built-in operation groups in registration order
};

// Builds the configuration. Runs on the configuration thread at start.
Result<ProductConfig> assemble_product_config();

}  // namespace mirastel::app
