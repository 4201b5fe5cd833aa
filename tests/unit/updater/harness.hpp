#pragma once
// The updater's bridge group with its settings and a file to replace, called through the tests'
// call driver.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_api.hpp"
#include "harness/call_driver.hpp"
#include "harness/minisign_keys.hpp"
#include "harness/tls_site.hpp"
#include "updater/extension.hpp"

namespace mirastel::test {

using bridge::Json;

class UpdaterHarness {
public:
    // `settings` is the updater settings record; the file to replace is a file in a temp dir.
    // `state_dir`: the update state directory (installation secret, channel, rolled-back version).
    explicit UpdaterHarness(Json settings, std::optional<std::string> bundle_type = std::nullopt,
                            std::optional<std::filesystem::path> state_dir = std::nullopt,
                            std::string current_version = "0.2.0")
        : m_dir("mirastel-updater") {
        write_file(m_dir / "Mirastel.AppImage", "old program");
        auto parsed = updater::parse_updater_settings(settings);
        if (!parsed) throw std::runtime_error(parsed.error().message);
        StartEnvironment environment;
        environment.appimage = (m_dir / "Mirastel.AppImage").string();
        environment.executable = m_dir / "mirastel";
        m_group = updater::updater_group({
            .settings = std::move(*parsed),
            .bundle_type = [bundle_type] { return bundle_type; },
            .environment = std::move(environment),
            .current_version = std::move(current_version),
            .state_dir = std::move(state_dir),
        });
    }

    std::filesystem::path installed_file() const { return m_dir / "Mirastel.AppImage"; }
    const bridge::OperationGroup& group() const { return m_group; }
    std::shared_ptr<bridge::ResourceTable> resources() const { return m_resources; }

    CallRecord call(const std::string& operation, Json args = Json::object()) const {
        return call_operation(m_group, operation, std::move(args), m_resources);
    }

private:
    TempDir m_dir;
    bridge::OperationGroup m_group;
    std::shared_ptr<bridge::ResourceTable> m_resources = std::make_shared<bridge::ResourceTable>();
};

}  // namespace mirastel::test
