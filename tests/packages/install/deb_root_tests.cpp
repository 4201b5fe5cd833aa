// The .deb's maintainer scripts, run by dpkg in a private root (dpkg --root with the scripts run
// outside it, as a bootstrap tool does): what they write about the APT sources entry, across
// installs, upgrades, removal and purge. Each dpkg call runs in a mount namespace with empty
// folders over the machine's /etc/apt/sources.list.d and /var/lib, so that a script that writes
// outside the root is caught there and the machine is never touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "harness/built_packages.hpp"
#include "harness/command.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSources = "etc/apt/sources.list.d/mirastel.sources";
const fs::path kRecord = "var/lib/mirastel/sources.sha256";

std::string apt_uri() {
    return "https://127.0.0.1:" + environment_value("MIRASTEL_PACKAGES_SITE_PORT") + "/download/apt";
}

// A machine's root folder that dpkg installs into.
class PrivateRoot {
public:
    explicit PrivateRoot(const fs::path& dir) : m_dir(dir) {
        for (const char* sub : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/apt/sources.list.d", "etc/default"})
            fs::create_directories(m_dir / sub);
        write_file(m_dir / "var/lib/dpkg/status", "");
    }

    // dpkg with its arguments; fails the test when a script wrote outside the root.
    void dpkg(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{
            "unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount -t tmpfs none /etc/apt/sources.list.d && mount -t tmpfs none /var/lib || exit 90\n"
            "dpkg --root=\"$0\" --force-script-chrootless --force-depends --log=/dev/null \"$@\"; status=$?\n"
            "leaked=$(find /etc/apt/sources.list.d /var/lib -mindepth 1)\n"
            "[ -z \"$leaked\" ] || { echo \"written outside the root: $leaked\"; exit 91; }\n"
            "exit $status",
            m_dir.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = run_command(argv);
        EXPECT_EQ(result.exit_status, 0) << result.output;
    }
    void install(const fs::path& deb) const { dpkg({"-i", deb.string()}); }

    std::optional<std::string> file(const fs::path& relative) const {
        if (!fs::exists(m_dir / relative)) return std::nullopt;
        return read_file(m_dir / relative);
    }
    void write(const fs::path& relative, const std::string& text) const { write_file(m_dir / relative, text); }
    void remove(const fs::path& relative) const { fs::remove(m_dir / relative); }

private:
    fs::path m_dir;
};

class DebInPrivateRoot : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        s_dir = new TempDir("mirastel-deb-root");
        // The next version built for another download site: a moved repository.
        const auto tree = *s_dir / "moved-tree";
        run_command_or_throw(
            {"dpkg-deb", "-R", deb_in(environment_value("MIRASTEL_PACKAGES_NEXT_DIR")).string(), tree.string()});
        for (const char* script : {"postinst", "postrm"}) {
            const auto path = tree / "DEBIAN" / script;
            auto text = read_file(path);
            for (auto at = text.find(apt_uri()); at != std::string::npos; at = text.find(apt_uri(), at))
                text.replace(at, apt_uri().size(), moved_uri());
            write_file(path, text);
        }
        run_command_or_throw({"dpkg-deb", "-b", tree.string(), moved_deb().string()});
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_FAIL() << "dpkg --root in a mount namespace needs root; skip it with ctest -LE install";
    }

    static std::string moved_uri() { return "https://packages.example.org/download/apt"; }
    static fs::path moved_deb() { return *s_dir / "mirastel-moved.deb"; }
    static fs::path current_deb() { return deb_in(environment_value("MIRASTEL_PACKAGES_DIR")); }
    static std::string sources_text(const std::string& uri) {
        return "# Written by the mirastel package, which removes it again with the package unless it was\n"
               "# changed. To keep it from being written, put add_repository=no into /etc/default/mirastel.\n"
               "Types: deb\nURIs: " +
               uri +
               "\nSuites: stable\nComponents: main\nArchitectures: amd64\n"
               "Signed-By: /usr/share/keyrings/mirastel-archive-keyring.gpg\n";
    }
    PrivateRoot new_root(const std::string& name) const { return PrivateRoot(*s_dir / name); }

