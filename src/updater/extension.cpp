#include "updater/extension.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge_records.hpp"
#include "download.hpp"
#include "support/debug_log.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/probation.hpp"
#include "updater/release_control.hpp"
#include "updater_scripts.hpp"

namespace mirastel::updater {
namespace {

using bridge::Call;
using bridge::Json;

// Verified package bytes kept by "download" until "install" or close.
struct DownloadedPackage : bridge::Resource {
    // Filled before the resource is registered and only read after that, so an install worker can
    // use it without a lock.
    std::vector<unsigned char> bytes;
};

// Runs `work` on a worker thread of its own. Whatever escapes it settles the call, so that a
// page never waits for an answer that cannot come.
template <class Work>
void run_detached(const Call& call, Work work) {
    try {
        // The worker holds its own copy of `call`, because this function returns while the work is
        // still running.
        std::thread([call, work = std::move(work)]() mutable {
            try {
                // An exception that left the thread's function would end the whole process, so
                // everything is caught inside the thread.
                work();
            } catch (const std::exception& error) {
                call.reject(error.what());
            } catch (...) {
                call.reject("unknown error");
            }
        }).detach();
    } catch (const std::system_error& error) {
        call.reject(error.what());  // no thread could be started
    }
}

Result<std::uint64_t> read_rid(const Call& call, const char* name) {
    const Json* it = find_member(call.args(), name);
    if (!it || !is_whole_number(*it))
        return fail(bridge::invalid_arguments(call.operation(), std::string("`") + name + "` must be a resource id"));
    return it->get<std::uint64_t>();
}

Result<std::shared_ptr<OfferedUpdate>> find_offer(const Call& call) {
    const auto rid = read_rid(call, "rid");
    if (!rid) return std::unexpected(rid.error());
    auto offer = call.resources().get_as<OfferedUpdate>(*rid);
    if (!offer) return fail(bridge::ResourceTable::invalid_text(*rid));
    return offer;
}

void check(const UpdaterContext& context, const Call& call) {
    auto options = read_check_options(call);
    if (!options) return call.reject(options.error().message);
    // The file an installation would replace is fixed now; without the program's own path no
    // update could be installed, even when an AppImage path is known.
    if (!context.environment.executable) return call.reject(context.environment.executable.error().message);
    Installation installation{
        .current_version = context.current_version,
        .file_to_replace = context.environment.appimage ? std::filesystem::path(*context.environment.appimage)
                                                        : *context.environment.executable,
        .bundle_type = context.bundle_type ? context.bundle_type() : std::nullopt,
        .state_dir = context.state_dir,
    };
    run_detached(call, [call, settings = context.settings, options = std::move(*options),
                        installation = std::move(installation)] {
        auto record = check_for_update(settings, options, installation);
        if (!record) {
            debug_log("updater", "check failed: " + record.error().message);
            return call.reject(record.error().message);
        }
        if (!*record) {
            debug_log("updater", "check: no newer version than " + installation.current_version);
            return call.resolve(nullptr);
        }
        debug_log("updater", "check: version " + (*record)->version + " offered at " + (*record)->download_url);
        auto offer = std::make_shared<OfferedUpdate>(std::move(**record));
        const auto rid = call.resources().add(offer);
        call.resolve(check_result(rid, offer->record));
    });
}

// The download shared by "download_and_install" and "download": the record is copied, so that
// the page may close or reuse its handle while the transfer runs.
template <class Then>
void download(const Call& call, Then then) {
    auto offer = find_offer(call);
    if (!offer) return call.reject(offer.error().message);
    auto options = read_download_options(call);
    if (!options) return call.reject(options.error().message);
    run_detached(call, [call, record = (*offer)->record, options = std::move(*options), then]() {
        const auto channel = call.channel("onEvent");
        auto package = download_and_verify(record, options, progress_events(channel));
        channel.end();
        if (!package) {
            debug_log("updater", "download or verification failed: " + package.error().message);
            return call.reject(package.error().message);
        }
        debug_log("updater", "downloaded " + std::to_string(package->size()) + " bytes; signature verified");
        then(call, record, std::move(*package));
    });
}

// The last step of both ways to install, straight after a download or from kept bytes. It runs on
// a worker and settles the call on success and failure alike. `package` is only a view, so the
// caller must keep the bytes alive until this returns.
void finish_install(const Call& call, const UpdateRecord& record, std::span<const unsigned char> package,
                    const std::optional<FileIdentity>& started_from) {
    debug_log("updater", "installing over " + record.file_to_replace.string());
    const auto installed = install_update(package, InstallRequest{
                                                       .file_to_replace = record.file_to_replace,
                                                       .bundle_type = record.bundle_type,
                                                       .on_step = {},
                                                       .state_dir = record.state_dir,
                                                       .from_version = record.current_version,
                                                       .to_version = record.version,
                                                       .started_from = started_from,
                                                   });
    if (!installed) {
        debug_log("updater", "installation failed: " + installed.error().message);
        return call.reject(installed.error().message);
    }
    debug_log("updater", "installed version " + record.version);
    call.resolve(nullptr);
}

void install(const Call& call, const std::optional<FileIdentity>& started_from) {
    auto offer = find_offer(call);
    if (!offer) return call.reject(offer.error().message);
    const auto bytes_rid = read_rid(call, "bytesRid");
    if (!bytes_rid) return call.reject(bytes_rid.error().message);
    auto package = call.resources().get_as<DownloadedPackage>(*bytes_rid);
    if (!package) return call.reject(bridge::ResourceTable::invalid_text(*bytes_rid));
    run_detached(call, [call, record = (*offer)->record, package, started_from] {
        finish_install(call, record, package->bytes, started_from);
    });
}

// The last rollback on this computer for the page: the version that could not start, the one
// restored, why, whether it is still skipped, and whether this is the first time it is asked for
// (the restored version says so once).
void rollback(const UpdaterContext& context, const Call& call) {
    // Without a data directory the page gets the same null as when nothing was rolled back.
    if (!context.state_dir) return call.resolve(nullptr);
    UpdateState state(*context.state_dir);
    const auto last = state.last_rollback();
    if (!last) return call.resolve(nullptr);
    const bool first = state.tell_rollback();
    // `skipped` holds only while the blocked version is the very one reported; a block on another
    // version does not count.
    call.resolve(Json{{"version", last->version},
                      {"restored", last->restored},
                      {"reason", last->reason},
                      {"skipped", state.blocked_version() == last->version},
                      {"first", first}});
}

// "Try again": the rolled-back version is offered again.
void forget_rollback(const UpdaterContext& context, const Call& call) {
    const Json* version = find_member(call.args(), "version");
    if (!version || !version->is_string())
        return call.reject(bridge::invalid_arguments(call.operation(), "`version` must be a text"));
    if (context.state_dir) UpdateState(*context.state_dir).forget_rollback(version->get<std::string>());
    call.resolve(nullptr);
}

// "get_channel" and "set_channel": the release channel, "stable" or "beta", kept in the data
// directory; null from a build without a beta channel. Small file work, done on the calling thread.
void get_channel(const UpdaterContext& context, const Call& call) {
    if (context.settings.beta_endpoints.empty()) return call.resolve(nullptr);
    const bool beta = context.state_dir && read_release_channel(*context.state_dir) == ReleaseChannel::beta;
    call.resolve(beta ? "beta" : "stable");
}

void set_channel(const UpdaterContext& context, const Call& call) {
    const Json* channel = find_member(call.args(), "channel");
    if (!channel || !channel->is_string() || (*channel != "stable" && *channel != "beta"))
        return call.reject("invalid value for `channel`, expected \"stable\" or \"beta\"");
    if (context.settings.beta_endpoints.empty()) return call.reject("this build has no beta channel");
    if (!context.state_dir) return call.reject("there is no data directory to keep the release channel in");
    const auto chosen = *channel == "beta" ? ReleaseChannel::beta : ReleaseChannel::stable;
    if (auto written = write_release_channel(*context.state_dir, chosen); !written)
        return call.reject(written.error().message);
    debug_log("updater", std::string("release channel: ") + (chosen == ReleaseChannel::beta ? "beta" : "stable"));
    call.resolve(nullptr);
}

}  // namespace

bridge::OperationGroup updater_group(UpdaterContext context) {
    // The program file as the process was started from it: an installation over any other file
    // at that path (another window's update) is refused.
    std::optional<FileIdentity> started_from;
    // Prefers the AppImage just as `check` does when it picks the file to replace, so the identity
    // belongs to that same file. This has to happen before `context` is moved from below.
    if (context.environment.appimage)
        started_from = FileIdentity::of(*context.environment.appimage);
    else if (context.environment.executable)
        started_from = FileIdentity::of(*context.environment.executable);
    // The operations share one constant context, which lives as long as any of them does.
    auto shared = std::make_shared<const UpdaterContext>(std::move(context));
    bridge::OperationGroup group;
    group.name = "updater";
    group.operations.emplace("check", [shared](const Call& call) { check(*shared, call); });
    group.operations.emplace("rollback", [shared](const Call& call) { rollback(*shared, call); });
    group.operations.emplace("forget_rollback", [shared](const Call& call) { forget_rollback(*shared, call); });
    // The verified bytes go straight into the installation on the same worker and never become a
    // resource the page could name.
    group.operations.emplace("download_and_install", [started_from](const Call& call) {
        download(call, [started_from](const Call& c, const UpdateRecord& record, std::vector<unsigned char> package) {
            finish_install(c, record, package, started_from);
        });
    });
    // Stops after verification and keeps the bytes. The answer is their resource id, which the
    // page gives back to "install" as `bytesRid`.
    group.operations.emplace("download", [](const Call& call) {
        download(call, [](const Call& c, const UpdateRecord&, std::vector<unsigned char> package) {
            auto kept = std::make_shared<DownloadedPackage>();
            kept->bytes = std::move(package);
            c.resolve(c.resources().add(std::move(kept)));
        });
    });
    group.operations.emplace("install", [started_from](const Call& call) { install(call, started_from); });
    group.operations.emplace("get_channel", [shared](const Call& call) { get_channel(*shared, call); });
    group.operations.emplace("set_channel", [shared](const Call& call) { set_channel(*shared, call); });
    group.page_script = scripts::updater_namespace;
    return group;
}

}  // namespace mirastel::updater
