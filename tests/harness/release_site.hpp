#pragma once
// A download site written by the release tool (scripts/release.sh running mirastel-release, with a
// minisign key made here) and served over loopback HTTPS as plain files, for the package-repository tests. The
// folder it serves can be switched to another one (a tampered copy, say).
//
// Thread safety: files are served on the site's threads; serve() may be called from any thread.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "harness/command.hpp"
#include "harness/temp_dir.hpp"
#include "harness/tls_site.hpp"

namespace mirastel::test {

class ReleaseSite {
public:
    // `release_tool`: the mirastel-release that scripts/release.sh runs (MIRASTEL_RELEASE_TOOL).
    ReleaseSite(int port, std::filesystem::path release_tool);

    // Publishes the packages in `dist` with the repository key file `repo_key`.
    CommandResult publish(const std::filesystem::path& dist, const std::filesystem::path& repo_key);
    // Publishes with other repository options (--repo-key KEY..., --no-repositories), the release
    // tool started under `environment` (NAME=VALUE words a shell puts before the command).
    CommandResult publish(const std::filesystem::path& dist, const std::vector<std::string>& repo_options,
                          const std::string& environment);

    // The release tool's own command line for that publication, for a run under the rename killer.
    std::vector<std::string> publish_command(const std::filesystem::path& dist,
                                             const std::vector<std::string>& repo_options) const;

    // The folder the release tool writes (its download/ is below).
    std::filesystem::path root() const { return m_dir / "site"; }
    // A copy of the site in a new folder, to change without touching the published one.
    std::filesystem::path copy(const std::string& name) const;
    void serve(const std::filesystem::path& root);
    std::string base_url() const { return m_site.base_url(); }

private:
    TempDir m_dir{"mirastel-release-site"};
    std::filesystem::path m_release_tool;
    mutable std::mutex m_mutex;
    std::filesystem::path m_served;
    TlsSite m_site;
};

}  // namespace mirastel::test
