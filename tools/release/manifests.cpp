/*
 * Builds release manifests as ordered JSON, edits them in place and picks from published releases
 * the one a channel falls back to. A new manifest leaves release_manifest without serial or
 * expiry; stamp adds these, and manifest_text gives the text. The readers check types first, so a
 * malformed member is passed over rather than throwing. Withdrawn versions are matched as
 * canonical text, while the choice of a replacement goes by semver order.
 */
#include "manifests.hpp"

#include <algorithm>

#include "support/json.hpp"

namespace mirastel::release {

Json release_manifest(const NewRelease& release, const std::vector<std::string>& withdrawn) {
    Json manifest;
    manifest["version"] = release.version.to_string();
    manifest["notes"] = release.notes ? Json(*release.notes) : Json(nullptr);
    manifest["pub_date"] = release.pub_date;
    // ordered_json keeps its members in a vector, so adding one to manifest can move the others:
    // platforms must not be used once the next member is added.
    auto& platforms = manifest["platforms"] = Json::object();
    for (const auto& entry : release.packages)
        platforms[entry.key] = {
            {"url", entry.url}, {"signature", entry.signature}, {"size", entry.size}, {"sha256", entry.sha256}};
    // 100 and no value both leave the member out; 0 is written as percent 0.
    if (release.rollout && *release.rollout < 100) manifest["rollout"] = {{"percent", *release.rollout}};
    for (const auto& version : withdrawn) add_withdrawn(manifest, version);
    return manifest;
}

void stamp(Json& manifest, std::uint64_t serial, const std::string& expires) {
    manifest["serial"] = serial;
    manifest["expires"] = expires;
}

std::uint64_t serial_of(const Json& manifest) {
    const auto it = manifest.find("serial");
    // A non-negative whole number parses as unsigned, so a string, -1 or 1.5 gives 0, as does a
    // number above kMaxSerial.
    if (it == manifest.end() || !it->is_number_unsigned()) return 0;
    const auto serial = it->get<std::uint64_t>();
    return serial <= kMaxSerial ? serial : 0;
}

std::string utc_text(std::time_t now, int days) {
    const std::time_t at = now + static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string manifest_text(const Json& manifest) {
    // dump throws when a string is not valid UTF-8, as the notes might be; main catches that and
    // exits with 1.
    return manifest.dump(2) + "\n";
}

Result<updater::ReleaseManifest> read_back(std::string_view text) {
    const auto raw = mirastel::Json::parse(text, nullptr, false);
    if (raw.is_discarded()) return fail("not JSON");
    return updater::read_manifest(raw, text);
}

std::vector<std::string> withdrawn_of(const Json& manifest) {
    std::vector<std::string> list;
    const auto it = manifest.find("withdrawn");
    if (it == manifest.end() || !it->is_array()) return list;
    for (const auto& entry : *it)
        if (entry.is_string())
            if (auto version = semver::parse_lenient(entry.get<std::string>())) {
                // Canonical text makes two spellings of one version a single entry; entries that
                // do not parse are left out.
                auto text = version->to_string();
                if (std::ranges::find(list, text) == list.end()) list.push_back(std::move(text));
            }
    return list;
}

void add_withdrawn(Json& manifest, const std::string& version) {
    auto list = withdrawn_of(manifest);
    if (std::ranges::find(list, version) == list.end()) list.push_back(version);
    manifest["withdrawn"] = list;
}

void change_rollout(Json& manifest, RolloutChange change, unsigned percent) {
    Json rollout =
        manifest.contains("rollout") && manifest["rollout"].is_object() ? manifest["rollout"] : Json::object();
    switch (change) {
        case RolloutChange::percent:
            rollout["percent"] = percent;
            break;
        case RolloutChange::pause:
            rollout["paused"] = true;
            break;
        case RolloutChange::resume:
            rollout.erase("paused");
            break;
    }
    // A percent of 100 is the same as none: percent 100 with paused true becomes paused alone, and
    // a rollout left empty goes altogether.
    if (rollout.contains("percent") && rollout["percent"] == 100) rollout.erase("percent");
    if (rollout.empty())
        manifest.erase("rollout");
    else
        manifest["rollout"] = rollout;
}

std::vector<std::string> default_channels(const semver::Version& version) {
    if (version.pre.empty()) return {kStable, kBeta};
    return {kBeta};
}

std::optional<PublishedRelease> read_record(const semver::Version& version, std::string_view text) {
    auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    PublishedRelease release{version, json, default_channels(version), false};
    if (const auto it = json.find(kChannelsMember); it != json.end()) {
        // The default channels hold when the member is absent. A member that is no array leaves
        // the list empty, so replacement never picks this release.
        release.channels.clear();
        if (it->is_array())
            for (const auto& channel : *it)
                if (channel.is_string()) release.channels.push_back(channel.get<std::string>());
        release.manifest.erase(kChannelsMember);
    }
    if (const auto it = json.find("rollout"); it != json.end() && it->is_object())
        if (const auto paused = it->find("paused"); paused != it->end() && paused->is_boolean())
            release.paused = paused->get<bool>();
    return release;
}

// The result points into releases, so it holds while that vector is unchanged; null when no
// release qualifies. The list needs no order: 1.10.0 beats 1.9.0 wherever each stands.
const PublishedRelease* replacement(const std::vector<PublishedRelease>& releases, const std::string& channel,
                                    const std::vector<std::string>& withdrawn) {
    const PublishedRelease* best = nullptr;
    for (const auto& release : releases) {
        if (std::ranges::find(release.channels, channel) == release.channels.end()) continue;
        if (release.paused || std::ranges::find(withdrawn, release.version.to_string()) != withdrawn.end()) continue;
        if (!best || semver::compare(release.version, best->version) > 0) best = &release;
    }
    return best;
}

Json offer_instead(const Json& manifest, const PublishedRelease& release) {
    static constexpr const char* kOffered[] = {"version", "notes", "pub_date", "platforms", "url", "signature"};
    // Members in the usual order: the offered release first, release control last.
    Json result;
    for (const char* member : kOffered)
        if (release.manifest.contains(member)) result[member] = release.manifest[member];
    for (const auto& [key, value] : manifest.items()) {
        if (std::ranges::find_if(kOffered, [&](const char* m) { return key == m; }) != std::end(kOffered)) continue;
        // The rollout was set for the version being replaced, so it is dropped; the offered
        // release's own rollout is not copied either.
        if (key == "rollout") continue;
        result[key] = value;
    }
    return result;
}

}  // namespace mirastel::release
