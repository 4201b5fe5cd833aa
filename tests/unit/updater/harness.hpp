#pragma once
// Drives the updater's bridge group the way the transport does: a Call per page call, a channel
// factory that records the messages, and a wait for the outcome.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "harness/minisign_keys.hpp"
#include "harness/tls_site.hpp"
#include "updater/extension.hpp"

namespace mirastel::test {

using bridge::Json;

// What one call produced: its outcome, the channel messages in index order, and whether the
// channel got its end mark.
struct CallRecord {
    bridge::Outcome outcome;
    std::vector<Json> messages;
    bool channel_ended = false;
};

class UpdaterHarness {
public:
    // `settings` is the updater settings record; the file to replace is a file in a temp dir.
    explicit UpdaterHarness(Json settings, std::optional<std::string> bundle_type = std::nullopt)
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
        });
    }

    std::filesystem::path installed_file() const { return m_dir / "Mirastel.AppImage"; }
    const bridge::OperationGroup& group() const { return m_group; }
    std::shared_ptr<bridge::ResourceTable> resources() const { return m_resources; }

    CallRecord call(const std::string& operation, Json args = Json::object()) const {
        struct Shared {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<bridge::Outcome> outcome;
            std::map<std::uint64_t, Json> messages;
            bool ended = false;
        };
        auto shared = std::make_shared<Shared>();
        bridge::Call call(
            operation, std::move(args), m_resources,
            [shared](const Json&) {
                return bridge::Channel(
                    [shared](std::uint64_t index, Json message) {
                        std::lock_guard lock(shared->mutex);
                        shared->messages.emplace(index, std::move(message));
                    },
                    [shared](std::uint64_t) {
                        std::lock_guard lock(shared->mutex);
                        shared->ended = true;
                    });
            },
            [shared](bridge::Outcome outcome) {
                std::lock_guard lock(shared->mutex);
                shared->outcome = std::move(outcome);
                shared->done.notify_all();
            });
        m_group.operations.at(operation)(call);
        std::unique_lock lock(shared->mutex);
        if (!shared->done.wait_for(lock, std::chrono::seconds(60), [&] { return shared->outcome.has_value(); }))
            throw std::runtime_error(operation + " did not settle within 60 s");
        CallRecord record{*shared->outcome, {}, shared->ended};
        for (auto& [index, message] : shared->messages) record.messages.push_back(message);
        return record;
    }

private:
    TempDir m_dir;
    bridge::OperationGroup m_group;
    std::shared_ptr<bridge::ResourceTable> m_resources = std::make_shared<bridge::ResourceTable>();
};

// The rejection text, or a note that the call succeeded (so that a failed expectation says so).
inline std::string error_of(const CallRecord& record) {
    return record.outcome.ok ? "<resolved: " + record.outcome.value.dump() + ">" : record.outcome.error;
}

}  // namespace mirastel::test
