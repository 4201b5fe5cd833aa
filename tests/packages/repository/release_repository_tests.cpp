// The release tool's repository step as the machines that read the repositories see it: a
// release killed on the way is undone by the next run, which leaves the site byte for byte as it
// was, or finished; packages that register the repositories are never published without them;
// and the repository key changes from one key to another over three releases while a client's
// apt-get update and dnf never fail.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness/built_packages.hpp"
#include "harness/command.hpp"
#include "harness/key_packages.hpp"
#include "harness/openpgp_key.hpp"
#include "harness/release_site.hpp"
#include "harness/rename_killer.hpp"
#include "harness/temp_dir.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;

// Every path below `dir` with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files[entry.path().string()] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
    return files;
}

// apt-get update of a client whose only source is the site's repository, trusting `keyring`.
CommandResult apt_update(const fs::path& dir, const std::string& base_url, const fs::path& keyring) {
    for (const char* sub : {"lists/partial", "cache/archives/partial", "parts"}) fs::create_directories(dir / sub);
    write_file(dir / "mirastel.sources", "Types: deb\nURIs: " + base_url +
                                             "/download/apt\nSuites: stable\nComponents: main\n"
                                             "Architectures: amd64\nSigned-By: " +
                                             keyring.string() + "\n");
    return run_command({"apt-get", "-o", "Dir::Etc::SourceList=" + (dir / "mirastel.sources").string(), "-o",
                        "Dir::Etc::SourceParts=" + (dir / "parts").string(), "-o",
                        "Dir::State::Lists=" + (dir / "lists").string(), "-o", "Dir::Cache=" + (dir / "cache").string(),
                        "-o", "Acquire::https::CaInfo=" + TestCa::shared().ca_file().string(), "-o",
                        "APT::Sandbox::User=root", "-o", "Acquire::GzipIndexes=false", "update"});
}

// The package names a client's apt-get update saw in the repository.
std::string apt_listed(const fs::path& dir) {
    std::string listed;
    for (const auto& entry : fs::directory_iterator(dir / "lists"))
        if (entry.path().filename().string().ends_with("_Packages")) listed += read_file(entry.path());
    return listed;
}

void expect_clean(const CommandResult& result, const std::string& what) {
    EXPECT_EQ(result.exit_status, 0) << what << "\n" << result.output;
    EXPECT_EQ(result.output.find("W:"), std::string::npos) << what << "\n" << result.output;
    EXPECT_EQ(result.output.find("E:"), std::string::npos) << what << "\n" << result.output;
}

// dnf in a private installation root with the repository's armored `key`: the versions listed.
CommandResult dnf_query(const fs::path& root, const std::string& base_url, const fs::path& key) {
    fs::remove_all(root);
    write_file(root / "etc/yum.repos.d/mirastel.repo",
               "[mirastel]\nname=Mirastel\nbaseurl=" + base_url +
                   "/download/rpm\ngpgcheck=1\nrepo_gpgcheck=1\ngpgkey=file://" + key.string() +
                   "\nsslcacert=" + TestCa::shared().ca_file().string() + "\n");
    auto result = run_command(
        {"dnf", "-y", "--installroot=" + root.string(), "--releasever=1", "--setopt=skip_if_unavailable=False",
         "--setopt=reposdir=" + (root / "etc/yum.repos.d").string(), "repoquery", "--qf", "%{version}", "mirastel"});
    const auto cache = root / "var/cache/dnf";
    if (fs::exists(cache))
        for (const auto& entry : fs::directory_iterator(cache))
            if (fs::exists(entry.path() / "pubring"))
                run_command({"gpgconf", "--homedir", (entry.path() / "pubring").string(), "--kill", "gpg-agent"});
    return result;
}

fs::path package_in(const fs::path& dir, const std::string& pattern) {
    const std::regex name(pattern);
    for (const auto& entry : fs::directory_iterator(dir))
        if (std::regex_match(entry.path().filename().string(), name)) return entry.path();
    throw std::runtime_error("no " + pattern + " in " + dir.string());
}

