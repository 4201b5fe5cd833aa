#pragma once
// The link opener: the `opener` bridge namespace (open_url, open_path, reveal_item_in_dir) and
// the link-click script that sends qualifying link clicks of the page to open_url.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "host/permissions.hpp"
#include "launch/launcher.hpp"
#include "support/error.hpp"

namespace mirastel::desktop {

struct OpenerSettings {
    mirastel::launch::LaunchSettings launch;
    // The session bus for reveal_item_in_dir; the process's session bus when unset.
    std::optional<std::string> bus_address;
};

// The operation group. Its page script defines __HOST__.opener (openUrl, openPath,
// revealItemInDir) and then installs the link-click listener. open_url and reveal_item_in_dir
// settle their calls from a worker thread.
bridge::OperationGroup opener_group(const host::PermissionGrant& grant, OpenerSettings settings = {});

// Whether open_url may open `url` (with the program `with`, when named) under the grant's
// address scope (launch::check_url_scope).
Result<void> check_url_scope(const host::PermissionGrant& grant, std::string_view url,
                             const std::optional<std::string>& with);

// Asks the desktop's file manager to show `paths` (absolute) in their folders:
// org.freedesktop.FileManager1.ShowItems, else the portal's OpenURI.OpenDirectory for each
// path. Blocks on the bus: call it on a worker thread.
Result<void> reveal_items_in_dir(const std::vector<std::string>& paths,
                                 const std::optional<std::string>& bus_address = {});

}  // namespace mirastel::desktop
