// The release tool (scripts/release.sh running mirastel-release) with keys and signatures made by
// the minisign tool: the site it writes is read by the updater's own manifest reader and verifier,
// every refusal leaves the site as it was, and a run killed at any rename is finished or undone by
// the next one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ranges>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness/child_process.hpp"
#include "harness/command.hpp"
#include "harness/key_packages.hpp"
#include "harness/openpgp_key.hpp"
#include "harness/rename_killer.hpp"
#include "harness/temp_dir.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Every path below `dir` with its contents, to see that a refusal wrote nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files[entry.path().string()] = entry.is_regular_file() ? read_file(entry.path()) : "<dir>";
    return files;
}

// The paths that differ between two snapshots, one a line, for a failure message.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    std::string text;
    for (const auto& [path, contents] : after) {
        const auto old = before.find(path);
        if (old == before.end())
            text += "added " + path + "\n";
        else if (old->second != contents)
            text += "changed " + path + "\n";
    }
    for (const auto& [path, contents] : before)
        if (!after.contains(path)) text += "removed " + path + "\n";
    return text;
}

class ReleaseTool : public testing::Test {
protected:
    void SetUp() override {
        run_command_or_throw({"minisign", "-G", "-W", "-p", pub().string(), "-s", key().string()});
        run_command_or_throw(
            {"minisign", "-G", "-W", "-p", (m_dir / "other.pub").string(), "-s", (m_dir / "other.key").string()});
    }

    fs::path pub() const { return m_dir / "release.pub"; }
    fs::path key() const { return m_dir / "release.key"; }
    fs::path site() const { return m_dir / "site"; }
    fs::path manifest_path(const std::string& channel = "latest") const {
        return site() / "download" / channel / "update-linux-x86_64.json";
    }
    bridge::Json manifest_json(const std::string& channel = "latest") const {
        return bridge::Json::parse(read_file(manifest_path(channel)));
    }

    // The system packages' spelling of a version: a pre-release with "~" (0.4.0~rc.1).
    static std::string system_version(std::string version) {
        std::ranges::replace(version, '-', '~');
        return version;
    }

    // A dist folder with the three package kinds (their contents only need to differ).
    fs::path dist(const std::string& version, const std::string& deb_version = "", const std::string& name = "dist") {
        const auto dir = m_dir / (name + "-" + version);
        const auto deb = system_version(deb_version.empty() ? version : deb_version);
        write_file(dir / ("Mirastel-" + version + "-x86_64.AppImage"),
                   "\x7f"
                   "ELF appimage " +
                       version);
        write_file(dir / ("mirastel_" + deb + "_amd64.deb"), "!<arch> deb " + version);
        write_file(dir / ("mirastel-" + system_version(version) + "-1.x86_64.rpm"), "\xed\xab\xee\xdb rpm " + version);
        return dir;
    }

    CommandResult release(const std::vector<std::string>& options, const fs::path& dist_dir,
                          const std::string& shell_prefix = "") {
        return run_command(release_command(options, dist_dir, shell_prefix));
    }

    static std::vector<std::string> release_command(const std::vector<std::string>& options, const fs::path& dist_dir,
                                                    const std::string& shell_prefix) {
        std::string command = shell_prefix + "MIRASTEL_RELEASE_TOOL=\"$0\" \"$1\"/scripts/release.sh";
        std::vector<std::string> argv{"/bin/sh", "-c", "", MIRASTEL_RELEASE_TOOL, MIRASTEL_SOURCE_DIR};
        for (std::size_t i = 0; i < options.size(); ++i) {
            command += " \"${" + std::to_string(i + 2) + "}\"";
            argv.push_back(options[i]);
        }
        command += " \"${" + std::to_string(options.size() + 2) + "}\"";
        argv.push_back(dist_dir.string());
        argv[2] = command;
        return argv;
    }

    // The options of a change of a published release: the manifests it writes are signed.
    std::vector<std::string> changing(std::vector<std::string> options) const {
        options.insert(options.begin(),
                       {"--key", key().string(), "--pubkey", pub().string(), "--site", site().string()});
        return options;
    }