class ReleaseRepositories : public testing::Test {
protected:
    // Small real packages that trust `keys` as the built ones do (the .deb a binary keyring, the
    // .rpm an armored key file), made with dpkg-deb and rpmbuild.
    fs::path small_packages(const std::string& version, const std::vector<const OpenPgpKey*>& keys) {
        const auto dir = m_dir / ("dist-" + version);
        const auto home = m_dir / ("gnupg-" + version);
        fs::create_directories(home);
        fs::permissions(home, fs::perms::owner_all);
        for (const auto* key : keys)
            run_command_or_throw(
                {"gpg", "--batch", "--quiet", "--homedir", home.string(), "--import", key->public_key_file().string()});
        const auto keyring = m_dir / ("keyring-" + version + ".gpg");
        const auto armored = m_dir / ("key-" + version + ".asc");
        run_command_or_throw(
            {"gpg", "--batch", "--quiet", "--homedir", home.string(), "--output", keyring.string(), "--export"});
        run_command_or_throw({"gpg", "--batch", "--quiet", "--homedir", home.string(), "--armor", "--output",
                              armored.string(), "--export"});
        write_key_packages(m_dir.path(), dir, version, keyring, armored);
        return dir;
    }

    // What a machine that installed the packages of `dist` trusts: the .deb's keyring and the
    // .rpm's key file, copied out of the packages.
    std::pair<fs::path, fs::path> installed_keys(const fs::path& dist) {
        const auto dir = m_dir / ("installed-" + dist.filename().string());
        fs::create_directories(dir);
        run_command_or_throw(
            {"sh", "-c",
             "dpkg-deb --fsys-tarfile \"$0\" | tar -xO ./usr/share/keyrings/mirastel-archive-keyring.gpg > \"$1\"",
             package_in(dist, R"(.*\.deb)").string(), (dir / "keyring.gpg").string()});
        run_command_or_throw({"sh", "-c",
                              "rpm2archive - < \"$0\" | tar -xzO ./etc/pki/rpm-gpg/RPM-GPG-KEY-mirastel > \"$1\"",
                              package_in(dist, R"(.*\.rpm)").string(), (dir / "key.asc").string()});
        return {dir / "keyring.gpg", dir / "key.asc"};
    }

    // A killed run leaves its private work folder, and the agent gpg started for its keyring:
    // both are stopped and removed here.
    void remove_killed_runs_work() {
        for (const auto& entry : fs::directory_iterator(killed_runs_work())) {
            for (const char* home : {"gnupg", "gnupg-read", "gnupg-published"})
                if (fs::exists(entry.path() / home))
                    run_command({"gpgconf", "--homedir", (entry.path() / home).string(), "--kill", "gpg-agent"});
            fs::remove_all(entry.path());
        }
    }

    // Where the runs under the rename killer keep their private work folders.
    fs::path killed_runs_work() const {
        fs::create_directories(m_dir / "tmp");
        return m_dir / "tmp";
    }
    std::vector<std::string> killable(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/env", "TMPDIR=" + killed_runs_work().string()});
        return argv;
    }

    TempDir m_dir{"mirastel-release-repositories"};
    ReleaseSite m_site{0, MIRASTEL_RELEASE_TOOL};
};

