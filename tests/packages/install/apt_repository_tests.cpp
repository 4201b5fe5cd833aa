// The .deb registers the APT repository that the release tool publishes, and an installation
// updates from it with apt alone (as root, with dpkg and apt-get for real). apt reads only the
// sources file the package wrote, and keeps its lists and downloads in the test's folder; the
// package and every file the test adds are removed again, so the machine is left as found.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "harness/built_packages.hpp"
#include "harness/command.hpp"
#include "harness/openpgp_key.hpp"
#include "harness/release_site.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSources = "/etc/apt/sources.list.d/mirastel.sources";
const fs::path kDefaults = "/etc/default/mirastel";

std::string version_of(const fs::path& deb) {
    const auto name = deb.filename().string();
    return name.substr(9, name.rfind('_') - 9);
}

std::string installed_version() {
    return run_command({"dpkg-query", "-W", "-f", "${Version}", "mirastel"}).output;
}

// A file of the machine that the test writes: what was there before comes back at the end.
class MachineFile {
public:
    explicit MachineFile(fs::path path) : m_path(std::move(path)) {
        if (fs::exists(m_path)) m_before = read_file(m_path);
    }
    ~MachineFile() {
        if (m_before)
            write_file(m_path, *m_before);
        else
            fs::remove(m_path);
    }
    MachineFile(const MachineFile&) = delete;
    MachineFile& operator=(const MachineFile&) = delete;
    void write(const std::string& text) const { write_file(m_path, text); }

private:
    fs::path m_path;
    std::optional<std::string> m_before;
};

// The package is purged at the end, whatever happens in between.
class Installation {
public:
    Installation() {
        if (run_command({"dpkg-query", "-W", "mirastel"}).exit_status == 0)
            throw std::runtime_error("mirastel is already installed on this machine");
    }
    ~Installation() { run_command({"dpkg", "--purge", "mirastel"}); }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
    void install(const fs::path& deb) const { run_command_or_throw({"dpkg", "-i", deb.string()}); }
    void remove() const { run_command_or_throw({"dpkg", "--remove", "mirastel"}); }
    void purge() const { run_command_or_throw({"dpkg", "--purge", "mirastel"}); }
};

// apt-get with the package's sources file as its only source, its lists and downloads in `dir`,
// and the test CA trusted for the loopback site.
CommandResult apt_get(const fs::path& dir, const std::vector<std::string>& arguments) {
    for (const char* sub : {"lists/partial", "cache/archives/partial", "parts"}) fs::create_directories(dir / sub);
    std::vector<std::string> argv{"apt-get",
                                  "-o",
                                  "Dir::Etc::SourceList=" + kSources.string(),
                                  "-o",
                                  "Dir::Etc::SourceParts=" + (dir / "parts").string(),
                                  "-o",
                                  "Dir::State::Lists=" + (dir / "lists").string(),
                                  "-o",
                                  "Dir::Cache=" + (dir / "cache").string(),
                                  "-o",
                                  "Acquire::https::CaInfo=" + TestCa::shared().ca_file().string(),
                                  "-o",
                                  "APT::Sandbox::User=root"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_command(argv);
}

// apt-get update with every sources file of the machine that names the repository (and no other,
// so that no other site is asked): what a person's next `apt-get update` does with it.
CommandResult machine_update(const fs::path& dir, const std::string& uri) {
    fs::create_directories(dir / "machine");
    for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d"))
        if (entry.is_regular_file() && read_file(entry.path()).find(uri) != std::string::npos)
            fs::copy_file(entry.path(), dir / "machine" / entry.path().filename());
    for (const char* sub : {"lists/partial", "cache/archives/partial"}) fs::create_directories(dir / sub);
    return run_command(
        {"apt-get", "-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + (dir / "machine").string(),
         "-o", "Dir::State::Lists=" + (dir / "lists").string(), "-o", "Dir::Cache=" + (dir / "cache").string(), "-o",
         "Acquire::https::CaInfo=" + TestCa::shared().ca_file().string(), "-o", "APT::Sandbox::User=root", "update"});
}

void expect_clean_update(const CommandResult& result) {
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(result.output.find("W:"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("E:"), std::string::npos) << result.output;
}

// Replaces the package index, in every compression and under every by-hash name, with one that
// offers a package the signed Release does not know.
void change_package_index(const fs::path& site) {
    const auto dir = site / "download/apt/dists/stable/main/binary-amd64";
    const auto changed = dir.parent_path() / "Packages.changed";
    write_file(changed, read_file(dir / "Packages") +
                            "\nPackage: intruder\nVersion: 1.0\nArchitecture: amd64\n"
                            "Filename: pool/main/i/intruder.deb\nSize: 1\n");
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_file(entry.path());
        const std::string compress = bytes.starts_with("\x1f\x8b") ? "gzip -9n"
                                     : bytes.starts_with(
                                           "\xfd"
                                           "7zXZ")
                                         ? "xz"
                                         : "cat";
        run_command_or_throw({"sh", "-c", compress + " < \"$0\" > \"$1\"", changed.string(), entry.path().string()});
    }
}

// Both versions published once, for every test of the suite.
class AptRepository : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_site = new ReleaseSite(std::stoi(environment_value("MIRASTEL_PACKAGES_SITE_PORT")), MIRASTEL_RELEASE_TOOL);
        for (const char* dist : {"MIRASTEL_PACKAGES_DIR", "MIRASTEL_PACKAGES_NEXT_DIR"}) {
            const auto published =
                s_site->publish(environment_value(dist), environment_value("MIRASTEL_PACKAGES_REPO_KEY"));
            if (published.exit_status != 0) s_failure = published.output;
        }
    }
    static void TearDownTestSuite() {
        delete s_site;
        s_site = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_FAIL() << "installing a package needs root; skip this test with ctest -LE install";
        ASSERT_EQ(s_failure, "") << "publishing failed";
        s_site->serve(s_site->root());
    }
    static ReleaseSite* s_site;
    static std::string s_failure;
};
ReleaseSite* AptRepository::s_site = nullptr;
std::string AptRepository::s_failure;