    // The release tool itself, for a run under the rename killer; the private work folder that a
    // killed run leaves is in the test's folder.
    std::vector<std::string> tool_command(const std::vector<std::string>& options, const std::string& operand) const {
        fs::create_directories(m_dir / "tmp");
        std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + (m_dir / "tmp").string(), MIRASTEL_RELEASE_TOOL};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(operand);
        return argv;
    }

    // Runs the tool and kills it just before the rename whose target ends with `target`.
    TracedRun killed_before(const std::vector<std::string>& options, const std::string& operand,
                            const std::string& target) {
        return run_killing_before_rename(tool_command(options, operand),
                                         [&](std::size_t, const std::string& name) { return name.ends_with(target); });
    }

    // What a run says after it found what an interrupted run left.
    static bool says_recovered(const std::string& output) {
        return output.find("undid the interrupted") != std::string::npos ||
               output.find("finished the interrupted") != std::string::npos ||
               output.find("removed what an interrupted run had prepared") != std::string::npos;
    }

    // No staging folder, journal or half-written file is left in the site.
    void expect_no_leftovers() {
        EXPECT_FALSE(fs::exists(site() / ".mirastel-release"));
        for (const auto& entry : fs::recursive_directory_iterator(site() / "download"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }

    // The packages here are no real .deb or .rpm files, so their repositories are left out.
    std::vector<std::string> site_options(const fs::path& secret, const fs::path& public_key,
                                          bool repositories = false) const {
        std::vector<std::string> options{
            "--key",    secret.string(),     "--site",     site().string(),
            "--pubkey", public_key.string(), "--base-url", "https://downloads.example.org/"};
        if (!repositories) options.push_back("--no-repositories");
        return options;
    }

    // Small real packages that carry a repository key where the built ones do (the .deb its
    // keyring, the .rpm its armored key), made with dpkg-deb and rpmbuild.
    fs::path small_packages(const std::string& version, const OpenPgpKey& trusted, const std::string& name = "small") {
        const auto dir = m_dir / (name + "-" + version);
        write_key_packages(m_dir.path(), dir, version, trusted.public_key_file(), trusted.armored_public_key_file());
        return dir;
    }

    // Whether a block of the channel's .minisig, verified with the updater's verifier over the
    // manifest's exact bytes, was made by the key of `public_key`; and how many blocks it holds.
    bool manifest_signed_by(const std::string& channel, const fs::path& public_key, std::size_t* blocks = nullptr) {
        const auto text = read_file(manifest_path(channel));
        const auto pubkey = run_command_or_throw({"base64", "-w0", public_key.string()});
        std::istringstream lines(read_file(manifest_path(channel).string() + ".minisig"));
        bool verified = false;
        std::size_t count = 0;
        std::string block;
        for (std::string line; std::getline(lines, line);) {
            block += line + "\n";
            if (std::ranges::count(block, '\n') < 4) continue;
            const auto encoded = run_command_or_throw({"sh", "-c", "printf %s \"$0\" | base64 -w0", block});
            verified = verified || updater::verify_package(bytes_of(text), {pubkey, encoded, "", false});
            ++count;
            block.clear();
        }
        if (blocks) *blocks = count;
        return verified;
    }

    std::uint64_t serial(const std::string& channel) {
        return manifest_json(channel).at("serial").get<std::uint64_t>();
    }

    // Reads the manifest with the updater's reader and verifies every package with its verifier.
    void expect_published(const std::string& version, const fs::path& public_key,
                          const std::set<std::string>& platforms = {"linux-x86_64-appimage", "linux-x86_64-deb",
                                                                    "linux-x86_64-rpm"},
                          const std::string& channel = "latest") {
        const auto text = read_file(manifest_path(channel));
        const auto raw = bridge::Json::parse(text);
        const auto manifest = updater::read_manifest(raw, text);
        ASSERT_TRUE(manifest) << manifest.error().message << "\n" << text;
        EXPECT_EQ(manifest->version.to_string(), version);
        EXPECT_TRUE(manifest->pub_date.has_value());
        ASSERT_TRUE(manifest->platforms.has_value());
        std::map<std::string, std::string> names = {
            {"linux-x86_64-appimage", "Mirastel-" + version + "-x86_64.AppImage"},
            {"linux-x86_64-deb", "mirastel_" + system_version(version) + "_amd64.deb"},
            {"linux-x86_64-rpm", "mirastel-" + system_version(version) + "-1.x86_64.rpm"}};
        std::erase_if(names, [&](const auto& entry) { return !platforms.contains(entry.first); });
        ASSERT_EQ(manifest->platforms->size(), names.size());
        // The updater's `pubkey` setting: Base64 of the public-key file.
        const auto pubkey = run_command_or_throw({"base64", "-w0", public_key.string()});
        for (const auto& [platform, name] : names) {
            ASSERT_TRUE(manifest->platforms->contains(platform)) << platform;
            const auto& entry = manifest->platforms->at(platform);
            EXPECT_EQ(entry.url, "https://downloads.example.org/download/" + version + "/" + name);
            const auto package = read_file(site() / "download" / version / name);
            const auto verified = updater::verify_package(bytes_of(package), {pubkey, entry.signature, version, true});
            EXPECT_TRUE(verified) << name << ": " << verified.error().message;
            // The trusted comment names the file and the version, TAB-separated.
            const auto signature_file = read_file(site() / "download" / version / (name + ".minisig"));
            EXPECT_NE(signature_file.find("\tfile:" + name + "\tversion:" + version + "\n"), std::string::npos)
                << signature_file;
        }
        // The manifest is signed by the key, over the exact bytes served, and is current: a serial, an
        // expiry to come, and each package's size and digest.
        EXPECT_TRUE(manifest_signed_by(channel, public_key)) << read_file(manifest_path(channel).string() + ".minisig");
        EXPECT_TRUE(raw.at("serial").is_number_unsigned() && raw.at("serial").get<std::uint64_t>() > 0) << text;
        const auto expires = raw.at("expires").get<std::string>();
        EXPECT_GT(expires, run_command_or_throw({"date", "-u", "+%Y-%m-%dT%H:%M:%SZ"})) << text;
        for (const auto& [platform, name] : names) {
            const auto file = site() / "download" / version / name;
            const auto& entry = raw.at("platforms").at(platform);
            EXPECT_EQ(entry.at("size"), fs::file_size(file)) << platform;
            EXPECT_EQ(entry.at("sha256"), run_command_or_throw({"sha256sum", file.string()}).substr(0, 64)) << platform;
        }
        // Nothing half-written is left beside the manifest.
        std::set<std::string> beside;
        for (const auto& entry : fs::directory_iterator(site() / "download" / channel))
            beside.insert(entry.path().filename().string());
        EXPECT_EQ(beside, (std::set<std::string>{"update-linux-x86_64.json", "update-linux-x86_64.json.minisig"}));
    }

    static constexpr const char* kStableChannel = "latest";
    TempDir m_dir{"mirastel-release"};
};

TEST_F(ReleaseTool, PublishesASiteTheUpdaterAccepts) {
    const std::string notes = "Faster start.\n\"Quoted\" \\ back-slash\ttab, ünïcödé </script>";
    auto options = site_options(key(), pub());
    options.insert(options.end(), {"--notes", notes});
    const auto result = release(options, dist("0.3.0"));
    ASSERT_EQ(result.exit_status, 0) << result.output;
    expect_published("0.3.0", pub());
    // The picture that the AppStream metadata names is published beside the releases.
    EXPECT_EQ(read_file(site() / "download/screenshot.png"),
              read_file(MIRASTEL_SOURCE_DIR "/docs/images/screenshot.png"));
    const auto raw = bridge::Json::parse(read_file(manifest_path()));
    EXPECT_EQ(raw.at("notes"), notes);

    // A newer release replaces the manifest; the older release's files stay.
    const auto next = release(site_options(key(), pub()), dist("0.3.1"));
    ASSERT_EQ(next.exit_status, 0) << next.output;
    expect_published("0.3.1", pub());
    EXPECT_TRUE(bridge::Json::parse(read_file(manifest_path())).at("notes").is_null());
    EXPECT_TRUE(fs::exists(site() / "download/0.3.0/Mirastel-0.3.0-x86_64.AppImage"));

    // A pre-release, spelt with "~" by the system packages, is one version across the three; it
    // goes to the beta channel only.
    const auto pre_release = release(site_options(key(), pub()), dist("0.4.0-rc.1"));
    ASSERT_EQ(pre_release.exit_status, 0) << pre_release.output;
    expect_published("0.4.0-rc.1", pub(), {"linux-x86_64-appimage", "linux-x86_64-deb", "linux-x86_64-rpm"}, "beta");
    expect_published("0.3.1", pub());
}

// Password-protected keys are slow to open by design (scrypt), so this test signs one package.
TEST_F(ReleaseTool, ReadsThePasswordFromTheEnvironmentOrStandardInput) {
    const auto protected_key = m_dir / "protected.key";
    const auto protected_pub = m_dir / "protected.pub";
    write_file(m_dir / "pw-input", "secret words\nsecret words\n");
    run_command_or_throw({"/bin/sh", "-c", "minisign -G -p \"$0.pub\" -s \"$0.key\" <\"$1\" >/dev/null",
                          (m_dir / "protected").string(), (m_dir / "pw-input").string()});
    const auto appimage_only = [&](const std::string& version) {
        const auto dir = m_dir / ("appimage-" + version);
        write_file(dir / ("Mirastel-" + version + "-x86_64.AppImage"),
                   "\x7f"
                   "ELF appimage " +
                       version);
        return dir;
    };
    const auto from_env = release(site_options(protected_key, protected_pub), appimage_only("0.3.0"),
                                  "MINISIGN_PASSWORD='secret words' ");
    ASSERT_EQ(from_env.exit_status, 0) << from_env.output;
    expect_published("0.3.0", protected_pub, {"linux-x86_64-appimage"});

    const auto from_stdin =
        release(site_options(protected_key, protected_pub), appimage_only("0.4.0"), "printf 'secret words\\n' | ");
    ASSERT_EQ(from_stdin.exit_status, 0) << from_stdin.output;
    expect_published("0.4.0", protected_pub, {"linux-x86_64-appimage"});
}

TEST_F(ReleaseTool, RefusesAndWritesNothing) {
    const OpenPgpKey repo_key, other_repo_key("Another Repository");
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.3.0")).exit_status, 0);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        fs::path dist;
        const char* message;
    };
    const Case cases[] = {
        {"a key of another pair", site_options(m_dir / "other.key", pub()), dist("0.4.0"),
         "do not verify against the public key"},
        {"the project's own key by default",
         {"--key", key().string(), "--site", site().string(), "--no-repositories"},
         dist("0.4.0"),
         "do not verify against the public key"},
        {"packages of two versions", site_options(key(), pub()), dist("0.4.0", "0.4.1", "mixed"),
         "packages of different versions"},
        {"--version other than the packages'",
         [&] {
             auto o = site_options(key(), pub());
             o.insert(o.end(), {"--version", "0.4.1"});
             return o;
         }(),
         dist("0.4.0"), "packages of different versions"},
        {"the published version again", site_options(key(), pub()), dist("0.3.0", "", "again"),
         "is not newer than 0.3.0"},
        {"an older version", site_options(key(), pub()), dist("0.2.9"), "is not newer than 0.3.0"},
        {"a pre-release of the published version", site_options(key(), pub()), dist("0.3.0-rc.1"),
         "is not newer than 0.3.0"},
        {"a version that is not semantic", site_options(key(), pub()), dist("0.4"), "not a semantic version"},
        {"an http:// base URL",
         [&] {
             auto o = site_options(key(), pub());
             o.insert(o.end(), {"--base-url", "http://downloads.example.org"});
             return o;
         }(),
         dist("0.4.0"), "the base URL must be an https:// address, got http://downloads.example.org"},
        {"no packages", site_options(key(), pub()), m_dir / "empty", "no packages"},
        {"system packages without their repositories' key", site_options(key(), pub(), true), dist("0.4.0"),
         "give --repo-key KEY"},
        {"a repository key the packages were not built to trust",
         [&] {
             auto o = site_options(key(), pub(), true);
             o.insert(o.end(), {"--repo-key", other_repo_key.secret_key_file().string()});
             return o;
         }(),
         small_packages("0.4.0", repo_key), "was built to trust"},
    };
    fs::create_directories(m_dir / "empty");
    for (const auto& c : cases) {
        const auto before = snapshot(site());
        const auto result = release(c.options, c.dist);
        EXPECT_NE(result.exit_status, 0) << c.what;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.what << ": " << result.output;
        EXPECT_EQ(snapshot(site()), before) << c.what << ": the site changed";
    }
}

