/*
 * Reads what is already published below download/ and keeps runs on one site apart. A channel's
 * manifest is read strictly, so a damaged one is an error. Version folders are read leniently: one
 * without a usable record gets a manifest rebuilt from its signature files, and is left out when
 * that yields nothing. The lock is an flock that lives as long as the object owning the
 * descriptor.
 */
#include "site.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "encoding.hpp"

namespace mirastel::release {
namespace {

namespace fs = std::filesystem;

// The manifest of a release published before folders kept a record: made from the signatures.
std::optional<Json> manifest_from_folder(FileSystem& files, const fs::path& folder, const std::string& version,
                                         const std::string& base_url) {
    Json manifest;
    manifest["version"] = version;
    manifest["notes"] = nullptr;
    Json platforms = Json::object();
    const std::pair<const char*, const char*> kinds[] = {
        {".AppImage", "linux-x86_64-appimage"}, {".deb", "linux-x86_64-deb"}, {".rpm", "linux-x86_64-rpm"}};
    auto names = files.list_dir(folder);
    std::ranges::sort(names);
    for (const auto& name : names)
        for (const auto& [suffix, key] : kinds) {
            if (!name.ends_with(suffix)) continue;
            auto signature = files.read_file(folder / (name + ".minisig"));
            if (!signature) continue;
            // Names come in sorted order and a later one overwrites an earlier one: of signed
            // a.deb and b.deb, the linux-x86_64-deb entry names b.deb.
            platforms[key] = {{"url", base_url + "/download/" + version + "/" + name},
                              {"signature", base64(*signature)}};
        }
    if (platforms.empty()) return std::nullopt;
    manifest["platforms"] = platforms;
    return manifest;
}

}  // namespace

Result<std::optional<ChannelManifest>> Site::channel_manifest(FileSystem& files, const std::string& channel) const {
    const auto path = download() / channel / kManifestName;
    // Tested apart from the read, so that a channel without a manifest gives an empty result and
    // an unreadable manifest gives an error.
    if (!files.identity(path)) return std::optional<ChannelManifest>();
    auto text = files.read_file(path);
    if (!text) return std::unexpected(text.error());
    auto json = Json::parse(*text, nullptr, false);
    auto manifest = read_back(*text);
    if (json.is_discarded() || !manifest)
        return fail(path.string() + ": not a release manifest with a version" +
                    (manifest ? std::string() : ": " + manifest.error().message));
    return ChannelManifest{channel, std::move(*text), std::move(json), std::move(*manifest)};
}

std::vector<PublishedRelease> Site::published_releases(FileSystem& files, const std::string& base_url) const {
    std::vector<PublishedRelease> releases;
    for (const auto& name : files.list_dir(download())) {
        const auto version = semver::parse(name);
        // Channel folders lie below download/ too. The name must be exactly the version's own
        // spelling, because it is reused in paths and URLs.
        if (!version || version->to_string() != name || !files.is_dir(download() / name)) continue;
        const auto folder = download() / name;
        if (auto record = files.read_file(folder / "release.json"))
            if (auto release = read_record(*version, *record)) {
                releases.push_back(std::move(*release));
                continue;
            }
        if (auto manifest = manifest_from_folder(files, folder, name, base_url))
            releases.push_back({*version, std::move(*manifest), default_channels(*version), false});
    }
    return releases;
}

Result<SiteLock> SiteLock::take(const fs::path& site) {
    // Programs started with exec do not inherit the descriptor; one that did could keep the site
    // locked after this process closed its own.
    const int fd = open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(site.string() + ": " + os_error_text(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "release: waiting for another release to " << site.string() << " to finish\n";
        while (flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                close(fd);
                return fail(site.string() + ": cannot lock: " + os_error_text(errno));
            }
    }
    return SiteLock(fd);
}

SiteLock::~SiteLock() {
    // Closing the descriptor releases the lock; a moved-from object holds -1 and has nothing to
    // release.
    if (m_fd >= 0) close(m_fd);
}

}  // namespace mirastel::release
