// The commands that change a published release: --rollout N VERSION, --pause VERSION,
// --resume VERSION and --withdraw VERSION. Each rewrites the channels' manifests (and the
// release's own record) under the site's lock, as one transaction.

#include <iostream>

#include "commands.hpp"
#include "transaction.hpp"

namespace mirastel::release {
namespace {

namespace fs = std::filesystem;

const char* action_name(Command command) {
    switch (command) {
        case Command::rollout:
            return "rollout";
        case Command::pause:
            return "pause";
        case Command::resume:
            return "resume";
        case Command::withdraw:
            return "withdraw";
        default:
            return "";
    }
}

const char* action_noun(Command command) {
    switch (command) {
        case Command::rollout:
            return "rollout change";
        case Command::pause:
            return "pause";
        case Command::resume:
            return "resumption";
        case Command::withdraw:
            return "withdrawal";
        default:
            return "";
    }
}

}  // namespace

int change(const Options& options, const Defaults& defaults, FileSystem& files) {
    const auto base_url = check_base_url(options.base_url);
    if (!base_url) return refuse(base_url.error().message);
    // v0.3.0 names 0.3.0, as in the manifests.
    std::string wanted = options.operand;
    while (wanted.starts_with('v')) wanted.erase(0, 1);
    const auto version = semver::parse(wanted);
    if (!version)
        return refuse("\"" + wanted + "\" is not a semantic version: " + version.error().message + "; nothing changed");
    const auto canonical = version->to_string();
    const Site site(options.site);
    if (!fs::is_directory(site.download())) return refuse("nothing is published in " + site.root().string());
    WorkFolder work;
    auto keys = open_update_keys(options.keys, options.pubkey.value_or(defaults.pubkey), work.path());
    if (!keys) return refuse(keys.error().message);

    auto lock = SiteLock::take(site.root());
    if (!lock) return refuse(lock.error().message);
    if (auto recovered = recover_interrupted(files, site.root()); !recovered) return refuse(recovered.error().message);
    const auto folder = site.download() / canonical;
    if (options.command == Command::withdraw && !files.is_dir(folder))
        return refuse(canonical + " is not published: there is no folder " + folder.string());

    struct Changed {
        std::string channel;
        Json manifest;
        std::uint64_t serial;  // of the manifest it replaces
    };
    std::vector<Changed> changed;
    std::string offered;
    const auto releases = options.command == Command::withdraw ? site.published_releases(files, *base_url)
                                                               : std::vector<PublishedRelease>{};
    for (const auto* channel : {kStable, kBeta}) {
        auto published = site.channel_manifest(files, channel);
        if (!published) return refuse(published.error().message + "; nothing changed");
        if (!*published) continue;
        const auto& current = **published;
        offered +=
            (offered.empty() ? "" : ", ") + std::string(channel) + "/ offers " + current.manifest.version.to_string();
        const bool offers =
            current.manifest.version == *version || semver::compare(current.manifest.version, *version) == 0;
        auto manifest = current.json;
        switch (options.command) {
            case Command::rollout:
            case Command::pause:
            case Command::resume:
                if (!offers) continue;
                change_rollout(manifest,
                               options.command == Command::rollout ? RolloutChange::percent
                               : options.command == Command::pause ? RolloutChange::pause
                                                                   : RolloutChange::resume,
                               options.rollout.value_or(100));
                break;
            case Command::withdraw: {
                add_withdrawn(manifest, canonical);
                if (offers) {
                    // The newest release this channel offered that is neither withdrawn nor paused.
                    const auto* instead = replacement(releases, channel, withdrawn_of(manifest));
                    if (!instead)
                        return refuse("no other published version can be offered in place of " + canonical + " under " +
                                      channel + "/; nothing changed");
                    manifest = offer_instead(manifest, *instead);
                    complete_package_sizes(manifest, files, site.download() / instead->version.to_string());
                }
                break;
            }
            default:
                break;
        }
        changed.push_back({channel, std::move(manifest), serial_of(current.json)});
    }
    if (changed.empty())
        return refuse(canonical + " is not the version published under latest/ or beta/ (" +
                      (offered.empty() ? std::string("no manifest there") : offered) + "); nothing changed");

    Transaction transaction(files, site.root(), std::string(action_noun(options.command)) + " of " + canonical);
    const auto staged = [&]() -> Result<void> {
        if (auto begun = transaction.begin(); !begun) return begun;
        for (const auto& entry : changed)
            if (auto put = put_channel_manifest(files, transaction, entry.channel, entry.manifest, entry.serial, *keys,
                                                options.valid_days, work.path());
                !put)
                return std::unexpected(put.error());
        // The release's record keeps its rollout, for a later withdrawal to see a paused release.
        if (options.command != Command::withdraw) {
            if (auto record_text = files.read_file(folder / "release.json")) {
                auto record = Json::parse(*record_text, nullptr, false);
                if (record.is_object()) {
                    change_rollout(record,
                                   options.command == Command::rollout ? RolloutChange::percent
                                   : options.command == Command::pause ? RolloutChange::pause
                                                                       : RolloutChange::resume,
                                   options.rollout.value_or(100));
                    const auto text = manifest_text(record);
                    if (text != *record_text) {
                        auto path = transaction.put("download/" + canonical + "/release.json");
                        if (!path) return std::unexpected(path.error());
                        if (auto written = files.write_file(*path, text); !written) return written;
                    }
                }
            }
        }
        return {};
    }();
    if (!staged) {
        refuse(staged.error().message);
        for (const auto& line : transaction.abandon().left) refuse("left: " + line);
        return refuse("nothing changed");
    }
    if (const int status = apply_or_report(transaction, "nothing changed"); status != 0) return status;
    std::string written;
    for (const auto& entry : changed) written += " " + entry.channel + "/" + kManifestName;
    std::cout << "Changed " << canonical << " (" << action_name(options.command)
              << (options.command == Command::rollout ? " " + std::to_string(*options.rollout) : std::string())
              << "):" << written << "\n";
    return 0;
}

}  // namespace mirastel::release