// A release whose repository step fails, before, inside or after the signed indexes, leaves the
// site as it was; so does a release of packages that register the repositories without them.
// The same release then publishes, and clients read it.
TEST_F(ReleaseRepositories, AFailedReleaseLeavesTheSiteByteForByteAsItWas) {
    const auto key = environment_value("MIRASTEL_PACKAGES_REPO_KEY");
    const fs::path current = environment_value("MIRASTEL_PACKAGES_DIR");
    const fs::path next = environment_value("MIRASTEL_PACKAGES_NEXT_DIR");
    const auto first = m_site.publish(current, key);
    ASSERT_EQ(first.exit_status, 0) << first.output;
    const auto before = snapshot(m_site.root());

    const auto refused = m_site.publish(next, {"--no-repositories"}, "");
    EXPECT_NE(refused.exit_status, 0) << refused.output;
    EXPECT_NE(refused.output.find("registers the package repositories"), std::string::npos) << refused.output;
    EXPECT_EQ(snapshot(m_site.root()), before) << "--no-repositories";

    const auto deb = package_in(next, R"(mirastel_.*\.deb)").filename().string();
    const auto rpm = package_in(next, R"(mirastel-.*\.rpm)").filename().string();
    // Killed before the DNF repository is swapped in (after all of the APT repository), and
    // before the manifest (after both repositories); the next run, refused, first undoes it.
    const std::string kills[] = {"/download/rpm", "/latest/update-linux-x86_64.json.minisig"};
    for (const auto& target : kills) {
        SCOPED_TRACE(target);
        const auto killed =
            run_killing_before_rename(killable(m_site.publish_command(next, {"--repo-key", key})),
                                      [&](std::size_t, const std::string& name) { return name.ends_with(target); });
        ASSERT_TRUE(killed.killed) << "the rename was not reached\n" << killed.output;
        remove_killed_runs_work();
        const auto next_run = m_site.publish(next, {"--no-repositories"}, "");
        EXPECT_NE(next_run.output.find("undid the interrupted publication"), std::string::npos) << next_run.output;
        EXPECT_EQ(snapshot(m_site.root()), before) << "the site changed";
    }

    const auto published = m_site.publish(next, key);
    ASSERT_EQ(published.exit_status, 0) << published.output;
    const auto keys = installed_keys(next);
    expect_clean(apt_update(m_dir / "apt", m_site.base_url(), keys.first), "apt-get update");
    EXPECT_NE(apt_listed(m_dir / "apt").find("pool/main/m/mirastel/" + deb), std::string::npos);
    // One .rpm file: signed for its repository before minisign signed it, the same bytes in both places.
    const auto version = deb.substr(9, deb.rfind('_') - 9);
    const auto download = m_site.root() / "download";
    EXPECT_EQ(read_file(download / version / rpm), read_file(download / "rpm" / rpm));
    const auto verified =
        run_command({"minisign", "-V", "-q", "-p", (m_site.root().parent_path() / "minisign.pub").string(), "-m",
                     (download / "rpm" / rpm).string(), "-x", (download / version / (rpm + ".minisig")).string()});
    EXPECT_EQ(verified.exit_status, 0) << verified.output;
}