TEST_F(AptRepository, InstalledPackageRegistersTheRepositoryAndUpgradesFromIt) {
    const auto current = deb_in(environment_value("MIRASTEL_PACKAGES_DIR"));
    const auto next = deb_in(environment_value("MIRASTEL_PACKAGES_NEXT_DIR"));
    auto& site = *s_site;
    TempDir dir("mirastel-apt");
    ASSERT_FALSE(fs::exists(kSources)) << "this machine already has " << kSources;
    MachineFile sources_file(kSources);
    Installation installation;

    installation.install(current);
    ASSERT_TRUE(fs::exists(kSources));
    const auto sources = read_file(kSources);
    for (const std::string& line :
         {std::string("Types: deb"), "URIs: " + site.base_url() + "/download/apt", std::string("Suites: stable"),
          std::string("Components: main"), std::string("Architectures: amd64"),
          std::string("Signed-By: /usr/share/keyrings/mirastel-archive-keyring.gpg")})
        EXPECT_NE(sources.find("\n" + line + "\n"), std::string::npos) << line << "\n" << sources;
    EXPECT_EQ(fs::status(kSources).permissions(), fs::perms(0644));

    const auto updated = apt_get(dir / "good", {"update"});
    ASSERT_EQ(updated.exit_status, 0) << updated.output;
    EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
    const auto upgraded = apt_get(dir / "good", {"install", "--only-upgrade", "-y", "mirastel"});
    ASSERT_EQ(upgraded.exit_status, 0) << upgraded.output;
    EXPECT_EQ(installed_version(), version_of(next));
    const auto reported = run_command_or_throw({"/usr/bin/mirastel", "--version"});
    EXPECT_NE(reported.find(version_of(next)), std::string::npos) << reported;

    // A changed index, or a Release signed by a key the package does not trust: apt refuses.
    const auto changed_index = site.copy("changed-index");
    change_package_index(changed_index);
    const OpenPgpKey other_key("Someone Else");
    const auto other_signer = site.copy("other-signer");
    other_key.sign(other_signer / "download/apt/dists/stable/Release",
                   other_signer / "download/apt/dists/stable/InRelease");
    const struct {
        const char* what;
        fs::path site;
        std::regex message;
    } refusals[] = {
        {"a changed package index", changed_index, std::regex("Hash Sum mismatch|File has unexpected size")},
        {"another key's InRelease", other_signer, std::regex("NO_PUBKEY")}};
    for (const auto& c : refusals) {
        site.serve(c.site);
        const auto refused = apt_get(dir / c.what, {"update"});
        EXPECT_NE(refused.exit_status, 0) << c.what << "\n" << refused.output;
        EXPECT_TRUE(std::regex_search(refused.output, c.message)) << c.what << "\n" << refused.output;
    }

    // Removing the package removes its keyring, and the sources file it wrote goes with it: the
    // machine's apt-get update keeps working, after the removal and after the purge.
    site.serve(site.root());
    installation.remove();
    EXPECT_FALSE(fs::exists(kSources));
    expect_clean_update(machine_update(dir / "removed", site.base_url() + "/download/apt"));
    installation.purge();
    EXPECT_FALSE(fs::exists(kSources));
    EXPECT_FALSE(fs::exists("/var/lib/mirastel"));
    expect_clean_update(machine_update(dir / "purged", site.base_url() + "/download/apt"));
}

