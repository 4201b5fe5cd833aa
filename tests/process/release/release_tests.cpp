// The release tool (scripts/release.sh) with keys and signatures made by the minisign tool: the
// site it writes is read by the updater's own manifest reader and verifier, and every refusal
// leaves the site as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "harness/command.hpp"
#include "harness/temp_dir.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;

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
    fs::path manifest_path() const { return site() / "download/latest/update-linux-x86_64.json"; }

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
        std::string command = shell_prefix + "MIRASTEL_RELEASE_MANIFEST=\"$0\" \"$1\"/scripts/release.sh";
        std::vector<std::string> argv{"/bin/sh", "-c", "", MIRASTEL_RELEASE_MANIFEST, MIRASTEL_SOURCE_DIR};
        for (std::size_t i = 0; i < options.size(); ++i) {
            command += " \"${" + std::to_string(i + 2) + "}\"";
            argv.push_back(options[i]);
        }
        command += " \"${" + std::to_string(options.size() + 2) + "}\"";
        argv.push_back(dist_dir.string());
        argv[2] = command;
        return run_command(argv);
    }

    std::vector<std::string> site_options(const fs::path& secret, const fs::path& public_key) const {
        return {"--key",    secret.string(),     "--site",     site().string(),
                "--pubkey", public_key.string(), "--base-url", "https://downloads.example.org/"};
    }

    // Reads the manifest with the updater's reader and verifies every package with its verifier.
    void expect_published(const std::string& version, const fs::path& public_key,
                          const std::set<std::string>& platforms = {"linux-x86_64-appimage", "linux-x86_64-deb",
                                                                    "linux-x86_64-rpm"}) {
        const auto text = read_file(manifest_path());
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
        // Nothing half-written is left beside the manifest.
        for (const auto& entry : fs::directory_iterator(site() / "download/latest"))
            EXPECT_EQ(entry.path().filename(), "update-linux-x86_64.json");
    }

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
    EXPECT_EQ(read_file(site() / "download/screenshot.png"), read_file(MIRASTEL_SOURCE_DIR "/docs/screenshot.png"));
    const auto raw = bridge::Json::parse(read_file(manifest_path()));
    EXPECT_EQ(raw.at("notes"), notes);

    // A newer release replaces the manifest; the older release's files stay.
    const auto next = release(site_options(key(), pub()), dist("0.3.1"));
    ASSERT_EQ(next.exit_status, 0) << next.output;
    expect_published("0.3.1", pub());
    EXPECT_TRUE(bridge::Json::parse(read_file(manifest_path())).at("notes").is_null());
    EXPECT_TRUE(fs::exists(site() / "download/0.3.0/Mirastel-0.3.0-x86_64.AppImage"));

    // A pre-release, spelt with "~" by the system packages, is one version across the three.
    const auto pre_release = release(site_options(key(), pub()), dist("0.4.0-rc.1"));
    ASSERT_EQ(pre_release.exit_status, 0) << pre_release.output;
    expect_published("0.4.0-rc.1", pub());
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
         {"--key", key().string(), "--site", site().string()},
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
        {"no packages", site_options(key(), pub()), m_dir / "empty", "no packages"},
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

// The keys the program trusts may be a list (Base64 keys separated by ";", as the build takes
// them): any key on it signs a release; a key that is not on it is refused before anything is
// written, so a rotation never publishes a release that installed copies would refuse.
TEST_F(ReleaseTool, SignsWithAnyKeyOnTheListAndRefusesOthers) {
    const auto base64_of = [](const fs::path& file) { return run_command_or_throw({"base64", "-w0", file.string()}); };
    const auto list = m_dir / "keys.b64";
    write_file(list, base64_of(pub()) + ";" + base64_of(m_dir / "other.pub") + "\n");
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

}  // namespace
}  // namespace mirastel::test