// Three releases move the repositories from key A to key B: the first trusts and signs with A,
// the second trusts both and signs with both, the third trusts and signs with B. A client that
// installs each release as it comes keeps a working apt-get update and dnf all along, and so
// does one that still has the first release while the second is out.
TEST_F(ReleaseRepositories, TheRepositoryKeyChangesOverThreeReleasesWithoutBreakingAClient) {
    const OpenPgpKey key_a("Repository Key A"), key_b("Repository Key B");
    const auto home = m_dir / "home";
    fs::create_directories(home);
    const std::string environment = "HOME=\"" + home.string() + "\" GNUPGHOME=";
    const struct {
        const char* version;
        std::vector<const OpenPgpKey*> trusted;
        std::vector<const OpenPgpKey*> signing;
    } releases[] = {
        {"0.1.0", {&key_a}, {&key_a}}, {"0.2.0", {&key_a, &key_b}, {&key_a, &key_b}}, {"0.3.0", {&key_b}, {&key_b}}};
    std::pair<fs::path, fs::path> client;  // what the client trusts: the last release it installed
    std::string previous_release;
    const auto by_hash = m_site.root() / "download/apt/dists/stable/main/binary-amd64/by-hash";
    std::set<std::string> first_indexes;
    int step = 0;
    for (const auto& release : releases) {
        SCOPED_TRACE(release.version);
        std::vector<std::string> options;
        for (const auto* key : release.signing)
            options.insert(options.end(), {"--repo-key", key->secret_key_file().string()});
        const auto dist = small_packages(release.version, release.trusted);
        const auto published = m_site.publish(dist, options, environment);
        ASSERT_EQ(published.exit_status, 0) << published.output;
        const auto name = "step" + std::to_string(step++);
        if (!client.first.empty()) {
            // Still on the previous release: its keys read the new repositories.
            expect_clean(apt_update(m_dir / (name + "-before"), m_site.base_url(), client.first), "before the upgrade");
            const auto listed = dnf_query(m_dir / (name + "-dnf-before"), m_site.base_url(), client.second);
            EXPECT_EQ(listed.exit_status, 0) << listed.output;
            EXPECT_NE(listed.output.find(std::string(release.version) + "\n"), std::string::npos) << listed.output;
        }
        client = installed_keys(dist);
        expect_clean(apt_update(m_dir / (name + "-after"), m_site.base_url(), client.first), "after the upgrade");

        // The Release says until when it is valid, and names the index files under by-hash/;
        // those that neither it nor the one it replaced name are gone.
        const auto release_text = read_file(m_site.root() / "download/apt/dists/stable/Release");
        EXPECT_TRUE(std::regex_search(release_text, std::regex("\nValid-Until: .+ \\+0000\n"))) << release_text;
        for (const auto& entry : fs::recursive_directory_iterator(by_hash)) {
            if (!entry.is_regular_file()) continue;
            const auto hash = entry.path().filename().string();
            if (step == 1) first_indexes.insert(hash);
            EXPECT_TRUE(release_text.find(hash) != std::string::npos ||
                        previous_release.find(hash) != std::string::npos)
                << hash << " is named by neither the current nor the previous Release";
        }
        previous_release = release_text;
    }
    for (const auto& hash : first_indexes)
        EXPECT_EQ(previous_release.find(hash), std::string::npos)
            << "the first release's index " << hash << " is still named";
    // The key ids used above were the release tool's own: it kept no GnuPG state of the caller's.
    EXPECT_FALSE(fs::exists(home / ".gnupg"));

    // Signing again before Valid-Until passes: a new date, the same indexes, read as before.
    const auto before = read_file(m_site.root() / "download/apt/dists/stable/Release");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto refreshed = run_command({"sh", "-c",
                                        environment + " MIRASTEL_RELEASE_TOOL=\"$0\" exec \"$1\" refresh --site \"$2\" "
                                                      "--repo-key \"$3\"",
                                        MIRASTEL_RELEASE_TOOL, MIRASTEL_SOURCE_DIR "/scripts/release.sh",
                                        m_site.root().string(), key_b.secret_key_file().string()});
    ASSERT_EQ(refreshed.exit_status, 0) << refreshed.output;
    const auto after = read_file(m_site.root() / "download/apt/dists/stable/Release");
    const std::regex date("\nDate: ([^\n]+)\n");
    std::smatch old_date, new_date;
    ASSERT_TRUE(std::regex_search(before, old_date, date));
    ASSERT_TRUE(std::regex_search(after, new_date, date));
    EXPECT_NE(old_date[1].str(), new_date[1].str());
    EXPECT_EQ(after.substr(after.find("MD5Sum:")), before.substr(before.find("MD5Sum:")));
    expect_clean(apt_update(m_dir / "refreshed", m_site.base_url(), client.first), "after the refresh");
    const auto listed = dnf_query(m_dir / "refreshed-dnf", m_site.base_url(), client.second);
    EXPECT_EQ(listed.exit_status, 0) << listed.output;
}

