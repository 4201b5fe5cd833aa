#pragma once
// The `updater` bridge namespace: operations "check", "download_and_install", "download" and
// "install", "get_channel" and "set_channel", and the page script with `__HOST__.updater.check` and the update handle.

#include <functional>
#include <optional>
#include <string>

#include "bridge/bridge_api.hpp"
#include "support/product_version.hpp"
#include "support/start_environment.hpp"
#include "updater/check.hpp"
#include "updater/settings.hpp"

namespace mirastel::updater {

struct UpdaterContext {
    UpdaterSettings settings;  // from parse_updater_settings
    // The installation kind, read on each check. Called on the main thread.
    std::function<std::optional<std::string>()> bundle_type;
    StartEnvironment environment;  // APPIMAGE and the program's own path
    std::string current_version{product_version()};
    // The update state directory (data directory + "update"); none without a data directory.
    std::optional<std::filesystem::path> state_dir = std::nullopt;
};

// An offered update, kept for the page until it closes the handle that "check" gave it.
struct OfferedUpdate : bridge::Resource {
    explicit OfferedUpdate(UpdateRecord offered) : record(std::move(offered)) {}
    UpdateRecord record;
};

// Operations run their network and file work on worker threads and settle their call from
// there; they never touch the toolkit.
bridge::OperationGroup updater_group(UpdaterContext context);

}  // namespace mirastel::updater