// The README's manual set-up (the published keyring and the sources entry written by hand): apt
// reads the repository, and installing and then removing the package leaves no entry without
// its key behind.
TEST_F(AptRepository, ManualSetUpFromTheReadmeSurvivesInstallingAndRemovingThePackage) {
    const fs::path keyring = "/usr/share/keyrings/mirastel-archive-keyring.gpg";
    ASSERT_FALSE(fs::exists(kSources)) << "this machine already has " << kSources;
    ASSERT_FALSE(fs::exists(keyring)) << "this machine already has " << keyring;
    TempDir dir("mirastel-apt-manual");
    const auto uri = s_site->base_url() + "/download/apt";
    MachineFile sources_file(kSources);
    MachineFile keyring_file(keyring);
    keyring_file.write(read_file(s_site->root() / "download/mirastel-archive-keyring.gpg"));
    sources_file.write("Types: deb\nURIs: " + uri +
                       "\nSuites: stable\nComponents: main\nArchitectures: amd64\n"
                       "Signed-By: /usr/share/keyrings/mirastel-archive-keyring.gpg\n");
    expect_clean_update(machine_update(dir / "manual", uri));
    Installation installation;
    installation.install(deb_in(environment_value("MIRASTEL_PACKAGES_DIR")));
    expect_clean_update(machine_update(dir / "installed", uri));
    installation.remove();
    expect_clean_update(machine_update(dir / "removed", uri));
    installation.purge();
    expect_clean_update(machine_update(dir / "purged", uri));
}

// The package leaves alone a machine that declined the repository, already lists it, or holds
// a sources file a person changed (which survives the purge too).
TEST(AptRepositorySources, LeavesTheMachinesOwnSourcesAlone) {
    if (geteuid() != 0) FAIL() << "installing a package needs root; skip this test with ctest -LE install";
    const auto deb = deb_in(environment_value("MIRASTEL_PACKAGES_DIR"));
    const std::string uri = "https://127.0.0.1:" + environment_value("MIRASTEL_PACKAGES_SITE_PORT") + "/download/apt";
    const fs::path other_list = "/etc/apt/sources.list.d/mirastel-test-other.list";
    const struct {
        const char* what;
        fs::path file;
        std::string text;
    } cases[] = {
        {"add_repository=no", kDefaults, "# Set by the test\nadd_repository=no\n"},
        {"another file names the repository", other_list,
         "deb [signed-by=/usr/share/keyrings/mirastel-archive-keyring.gpg] " + uri + "/ stable main\n"},
        {"a changed sources file", kSources, "Types: deb\nURIs: " + uri + "\nSuites: stable\nComponents: main\n"},
    };
    ASSERT_FALSE(fs::exists(kSources)) << "this machine already has " << kSources;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MachineFile sources_file(kSources);
        MachineFile setting(c.file);
        setting.write(c.text);
        Installation installation;
        installation.install(deb);
        EXPECT_EQ(fs::exists(kSources), c.file == kSources);
        EXPECT_EQ(read_file(c.file), c.text);
        installation.purge();
        EXPECT_EQ(fs::exists(kSources), c.file == kSources);
    }
    EXPECT_FALSE(fs::exists(kSources));
    EXPECT_FALSE(fs::exists(other_list));
}

}  // namespace
}  // namespace mirastel::test