// The APT and DNF repositories: every index a client reads is signed with the repository key
// and names files that are there; an older release's packages stay in both.
TEST_F(ReleaseTool, PublishesSignedRepositoriesThatKeepOlderPackages) {
    const OpenPgpKey repo_key;
    auto options = site_options(key(), pub(), true);
    options.insert(options.end(), {"--repo-key", repo_key.secret_key_file().string()});
    for (const std::string version : {"0.3.0", "0.4.0"}) {
        const auto result = release(options, small_packages(version, repo_key));
        ASSERT_EQ(result.exit_status, 0) << result.output;
    }
    const auto download = site() / "download";
    const auto keyring = repo_key.public_key_file().string();
    const auto dists = download / "apt/dists/stable";
    const auto in_release = run_command({"gpgv", "--keyring", keyring, (dists / "InRelease").string()});
    EXPECT_EQ(in_release.exit_status, 0) << in_release.output;
    const auto release_gpg =
        run_command({"gpgv", "--keyring", keyring, (dists / "Release.gpg").string(), (dists / "Release").string()});
    EXPECT_EQ(release_gpg.exit_status, 0) << release_gpg.output;
    const auto release_text = read_file(dists / "Release");
    for (const char* field : {"Origin: Mirastel\n", "Label: Mirastel\n", "Suite: stable\n", "Codename: stable\n",
                              "Architectures: amd64\n", "Components: main\n"})
        EXPECT_NE(release_text.find(field), std::string::npos) << field << release_text;
    // Every index the Release names is there with that checksum, also under its by-hash name.
    std::istringstream lines(release_text.substr(release_text.find("SHA256:\n") + 8));
    int indexes = 0;
    for (std::string line; std::getline(lines, line) && line.starts_with(" ");) {
        std::istringstream words(line);
        std::string sum, size, name;
        words >> sum >> size >> name;
        const auto file = dists / name;
        ASSERT_TRUE(fs::exists(file)) << name;
        EXPECT_EQ(run_command_or_throw({"sha256sum", file.string()}).substr(0, 64), sum) << name;
        EXPECT_TRUE(fs::exists(file.parent_path() / "by-hash/SHA256" / sum)) << name;
        ++indexes;
    }
    EXPECT_EQ(indexes, 3) << release_text;
    const auto packages = read_file(dists / "main/binary-amd64/Packages");
    for (const char* version : {"0.3.0", "0.4.0"}) {
        const std::string name = std::string("pool/main/m/mirastel/mirastel_") + version + "_amd64.deb";
        EXPECT_NE(packages.find("Filename: " + name + "\n"), std::string::npos) << packages;
        EXPECT_TRUE(fs::exists(download / "apt" / name)) << name;
    }

    // The DNF repository: signed metadata naming both signed packages.
    const auto repodata = download / "rpm/repodata";
    const auto repomd = run_command(
        {"gpgv", "--keyring", keyring, (repodata / "repomd.xml.asc").string(), (repodata / "repomd.xml").string()});
    EXPECT_EQ(repomd.exit_status, 0) << repomd.output;
    const auto rpmdb = m_dir / "rpmdb";
    fs::create_directories(rpmdb);
    run_command_or_throw({"rpm", "--dbpath", rpmdb.string(), "--import", repo_key.armored_public_key_file().string()});
    for (const char* version : {"0.3.0", "0.4.0"}) {
        const auto rpm = download / "rpm" / (std::string("mirastel-") + version + "-1.x86_64.rpm");
        const auto checked = run_command({"rpm", "--dbpath", rpmdb.string(), "-K", rpm.string()});
        EXPECT_EQ(checked.exit_status, 0) << checked.output;
        EXPECT_NE(checked.output.find("digests signatures OK"), std::string::npos) << checked.output;
        // One file: the release's own copy is the signed one, which its minisign signature covers.
        EXPECT_EQ(read_file(rpm), read_file(site() / "download" / version / rpm.filename()));
    }
    const std::regex href(R"re(href="repodata/([^"]+)")re");
    const auto repomd_text = read_file(repodata / "repomd.xml");
    std::string primary;
    for (std::sregex_iterator it(repomd_text.begin(), repomd_text.end(), href), end; it != end; ++it) {
        const auto file = repodata / (*it)[1].str();
        ASSERT_TRUE(fs::exists(file)) << file;
        if (file.string().ends_with("-primary.xml.gz")) primary = run_command_or_throw({"zcat", file.string()});
    }
    for (const char* version : {"0.3.0", "0.4.0"})
        EXPECT_NE(primary.find(std::string("<location href=\"mirastel-") + version + "-1.x86_64.rpm\"/>"),
                  std::string::npos)
            << primary;
    EXPECT_EQ(read_file(download / "mirastel-archive-keyring.gpg"), read_file(repo_key.public_key_file()));
    const auto armored = run_command_or_throw(
        {"gpg", "--batch", "--show-keys", "--with-colons", (download / "mirastel-archive-keyring.asc").string()});
    EXPECT_NE(armored.find(repo_key.fingerprint()), std::string::npos) << armored;
    // Nothing half-written is left anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(download))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// A web server reads the site as another user: whatever the operator's umask, published files
// are 0644 and folders 0755.
TEST_F(ReleaseTool, PublishesFilesEveryoneCanReadWhateverTheUmask) {
    const auto result = release(site_options(key(), pub()), dist("0.3.0"), "umask 077; ");
    ASSERT_EQ(result.exit_status, 0) << result.output;
    expect_published("0.3.0", pub());
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(site())) {
        const auto mode = entry.status().permissions() & fs::perms::all;
        if (entry.is_directory()) {
            EXPECT_EQ(mode, fs::perms(0755)) << entry.path();
        } else {
            EXPECT_EQ(mode, fs::perms(0644)) << entry.path();
            ++files;
        }
    }
    // Three packages, their signatures, the release's own manifest, the stable and beta manifests
    // with their signatures, and the screenshot.
    EXPECT_EQ(files, 12u);
}

// A run killed while publishing, before any of its renames, is undone by the next run, whatever
// that run is (here a refused pause): the site is as it was, and the same release published again
// afterwards works.
TEST_F(ReleaseTool, AKilledReleaseIsUndoneByTheNextRun) {
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.3.0")).exit_status, 0);
    // Another picture than the one this release brings, to see that it is put back.
    write_file(site() / "download/screenshot.png", "the picture of 0.3.0");
    struct Kill {
        const char* what;
        const char* target;
    };
    const Kill kills[] = {
        {"before the journal is in place", "/.mirastel-release/journal.json"},
        {"before the version folder is renamed into place", "/download/0.4.0"},
        {"before the screenshot is swapped", "/download/screenshot.png"},
        {"before the first manifest's signature is swapped", "/latest/update-linux-x86_64.json.minisig"},
    };
    const auto dist_dir = dist("0.4.0");
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.what);
        const auto before = snapshot(site());
        const auto killed = killed_before(site_options(key(), pub()), dist_dir.string(), kill.target);
        ASSERT_TRUE(killed.killed) << "the rename was never reached\n" << killed.output;
        const auto next = release(changing({"--pause"}), "9.9.9");
        EXPECT_TRUE(says_recovered(next.output)) << next.output;
        EXPECT_NE(next.output.find("9.9.9 is not the version published"), std::string::npos) << next.output;
        EXPECT_EQ(changes(before, snapshot(site())), "") << next.output;
    }
    const auto again = release(site_options(key(), pub()), dist_dir);
    ASSERT_EQ(again.exit_status, 0) << again.output;
    expect_published("0.4.0", pub());
    expect_no_leftovers();
}

