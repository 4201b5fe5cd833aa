#pragma once
// The download site the release tool writes: where things are, its lock, and what is published.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "file_system.hpp"
#include "manifests.hpp"
#include "support/error.hpp"

namespace mirastel::release {

// A channel's manifest as published, read through the updater's reader.
struct ChannelManifest {
    std::string channel;  // kStable or kBeta
    std::string text;
    Json json;
    updater::ReleaseManifest manifest;
};

class Site {
public:
    explicit Site(std::filesystem::path root) : m_root(std::move(root)) {}

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path download() const { return m_root / "download"; }
    // Relative to the site, as transactions name targets.
    static std::string manifest_target(const std::string& channel) {
        return std::string("download/") + channel + "/" + kManifestName;
    }

    // The channel's manifest; none when there is none; an error when it cannot be read.
    Result<std::optional<ChannelManifest>> channel_manifest(FileSystem& files, const std::string& channel) const;

    // The releases whose folders are below download/, with their records.
    std::vector<PublishedRelease> published_releases(FileSystem& files, const std::string& base_url) const;

private:
    std::filesystem::path m_root;
};

// Holds the lock of a site folder (flock on the folder) until destroyed. Says so when another
// run holds it, then waits.
class SiteLock {
public:
    static Result<SiteLock> take(const std::filesystem::path& site);
    SiteLock(SiteLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    SiteLock& operator=(SiteLock&&) = delete;
    ~SiteLock();

private:
    explicit SiteLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace mirastel::release