// A publication killed with SIGKILL before each of its renames, then run again: the site that
// follows is read by every client, apt-get update and dnf as well as the updater; both channels
// offer the release, and nothing temporary is left under download/.
TEST_F(ReleaseRepositories, APublicationKilledBeforeAnyRenameIsFinishedOrUndoneByTheNextRun) {
    const OpenPgpKey key("Repository Key");
    const std::vector<std::string> options{"--repo-key", key.secret_key_file().string()};
    const auto first = m_site.publish(small_packages("0.3.0", {&key}), options, "");
    ASSERT_EQ(first.exit_status, 0) << first.output;
    const auto dist = small_packages("0.4.0", {&key});
    const auto client = installed_keys(dist);
    const auto base = m_site.copy("base");
    const auto restore = [&] {
        fs::remove_all(m_site.root());
        fs::copy(base, m_site.root(), fs::copy_options::recursive);
    };
    const auto pubkey =
        run_command_or_throw({"base64", "-w0", (m_site.root().parent_path() / "minisign.pub").string()});
    const auto counted =
        run_killing_before_rename(killable(m_site.publish_command(dist, options)), [](auto, auto&) { return false; });
    ASSERT_EQ(counted.exit_status, 0) << counted.output;
    // The journal, the version folder, the two repositories and the two manifests at least.
    ASSERT_GE(counted.renames.size(), 6u);
    for (std::size_t at = 1; at <= counted.renames.size(); ++at) {
        const auto& target = counted.renames[at - 1];
        SCOPED_TRACE(target);
        restore();
        const auto killed = run_killing_before_rename(killable(m_site.publish_command(dist, options)),
                                                      [&](std::size_t index, auto&) { return index == at; });
        ASSERT_TRUE(killed.killed) << killed.output;
        remove_killed_runs_work();
        // Run again: an undone publication is published; a finished one is refused as not newer.
        const auto again = m_site.publish(dist, options, "");
        EXPECT_TRUE(again.exit_status == 0 ||
                    again.output.find("finished the interrupted publication of 0.4.0") != std::string::npos)
            << again.output;

        const auto name = "kill" + std::to_string(at);
        expect_clean(apt_update(m_dir / name, m_site.base_url(), client.first), "apt-get update");
        EXPECT_NE(apt_listed(m_dir / name).find("Version: 0.4.0\n"), std::string::npos);
        const auto listed = dnf_query(m_dir / (name + "-dnf"), m_site.base_url(), client.second);
        EXPECT_EQ(listed.exit_status, 0) << listed.output;
        EXPECT_NE(listed.output.find("0.4.0\n"), std::string::npos) << listed.output;
        for (const char* channel : {"latest", "beta"}) {
            const auto text = read_file(m_site.root() / "download" / channel / "update-linux-x86_64.json");
            // Signed by the update key over the bytes served (one key: one signature file).
            const auto signature = run_command_or_throw(
                {"base64", "-w0",
                 (m_site.root() / "download" / channel / "update-linux-x86_64.json.minisig").string()});
            const auto signed_manifest = updater::verify_package(
                {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, {pubkey, signature, "", false});
            EXPECT_TRUE(signed_manifest) << channel << ": " << signed_manifest.error().message;
            const auto manifest = updater::read_manifest(bridge::Json::parse(text), text);
            ASSERT_TRUE(manifest) << manifest.error().message;
            EXPECT_EQ(manifest->version.to_string(), "0.4.0") << channel;
            ASSERT_TRUE(manifest->platforms.has_value());
            for (const auto& [platform, entry] : *manifest->platforms) {
                const auto package =
                    read_file(m_site.root() / "download/0.4.0" / entry.url.substr(entry.url.rfind('/') + 1));
                const auto verified =
                    updater::verify_package({reinterpret_cast<const unsigned char*>(package.data()), package.size()},
                                            {pubkey, entry.signature, "0.4.0", true});
                EXPECT_TRUE(verified) << platform << ": " << verified.error().message;
            }
        }
        EXPECT_FALSE(fs::exists(m_site.root() / ".mirastel-release"));
        for (const auto& entry : fs::recursive_directory_iterator(m_site.root() / "download"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

}  // namespace
}  // namespace mirastel::test