// A withdrawal killed before any of its renames: the next run finishes it once a channel's
// manifest is in place, or undoes it; either way both channels agree, and nothing temporary is
// left in the served tree.
TEST_F(ReleaseTool, AKilledWithdrawalLeavesBothChannelsConsistent) {
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.2.0")).exit_status, 0);
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.3.0")).exit_status, 0);
    const auto base = m_dir / "base-site";
    fs::copy(site(), base, fs::copy_options::recursive);
    const auto restore = [&] {
        fs::remove_all(site());
        fs::copy(base, site(), fs::copy_options::recursive);
    };
    const auto withdraw = changing({"--withdraw"});
    const auto counted = run_killing_before_rename(tool_command(withdraw, "0.3.0"), [](auto, auto&) { return false; });
    ASSERT_EQ(counted.exit_status, 0) << counted.output;
    ASSERT_GE(counted.renames.size(), 3u) << "the journal and two manifests";
    for (std::size_t at = 1; at <= counted.renames.size(); ++at) {
        SCOPED_TRACE(counted.renames[at - 1]);
        restore();
        const auto killed = run_killing_before_rename(tool_command(withdraw, "0.3.0"),
                                                      [&](std::size_t index, auto&) { return index == at; });
        ASSERT_TRUE(killed.killed) << killed.output;
        const auto next = release(withdraw, "0.3.0");
        ASSERT_EQ(next.exit_status, 0) << next.output;
        EXPECT_TRUE(says_recovered(next.output)) << next.output;
        for (const char* channel : {"latest", "beta"}) {
            EXPECT_EQ(manifest_json(channel).at("withdrawn"), bridge::Json({"0.3.0"})) << channel;
            expect_published("0.2.0", pub(), {"linux-x86_64-appimage", "linux-x86_64-deb", "linux-x86_64-rpm"},
                             channel);
        }
        expect_no_leftovers();
    }
}

