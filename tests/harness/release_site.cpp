#include "harness/release_site.hpp"

namespace mirastel::test {

namespace fs = std::filesystem;

ReleaseSite::ReleaseSite(int port, fs::path release_tool)
    : m_release_tool(std::move(release_tool)),
      m_served(root()),
      m_site(
          [this](httplib::Server& server) {
              server.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
                  const std::string relative = request.matches[1].str();
                  fs::path file;
                  {
                      std::lock_guard lock(m_mutex);
                      file = m_served / relative;
                  }
                  if (relative.find("..") != std::string::npos || !fs::is_regular_file(file)) {
                      response.status = 404;
                      return;
                  }
                  response.set_content(read_file(file), "application/octet-stream");
              });
          },
          true, SiteCertificate::trusted, port) {
    run_command_or_throw(
        {"minisign", "-G", "-W", "-p", (m_dir / "minisign.pub").string(), "-s", (m_dir / "minisign.key").string()});
}

CommandResult ReleaseSite::publish(const fs::path& dist, const fs::path& repo_key) {
    return publish(dist, {"--repo-key", repo_key.string()}, "");
}

CommandResult ReleaseSite::publish(const fs::path& dist, const std::vector<std::string>& repo_options,
                                   const std::string& environment) {
    std::vector<std::string> argv{"/bin/sh",
                                  "-c",
                                  environment + " MIRASTEL_RELEASE_TOOL=\"$0\" exec \"$@\"",
                                  m_release_tool.string(),
                                  MIRASTEL_SOURCE_DIR "/scripts/release.sh",
                                  "--key",
                                  (m_dir / "minisign.key").string(),
                                  "--pubkey",
                                  (m_dir / "minisign.pub").string(),
                                  "--site",
                                  root().string()};
    argv.insert(argv.end(), repo_options.begin(), repo_options.end());
    argv.push_back(dist.string());
    return run_command(argv);
}

std::vector<std::string> ReleaseSite::publish_command(const fs::path& dist,
                                                      const std::vector<std::string>& repo_options) const {
    std::vector<std::string> argv{m_release_tool.string(),
                                  "--key",
                                  (m_dir / "minisign.key").string(),
                                  "--pubkey",
                                  (m_dir / "minisign.pub").string(),
                                  "--site",
                                  root().string()};
    argv.insert(argv.end(), repo_options.begin(), repo_options.end());
    argv.push_back(dist.string());
    return argv;
}

fs::path ReleaseSite::copy(const std::string& name) const {
    const auto target = m_dir / name;
    fs::remove_all(target);
    fs::copy(root(), target, fs::copy_options::recursive);
    return target;
}

void ReleaseSite::serve(const fs::path& root) {
    std::lock_guard lock(m_mutex);
    m_served = root;
}

}  // namespace mirastel::test