    static TempDir* s_dir;
};
TempDir* DebInPrivateRoot::s_dir = nullptr;

TEST_F(DebInPrivateRoot, WritesTheSourcesEntryBelowItsRootWithARecordAndTakesItAwayOnRemove) {
    const auto root = new_root("plain");
    root.install(current_deb());
    EXPECT_EQ(root.file(kSources), sources_text(apt_uri()));
    EXPECT_TRUE(root.file(kRecord));
    // Removing the package removes its keyring: the entry goes with it, the record with the purge.
    root.dpkg({"--remove", "mirastel"});
    EXPECT_FALSE(root.file(kSources));
    EXPECT_FALSE(root.file("usr/share/keyrings/mirastel-archive-keyring.gpg"));
    root.dpkg({"--purge", "mirastel"});
    EXPECT_FALSE(root.file(kRecord));
    EXPECT_FALSE(fs::exists(*s_dir / "plain/var/lib/mirastel"));
}

TEST_F(DebInPrivateRoot, ReadsTheOptOutAsTheShellDoes) {
    const struct {
        const char* text;
        bool declined;
    } cases[] = {{"add_repository=no\n", true},
                 {"add_repository=No\n", true},
                 {"add_repository=no # the machine's own mirror\n", true},
                 {"export add_repository=\"NO\"\n", true},
                 {"add_repository='no'\t# quoted\n", true},
                 {"add_repository=no\nadd_repository=yes\n", false},
                 {"# add_repository=no\n", false},
                 {"add_repository=yes\n", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto root = new_root("opt-out-" + std::to_string(n++));
        root.write("etc/default/mirastel", c.text);
        root.install(current_deb());
        EXPECT_EQ(root.file(kSources).has_value(), !c.declined);
    }
}

// An upgrade brings a changed text or address into the file the package wrote, and leaves alone
// a file that a person changed or deleted; a file an older package wrote without a record, or a
// manual set-up as the README shows it, is taken as the package's own.
TEST_F(DebInPrivateRoot, UpgradesFollowTheTemplateOnlyWhereTheFileIsAsWritten) {
    const std::string readme_entry = "Types: deb\nURIs: " + apt_uri() +
                                     "\nSuites: stable\nComponents: main\nArchitectures: amd64\n"
                                     "Signed-By: /usr/share/keyrings/mirastel-archive-keyring.gpg\n";
    const std::string older_package_text =
        "# Written by the mirastel package, which removes it again when it is purged. To keep it from\n"
        "# being written, put add_repository=no into /etc/default/mirastel.\n" +
        readme_entry;
    const struct {
        const char* what;
        std::optional<std::string> before;               // the file before the first installation
        std::function<void(const PrivateRoot&)> change;  // what happens between install and upgrade
        std::optional<std::string> after;                // the file after the upgrade to the moved site
    } cases[] = {
        {"as written", std::nullopt, [](const PrivateRoot&) {}, sources_text(moved_uri())},
        {"deleted by a person", std::nullopt, [](const PrivateRoot& r) { r.remove(kSources); }, std::nullopt},
        {"changed by a person", std::nullopt,
         [](const PrivateRoot& r) { r.write(kSources, *r.file(kSources) + "# mine\n"); },
         sources_text(apt_uri()) + "# mine\n"},
        {"written by an older package", older_package_text, [](const PrivateRoot&) {}, sources_text(moved_uri())},
        {"the README's manual set-up", readme_entry, [](const PrivateRoot&) {}, sources_text(moved_uri())},
        {"a person's own entry", readme_entry + "Enabled: no\n", [](const PrivateRoot&) {},
         readme_entry + "Enabled: no\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = new_root("upgrade-" + std::to_string(n++));
        if (c.before) root.write(kSources, *c.before);
        root.install(current_deb());
        c.change(root);
        root.install(moved_deb());
        EXPECT_EQ(root.file(kSources), c.after);
        // A second upgrade (the same package again) changes nothing more.
        root.install(moved_deb());
        EXPECT_EQ(root.file(kSources), c.after);
    }
}

}  // namespace
}  // namespace mirastel::test