// Two runs at once: one holds the site while it publishes, and the other checks the version
// again once it may go on. Both wait for the lock held here, then go one after the other: the
// older release never replaces the newer one's manifest; it is either published before it or
// refused with nothing written.
TEST_F(ReleaseTool, TwoReleasesAtOnceNeverReplaceANewerManifest) {
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.3.0")).exit_status, 0);
    const int lock = open(site().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const auto waiting = [](ChildProcess& run) {
        for (int i = 0; i < 600; ++i) {
            if (run.stderr_text().find("waiting for another release") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ChildProcess older(release_command(site_options(key(), pub()), dist("0.3.1"), ""));
    ChildProcess newer(release_command(site_options(key(), pub()), dist("0.3.2"), ""));
    const bool both_waited = waiting(older) && waiting(newer);
    close(lock);
    ASSERT_TRUE(both_waited) << older.stderr_text() << newer.stderr_text();
    const auto newer_status = newer.wait(60s);
    const auto older_status = older.wait(60s);
    ASSERT_TRUE(newer_status && older_status) << "a release did not end";
    EXPECT_TRUE(WIFEXITED(*newer_status) && WEXITSTATUS(*newer_status) == 0) << newer.stderr_text();
    expect_published("0.3.2", pub());
    if (WIFEXITED(*older_status) && WEXITSTATUS(*older_status) == 0) {
        EXPECT_TRUE(fs::exists(site() / "download/0.3.1/Mirastel-0.3.1-x86_64.AppImage"));
    } else {
        EXPECT_NE(older.stderr_text().find("is not newer than 0.3.2"), std::string::npos) << older.stderr_text();
        EXPECT_FALSE(fs::exists(site() / "download/0.3.1")) << "the refused release left its folder";
    }
}

// The keys the program trusts may be a list (Base64 keys separated by ";", as the build takes
// them): any key on it signs a release; a key that is not on it is refused before anything is
// written, so a rotation never publishes a release that installed copies would refuse.
TEST_F(ReleaseTool, SignsWithAnyKeyOnTheListAndRefusesOthers) {
    const auto base64_of = [](const fs::path& file) { return run_command_or_throw({"base64", "-w0", file.string()}); };
    const auto list = m_dir / "keys.b64";
    // Separators in any mix, as the build reads them: ";", ",", spaces, tabs, CR LF, empty entries.
    write_file(list, "\r\n" + base64_of(pub()) + ";\r\n " + base64_of(m_dir / "other.pub") + ",,\t\n");
    const auto by_other = release(site_options(m_dir / "other.key", list), dist("0.3.0"));
    ASSERT_EQ(by_other.exit_status, 0) << by_other.output;
    expect_published("0.3.0", m_dir / "other.pub");

    run_command_or_throw(
        {"minisign", "-G", "-W", "-p", (m_dir / "third.pub").string(), "-s", (m_dir / "third.key").string()});
    const auto before = snapshot(site());
    const auto refused = release(site_options(m_dir / "third.key", list), dist("0.4.0"));
    EXPECT_NE(refused.exit_status, 0);
    EXPECT_NE(refused.output.find("its public key is not on that list"), std::string::npos) << refused.output;
    EXPECT_EQ(snapshot(site()), before) << "the site changed";

    const auto by_first = release(site_options(key(), list), dist("0.4.0"));
    ASSERT_EQ(by_first.exit_status, 0) << by_first.output;
    expect_published("0.4.0", pub());
}

// ---- Release control: channels, staged rollout, pause, withdrawal -----------------------------------

// A stable release goes to latest/ and to beta/ unless the beta there is newer; a pre-release or
// --channel beta to beta/ only; --rollout stages it; withdrawn versions stay withdrawn.
TEST_F(ReleaseTool, PublishesToTheChannelsWithAStagedRollout) {
    auto staged = site_options(key(), pub());
    staged.insert(staged.end(), {"--rollout", "25"});
    const auto first = release(staged, dist("0.3.0"));
    ASSERT_EQ(first.exit_status, 0) << first.output;
    expect_published("0.3.0", pub());
    EXPECT_EQ(manifest_json().at("rollout"), bridge::Json({{"percent", 25}}));
    EXPECT_EQ(manifest_json("beta"), manifest_json());
    // The release's own manifest stays in its folder, with the channels that offered it.
    auto record = bridge::Json::parse(read_file(site() / "download/0.3.0/release.json"));
    EXPECT_EQ(record.at("channels"), bridge::Json({"latest", "beta"}));
    record.erase("channels");
    auto served = manifest_json();
    served.erase("serial");
    served.erase("expires");
    EXPECT_EQ(record, served);

    const auto beta = release(site_options(key(), pub()), dist("0.4.0-beta.1"));
    ASSERT_EQ(beta.exit_status, 0) << beta.output;
    EXPECT_EQ(manifest_json().at("version"), "0.3.0");
    EXPECT_EQ(manifest_json("beta").at("version"), "0.4.0-beta.1");
    EXPECT_FALSE(manifest_json("beta").contains("rollout"));

    // A stable release older than the beta leaves beta/ alone; --channel beta keeps latest/ alone.
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.3.1")).exit_status, 0);
    EXPECT_EQ(manifest_json().at("version"), "0.3.1");
    EXPECT_EQ(manifest_json("beta").at("version"), "0.4.0-beta.1");
    auto to_beta = site_options(key(), pub());
    to_beta.insert(to_beta.end(), {"--channel", "beta"});
    ASSERT_EQ(release(to_beta, dist("0.4.0-beta.2", "", "d")).exit_status, 0);
    EXPECT_EQ(manifest_json().at("version"), "0.3.1");
    EXPECT_EQ(manifest_json("beta").at("version"), "0.4.0-beta.2");
    // A beta not newer than the one under beta/ is refused.
    const auto older_beta = release(site_options(key(), pub()), dist("0.4.0-beta.1", "", "again"));
    EXPECT_NE(older_beta.exit_status, 0);
    EXPECT_NE(older_beta.output.find("is not newer than 0.4.0-beta.2"), std::string::npos) << older_beta.output;

    // Withdrawn versions are carried into the manifests of later releases.
    ASSERT_EQ(release(changing({"--withdraw"}), "0.3.0").exit_status, 0);
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.4.0")).exit_status, 0);
    EXPECT_EQ(manifest_json().at("version"), "0.4.0");
    EXPECT_EQ(manifest_json("beta").at("version"), "0.4.0");
    EXPECT_EQ(manifest_json().at("withdrawn"), bridge::Json({"0.3.0"}));
    EXPECT_EQ(manifest_json("beta").at("withdrawn"), bridge::Json({"0.3.0"}));

    const auto bad = release({"--key", key().string(), "--site", site().string(), "--rollout", "101"}, dist("0.5.0"));
    EXPECT_NE(bad.exit_status, 0);
    EXPECT_NE(bad.output.find("--rollout takes a whole number from 0 to 100"), std::string::npos) << bad.output;
}

// --rollout N VERSION, --pause VERSION, --resume VERSION and --withdraw VERSION rewrite only the
// manifests, check the version against what is published, and leave the site as it was when
// they are refused or fail on the way.
TEST_F(ReleaseTool, ChangesAPublishedReleaseAllOrNothing) {
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.2.0")).exit_status, 0);
    auto staged = site_options(key(), pub());
    staged.insert(staged.end(), {"--rollout", "10"});
    ASSERT_EQ(release(staged, dist("0.3.0")).exit_status, 0);
    const auto change = [&](std::vector<std::string> options, const std::string& version,
                            const std::string& shell_prefix = "") {
        options.insert(options.begin(), {"--base-url", "https://downloads.example.org"});
        options = changing(options);
        return release(options, version, shell_prefix);
    };
    // The manifests, and the record of the release changed (which keeps its rollout).
    const auto only_manifests_changed = [&](const std::map<std::string, std::string>& before) {
        for (const auto& line : std::views::split(changes(before, snapshot(site())), '\n')) {
            const std::string text(line.begin(), line.end());
            if (text.empty()) continue;
            EXPECT_TRUE(text.starts_with("changed ") &&
                        (text.ends_with("/update-linux-x86_64.json") || text.ends_with(".json.minisig") ||
                         text.ends_with("/download/0.3.0/release.json")))
                << text;
        }
    };

    struct Step {
        std::vector<std::string> options;
        const char* version;
        bridge::Json rollout;  // expected afterwards in both manifests; null: none
    };
    const Step steps[] = {
        {{"--rollout", "50"}, "0.3.0", {{"percent", 50}}},
        {{"--pause"}, "v0.3.0", {{"percent", 50}, {"paused", true}}},
        {{"--rollout", "80"}, "0.3.0", {{"percent", 80}, {"paused", true}}},
        {{"--resume"}, "0.3.0", {{"percent", 80}}},
        {{"--rollout", "100"}, "0.3.0", nullptr},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.options[0]);
        const auto before = snapshot(site());
        const auto result = change(step.options, step.version);
        ASSERT_EQ(result.exit_status, 0) << result.output;
        only_manifests_changed(before);
        for (const char* channel : {"latest", "beta"}) {
            EXPECT_EQ(manifest_json(channel).value("rollout", bridge::Json()), step.rollout) << channel;
            EXPECT_EQ(manifest_json(channel).at("version"), "0.3.0");
        }
    }

    // A version that is not the one offered, or not published at all, is refused: nothing changes.
    struct Refusal {
        std::vector<std::string> options;
        const char* version;
        const char* message;
    };
    const Refusal refusals[] = {
        {{"--pause"},
         "0.2.0",
         "0.2.0 is not the version published under latest/ or beta/ (latest/ offers 0.3.0, beta/ offers 0.3.0)"},
        {{"--rollout", "5"}, "0.9.0", "0.9.0 is not the version published under latest/ or beta/"},
        {{"--resume"}, "0.3", "is not a semantic version"},
        {{"--withdraw"}, "0.2.5", "0.2.5 is not published"},
        {{"--rollout", "x"}, "0.3.0", "--rollout takes a whole number from 0 to 100"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.version);
        const auto before = snapshot(site());
        const auto result = change(refusal.options, refusal.version);
        EXPECT_NE(result.exit_status, 0);
        EXPECT_NE(result.output.find(refusal.message), std::string::npos) << result.output;
        EXPECT_EQ(changes(before, snapshot(site())), "") << result.output;
    }

    // A pause killed before its second manifest is in place is finished by the next run: the
    // first channel already offered the change, so both do.
    {
        const auto killed = killed_before(changing({"--pause"}), "0.3.0", "/beta/update-linux-x86_64.json");
        ASSERT_TRUE(killed.killed) << killed.output;
        EXPECT_EQ(manifest_json().value("rollout", bridge::Json()), bridge::Json({{"paused", true}}));
        EXPECT_EQ(manifest_json("beta").value("rollout", bridge::Json()), bridge::Json()) << "beta/ went first";
        const auto next = change({"--pause"}, "9.9.9");
        EXPECT_NE(next.output.find("finished the interrupted pause of 0.3.0"), std::string::npos) << next.output;
        for (const char* channel : {"latest", "beta"})
            EXPECT_EQ(manifest_json(channel).value("rollout", bridge::Json()), bridge::Json({{"paused", true}}))
                << channel;
        ASSERT_EQ(change({"--resume"}, "0.3.0").exit_status, 0);
        expect_no_leftovers();
    }

    // Withdrawing the offered version makes both manifests offer the newest published version
    // that is not withdrawn, from the manifest kept in its folder; no rollout is carried over.
    const auto before = snapshot(site());
    const auto withdrawn = change({"--withdraw"}, "0.3.0");
    ASSERT_EQ(withdrawn.exit_status, 0) << withdrawn.output;
    only_manifests_changed(before);
    auto kept = bridge::Json::parse(read_file(site() / "download/0.2.0/release.json"));
    kept.erase("channels");
    for (const char* channel : {"latest", "beta"}) {
        auto manifest = manifest_json(channel);
        EXPECT_EQ(manifest.at("withdrawn"), bridge::Json({"0.3.0"})) << channel;
        EXPECT_FALSE(manifest.contains("rollout")) << channel;
        for (const char* member : {"withdrawn", "serial", "expires"}) manifest.erase(member);
        EXPECT_EQ(manifest, kept) << channel;
    }
    expect_published("0.2.0", pub());
    // Nothing older is left to offer once 0.2.0 is withdrawn too.
    const auto last = change({"--withdraw"}, "0.2.0");
    EXPECT_NE(last.exit_status, 0);
    EXPECT_NE(last.output.find("no other published version can be offered in place of 0.2.0"), std::string::npos)
        << last.output;
}

// A withdrawal falls back on the newest release that the channel offered, neither withdrawn nor
// paused: a stable copy is never moved to a release that went to beta/ only, nor to one that was
// paused. A folder without a record of its channels counts as offered by both channels (a
// pre-release: by beta/ only).
TEST_F(ReleaseTool, AWithdrawalFallsBackOnWhatTheChannelOffered) {
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.2.0")).exit_status, 0);
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.2.5")).exit_status, 0);
    ASSERT_EQ(release(changing({"--pause"}), "0.2.5").exit_status, 0);
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.3.0")).exit_status, 0);
    auto to_beta = site_options(key(), pub());
    to_beta.insert(to_beta.end(), {"--channel", "beta"});
    ASSERT_EQ(release(to_beta, dist("0.3.1")).exit_status, 0);
    EXPECT_EQ(bridge::Json::parse(read_file(site() / "download/0.3.1/release.json")).at("channels"),
              bridge::Json({"beta"}));
    EXPECT_EQ(bridge::Json::parse(read_file(site() / "download/0.2.5/release.json")).at("rollout"),
              bridge::Json({{"paused", true}}));

    const auto withdrawn = release(changing({"--withdraw"}), "0.3.0");
    ASSERT_EQ(withdrawn.exit_status, 0) << withdrawn.output;
    // Stable: not 0.3.1 (beta only), not 0.2.5 (paused), but 0.2.0.
    expect_published("0.2.0", pub());
    EXPECT_EQ(manifest_json().at("withdrawn"), bridge::Json({"0.3.0"}));
    // Beta keeps its 0.3.1 and learns of the withdrawal.
    expect_published("0.3.1", pub(), {"linux-x86_64-appimage", "linux-x86_64-deb", "linux-x86_64-rpm"}, "beta");
    EXPECT_EQ(manifest_json("beta").at("withdrawn"), bridge::Json({"0.3.0"}));

    // A record without channels (written before records kept them) counts as offered by both; the
    // sizes and digests it lacks are taken from the files in its folder.
    auto record = bridge::Json::parse(read_file(site() / "download/0.3.1/release.json"));
    record.erase("channels");
    for (auto& [platform, entry] : record.at("platforms").items()) {
        entry.erase("size");
        entry.erase("sha256");
    }
    fs::remove(site() / "download/0.3.1/release.json");
    write_file(site() / "download/0.3.1/release.json", record.dump(2));
    ASSERT_EQ(release(changing({"--withdraw"}), "0.2.0").exit_status, 0);
    expect_published("0.3.1", pub());
}

// An http:// base URL is refused for every command that writes addresses: packages announced
// over plain HTTP can be changed on the way. Nothing is written.
TEST_F(ReleaseTool, RefusesAPlainHttpBaseUrl) {
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.2.0")).exit_status, 0);
    ASSERT_EQ(release(site_options(key(), pub()), dist("0.3.0")).exit_status, 0);
    const auto before = snapshot(site());
    struct Case {
        std::vector<std::string> options;
        std::string operand;
    };
    auto publication = site_options(key(), pub());
    publication.insert(publication.end(), {"--base-url", "http://downloads.example.org/"});
    const Case cases[] = {
        {publication, dist("0.4.0").string()},
        {changing({"--base-url", "http://downloads.example.org", "--withdraw"}), "0.3.0"},
        {changing({"--base-url", "HTTP://downloads.example.org", "--pause"}), "0.3.0"},
        {changing({"--base-url", "https:///download", "--pause"}), "0.3.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[c.options.size() - 2]);
        const auto result = release(c.options, c.operand);
        EXPECT_EQ(result.exit_status, 1) << result.output;
        EXPECT_NE(result.output.find("the base URL must be an"), std::string::npos) << result.output;
        EXPECT_EQ(changes(before, snapshot(site())), "");
    }
}

// Every manifest the tool writes is signed and current: per channel its serial only grows, through
// publications, changes and refresh; it expires after the days chosen (30 by default); refresh
// signs it again as it is; and a change without the key is refused with nothing written.
TEST_F(ReleaseTool, SignsEveryManifestWithASerialThatOnlyGrowsPerChannel) {
    const auto date_in = [](int days) {
        return run_command_or_throw({"date", "-u", "-d", "+" + std::to_string(days) + " days", "+%Y-%m-%d"})
            .substr(0, 10);
    };
    struct Step {
        std::function<CommandResult()> run;
        std::uint64_t stable, beta;  // the serials afterwards
    };
    auto with_days = site_options(key(), pub());
    with_days.insert(with_days.end(), {"--valid-days", "7"});
    const Step steps[] = {
        {[&] { return release(with_days, dist("0.2.0")); }, 1, 1},
        {[&] { return release(site_options(key(), pub()), dist("0.3.0-beta.1")); }, 1, 2},
        {[&] { return release(changing({"--pause"}), "0.3.0-beta.1"); }, 1, 3},
        {[&] { return release(site_options(key(), pub()), dist("0.3.0")); }, 2, 4},
        {[&] { return release(changing({"--withdraw"}), "0.3.0"); }, 3, 5},
    };
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(index++);
        const auto result = step.run();
        ASSERT_EQ(result.exit_status, 0) << result.output;
        EXPECT_EQ(serial(kStableChannel), step.stable);
        EXPECT_EQ(serial("beta"), step.beta);
        for (const char* channel : {"latest", "beta"}) EXPECT_TRUE(manifest_signed_by(channel, pub())) << channel;
    }
    // The first publication chose 7 days; later ones hold 30.
    EXPECT_EQ(manifest_json().at("expires").get<std::string>().substr(0, 10), date_in(30));

    // Refresh: the same release information under a new serial and expiry, signed again.
    const auto before = manifest_json();
    const auto refreshed =
        run_command({"sh", "-c",
                     "MIRASTEL_RELEASE_TOOL=\"$0\" exec \"$1\"/scripts/release.sh refresh "
                     "--site \"$2\" --key \"$3\" --pubkey \"$4\" --valid-days 2",
                     MIRASTEL_RELEASE_TOOL, MIRASTEL_SOURCE_DIR, site().string(), key().string(), pub().string()});
    ASSERT_EQ(refreshed.exit_status, 0) << refreshed.output;
    EXPECT_NE(refreshed.output.find("Signed the manifests of"), std::string::npos) << refreshed.output;
    EXPECT_EQ(serial(kStableChannel), 4u);
    EXPECT_EQ(serial("beta"), 6u);
    EXPECT_EQ(manifest_json().at("expires").get<std::string>().substr(0, 10), date_in(2));
    auto after = manifest_json();
    for (auto* manifest : {&after, const_cast<bridge::Json*>(&before)}) {
        manifest->erase("serial");
        manifest->erase("expires");
    }
    EXPECT_EQ(after, before);
    expect_published("0.2.0", pub());
    EXPECT_TRUE(manifest_signed_by("beta", pub()));

    // Without the key nothing can be signed: refused, nothing written.
    const auto unchanged = snapshot(site());
    const auto unsigned_change = release({"--site", site().string(), "--resume"}, "0.3.0-beta.1");
    EXPECT_EQ(unsigned_change.exit_status, 1);
    EXPECT_NE(unsigned_change.output.find("needs --key SECRET_KEY_FILE"), std::string::npos) << unsigned_change.output;
    EXPECT_EQ(changes(unchanged, snapshot(site())), "");
}

// During a key overlap the manifests carry a signature of each key, so that copies trusting either
// accept them; the packages are signed with the first. A key that is not on the list signs nothing.
TEST_F(ReleaseTool, SignsTheManifestsWithEveryKeyOfAnOverlap) {
    const auto base64_of = [](const fs::path& file) { return run_command_or_throw({"base64", "-w0", file.string()}); };
    const auto list = m_dir / "keys.b64";
    write_file(list, base64_of(pub()) + ";" + base64_of(m_dir / "other.pub") + "\n");
    const std::vector<std::string> options{
        "--key",    key().string(), "--key",      (m_dir / "other.key").string(),  "--site",           site().string(),
        "--pubkey", list.string(),  "--base-url", "https://downloads.example.org", "--no-repositories"};
    const auto published = release(options, dist("0.3.0"));
    ASSERT_EQ(published.exit_status, 0) << published.output;
    expect_published("0.3.0", pub());
    for (const char* channel : {"latest", "beta"}) {
        std::size_t blocks = 0;
        EXPECT_TRUE(manifest_signed_by(channel, pub(), &blocks)) << channel;
        EXPECT_TRUE(manifest_signed_by(channel, m_dir / "other.pub")) << channel;
        EXPECT_EQ(blocks, 2u) << channel;
    }
    run_command_or_throw(
        {"minisign", "-G", "-W", "-p", (m_dir / "third.pub").string(), "-s", (m_dir / "third.key").string()});
    auto change = std::vector<std::string>{"--key",    key().string(), "--key",  (m_dir / "third.key").string(),
                                           "--pubkey", list.string(),  "--site", site().string(),
                                           "--pause"};
    const auto before = snapshot(site());
    const auto refused = release(change, "0.3.0");
    EXPECT_NE(refused.output.find("its public key is not on that list"), std::string::npos) << refused.output;
    EXPECT_EQ(changes(before, snapshot(site())), "");
}

}  // namespace
}  // namespace mirastel::test
