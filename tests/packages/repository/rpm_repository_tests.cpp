// The DNF repository that the release tool publishes, read with the .repo file and key that the
// .rpm installs: rpm verifies the published packages' signatures, and Debian's dnf, run in a
// private installation root against the loopback site, verifies the signed metadata.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "harness/built_packages.hpp"
#include "harness/command.hpp"
#include "harness/release_site.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;

// The version in a package's name (mirastel-0.3.0-1.x86_64.rpm).
std::string version_of(const fs::path& rpm) {
    const auto name = rpm.filename().string();
    return name.substr(9, name.rfind('-') - 9);
}

fs::path rpm_in(const fs::path& dir) {
    const std::regex name(R"(mirastel-[0-9].*\.x86_64\.rpm)");
    for (const auto& entry : fs::directory_iterator(dir))
        if (std::regex_match(entry.path().filename().string(), name)) return entry.path();
    throw std::runtime_error("no .rpm package in " + dir.string());
}

class RpmRepository : public testing::Test {
protected:
    // Both versions are published once for the suite.
    static void SetUpTestSuite() {
        s_site = new ReleaseSite(std::stoi(environment_value("MIRASTEL_PACKAGES_SITE_PORT")), MIRASTEL_RELEASE_TOOL);
        const auto key = environment_value("MIRASTEL_PACKAGES_REPO_KEY");
        for (const char* dist : {"MIRASTEL_PACKAGES_DIR", "MIRASTEL_PACKAGES_NEXT_DIR"}) {
            const auto published = s_site->publish(environment_value(dist), key);
            if (published.exit_status != 0) s_failure += published.output;
        }
    }
    static void TearDownTestSuite() {
        delete s_site;
        s_site = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(s_failure, "") << "publishing failed";
        m_site.serve(m_site.root());
        // The installation root holds what the package installs: its .repo file and key.
        fs::create_directories(m_root);
        run_command_or_throw({"sh", "-c", "rpm2archive - < \"$0\" | tar -xz -C \"$1\"",
                              rpm_in(environment_value("MIRASTEL_PACKAGES_DIR")).string(), m_root.string()});
    }
    void TearDown() override {
        // dnf leaves an agent running for each keyring it made.
        const auto cache = m_root / "var/cache/dnf";
        if (!fs::exists(cache)) return;
        for (const auto& entry : fs::directory_iterator(cache))
            if (fs::exists(entry.path() / "pubring"))
                run_command({"gpgconf", "--homedir", (entry.path() / "pubring").string(), "--kill", "gpg-agent"});
    }

    // dnf in the private root with the packaged .repo file; only its key is looked up there (dnf
    // reads a file:// key from the machine's own root).
    // `strict`: a repository that cannot be read fails dnf (the packaged file skips it).
    CommandResult dnf(const std::vector<std::string>& arguments, bool strict = true) {
        fs::remove_all(m_root / "var/cache/dnf");
        std::vector<std::string> argv{"dnf",
                                      "-y",
                                      "--installroot=" + m_root.string(),
                                      "--releasever=1",
                                      "--setopt=reposdir=" + (m_root / "etc/yum.repos.d").string(),
                                      "--setopt=mirastel.gpgkey=file://" + key_file().string(),
                                      "--setopt=mirastel.sslcacert=" + TestCa::shared().ca_file().string()};
        if (strict) argv.push_back("--setopt=mirastel.skip_if_unavailable=False");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto result = run_command(argv);
        TearDown();
        return result;
    }
    fs::path key_file() const { return m_root / "etc/pki/rpm-gpg/RPM-GPG-KEY-mirastel"; }

    static ReleaseSite* s_site;
    static std::string s_failure;
    TempDir m_dir{"mirastel-rpm-repository"};
    fs::path m_root = m_dir / "root";
    ReleaseSite& m_site = *s_site;
};
ReleaseSite* RpmRepository::s_site = nullptr;
std::string RpmRepository::s_failure;

TEST_F(RpmRepository, PublishedPackagesCarrySignaturesOfThePackagedKey) {
    const auto rpmdb = m_dir / "rpmdb";
    fs::create_directories(rpmdb);
    run_command_or_throw({"rpm", "--dbpath", rpmdb.string(), "--import", key_file().string()});
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(m_site.root() / "download/rpm")) {
        if (entry.path().extension() != ".rpm") continue;
        const auto result = run_command({"rpm", "--dbpath", rpmdb.string(), "-K", entry.path().string()});
        EXPECT_EQ(result.exit_status, 0) << result.output;
        EXPECT_NE(result.output.find(": digests signatures OK"), std::string::npos) << result.output;
        // One file: the one in the version's folder is the same, signed one.
        const auto version = version_of(entry.path());
        EXPECT_EQ(read_file(m_site.root() / "download" / version / entry.path().filename()), read_file(entry.path()));
        ++checked;
    }
    EXPECT_EQ(checked, 2) << "the older release's package stays";
    // The repository file is a configuration file that an upgrade leaves alone once changed.
    const auto flags = run_command_or_throw({"rpm", "-qp", "--qf", "[%{FILENAMES} %{FILEFLAGS:fflags}\\n]",
                                             rpm_in(environment_value("MIRASTEL_PACKAGES_DIR")).string()});
    EXPECT_NE(flags.find("/etc/yum.repos.d/mirastel.repo cn\n"), std::string::npos) << flags;
}

TEST_F(RpmRepository, DnfVerifiesTheSignedMetadataAndRefusesAChangedOne) {
    const auto repo = read_file(m_root / "etc/yum.repos.d/mirastel.repo");
    for (const std::string& line :
         {"baseurl=" + m_site.base_url() + "/download/rpm", std::string("gpgcheck=1"), std::string("repo_gpgcheck=1"),
          std::string("gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-mirastel"), std::string("type=rpm-md"),
          std::string("skip_if_unavailable=True"), std::string("metadata_expire=12h")})
        EXPECT_NE(repo.find("\n" + line + "\n"), std::string::npos) << line << "\n" << repo;

    const auto next = "mirastel " + version_of(rpm_in(environment_value("MIRASTEL_PACKAGES_NEXT_DIR")));
    const auto listed = dnf({"repoquery", "--qf", "%{name} %{version}", "mirastel"});
    EXPECT_EQ(listed.exit_status, 0) << listed.output;
    EXPECT_NE(listed.output.find(next + "\n"), std::string::npos) << listed.output;

    const auto changed = m_site.copy("changed");
    const auto repomd = changed / "download/rpm/repodata/repomd.xml";
    auto text = read_file(repomd);
    text.insert(text.find("<revision>") + 10, "1");
    write_file(repomd, text);
    m_site.serve(changed);
    const auto refused = dnf({"repoquery", "--qf", "%{name} %{version}", "mirastel"});
    EXPECT_NE(refused.exit_status, 0) << refused.output;
    EXPECT_NE(refused.output.find("repomd.xml GPG signature verification error"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find(next), std::string::npos) << refused.output;

    // A repository that cannot be read (a release without it, a site that is down) leaves the
    // machine's dnf working: the repository is skipped, as the packaged .repo file says.
    const auto empty = m_dir / "empty-site";
    fs::create_directories(empty);
    m_site.serve(empty);
    const auto skipped = dnf({"makecache"}, false);
    EXPECT_EQ(skipped.exit_status, 0) << skipped.output;
}

}  // namespace
}  // namespace mirastel::test
