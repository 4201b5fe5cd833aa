#pragma once
// The operation groups built into the host: path, event, window, webview, app, resources,
// image and menu. Only app, event and resources carry operations; the others exist so that a
// call to them is answered with "Command {} not found".

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "host/event_hub.hpp"

namespace mirastel::host {

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string host_version;
    bool supports_multiple_windows = true;
};

// The installation kind as a text ("deb", "rpm", "appimage", ...) or null. Asked on every
// query, on the main thread.
using BundleTypeQuery = std::function<bridge::Json()>;

bridge::OperationGroup make_app_group(AppInfo info, BundleTypeQuery bundle_type, std::shared_ptr<EventHub> events);

// All built-in groups, in the order they are registered.
std::vector<bridge::OperationGroup> make_builtin_groups(AppInfo info, BundleTypeQuery bundle_type,
                                                        std::shared_ptr<EventHub> events);

}  // namespace mirastel::host
