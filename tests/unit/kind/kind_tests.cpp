/*
 * Checks that three code bytes written into a built executable decide the installation kind it
 * reports. The test program serves as its own specimen: it copies itself, has the external
 * stamping tool rewrite the copy, then starts the copy with a probe variable set so that it prints
 * its kind and leaves. Other tests feed the tool small hand-made files to pin down its refusals
 * and its in-place writing.
 */
#include <glib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/installation_kind.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::desktop {
namespace {

constexpr const char* kProbeVariable = "MIRASTEL_TEST_PRINT_KIND";

// Hidden entry of this test program: with the probe variable set it prints its installation
// kind and exits before any test runs. The stamping tests run stamped copies of this program.
[[maybe_unused]] const bool kProbe = [] {
    if (std::getenv(kProbeVariable)) {
        const auto kind = installation_kind();
        std::fputs(kind ? kind->c_str() : "null", stdout);
        // _exit flushes no stdio buffers, so without this the text would be lost when stdout is a
        // pipe.
        std::fflush(stdout);
        _exit(0);
    }
    return false;
}();

struct ProcessRun {
    // Raw wait status, not an exit code. It stays -1 when the process could not be started, which
    // exited_ok also rejects.
    int status = -1;
    std::string out;
    std::string err;
};

ProcessRun run(std::vector<std::string> argv, bool probe = false) {
    std::vector<gchar*> args;
    // The pointers lead into argv's own strings, so argv must stay alive and unchanged until the
    // spawn returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // A private copy of the environment: the probe variable reaches the child but is never set in
    // this process.
    gchar** env = g_get_environ();
    if (probe) env = g_environ_setenv(env, kProbeVariable, "1", TRUE);
    gchar* out = nullptr;
    gchar* err = nullptr;
    ProcessRun result;
    GError* error = nullptr;
    const bool ran =
        g_spawn_sync(nullptr, args.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &result.status, &error);
    g_strfreev(env);
    if (!ran) {
        // Nothing was captured in this case, so the start error takes the place of the child's
        // error text and shows up in the assertions.
        result.err = error->message;
        g_error_free(error);
        return result;
    }
    result.out = out;
    result.err = err;
    g_free(out);
    g_free(err);
    return result;
}

bool exited_ok(const ProcessRun& r) {
    return g_spawn_check_wait_status(r.status, nullptr);
}

ProcessRun stamp(const std::filesystem::path& file, const std::string& code) {
    return run({MIRASTEL_STAMP_KIND, file.string(), code});
}

std::string self_path() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The placeholder-coded marker, assembled here so that this file does not spell it out.
std::string placeholder_marker() {
    // Spelled out as one literal, the marker could land in this executable a second time and break
    // the occurs-once check below.
    return std::string(kMarkerPrefix) + std::string(kPlaceholderCode);
}

TEST(InstallationKind, UnstampedBuildHasNone) {
    EXPECT_EQ(installation_kind(), std::nullopt);
}

// Stamps copies of this very program and runs them: the kind must follow the stamped code, and
// the file must differ from the original only in the three code bytes.
TEST(InstallationKind, StampedExecutablesReportTheirKind) {
    // XYZ is well formed, so the tool accepts it, but it maps to no kind and the probe prints
    // null.
    struct Case {
        const char* code;
        const char* kind;
    } const cases[] = {
        {"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"MSI", "msi"}, {"NSS", "nsis"}, {"XYZ", "null"},
    };
    test::TempDir dir("mirastel-kind");
    const std::string original = test::read_file(self_path());
    const auto at = original.find(placeholder_marker());
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(original.find(placeholder_marker(), at + 1), std::string::npos)
        << "the placeholder marker must occur once";

    const auto copy = dir / "program";
    std::filesystem::copy_file(self_path(), copy);
    const ProcessRun unstamped = run({copy.string()}, true);
    ASSERT_TRUE(exited_ok(unstamped)) << unstamped.err;
    EXPECT_EQ(unstamped.out, "null");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh copy each round: once DEB is stamped the placeholder is gone, and the tool would
        // refuse RPM.
        std::filesystem::copy_file(self_path(), copy, std::filesystem::copy_options::overwrite_existing);
        const ProcessRun stamped = stamp(copy, c.code);
        ASSERT_TRUE(exited_ok(stamped)) << stamped.err;

        std::string expected = original;
        expected.replace(at + kMarkerPrefix.size(), kMarkerCodeLength, c.code);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole executables.
        EXPECT_TRUE(test::read_file(copy) == expected) << "only the code bytes may change";

        const ProcessRun probe = run({copy.string()}, true);
        ASSERT_TRUE(exited_ok(probe)) << probe.err;
        EXPECT_EQ(probe.out, c.kind);
    }
}

TEST(StampTool, RefusesAmbiguousOrMissingMarkersAndBadCodes) {
    test::TempDir dir("mirastel-kind");
    const std::string marker = placeholder_marker();
    // The stamped row holds the prefix with RPM after it, so a marker that already carries a real
    // code counts as missing.
    struct Case {
        const char* name;
        std::string contents;
        std::string code;
        std::string message;  // part of the tool's error text
    } const cases[] = {
        {"none", "no marker in here", "DEB", "no unstamped installation-kind marker"},
        {"stamped", std::string(kMarkerPrefix) + "RPM", "DEB", "no unstamped installation-kind marker"},
        {"twice", "a" + marker + "b" + marker + "c", "DEB", "occurs 2 times; expected exactly once"},
        {"lower case", "x" + marker + "y", "deb", "three upper-case letters"},
        {"too long", "x" + marker + "y", "DEBS", "three upper-case letters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / c.name;
        test::write_file(file, c.contents);
        const ProcessRun r = stamp(file, c.code);
        EXPECT_FALSE(exited_ok(r));
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(test::read_file(file), c.contents) << "a refused stamp must not change the file";
    }
    EXPECT_FALSE(exited_ok(stamp(dir / "missing", "DEB")));
}

TEST(StampTool, StampsInPlaceKeepingTheMode) {
    test::TempDir dir("mirastel-kind");
    const auto file = dir / "program";
    const std::string marker = placeholder_marker();
    // The length 6 is needed because the text starts with a zero byte, which would otherwise give
    // an empty string.
    test::write_file(file, std::string("\0head\xff", 6) + marker + "tail");
    std::filesystem::permissions(file, std::filesystem::perms(0751));

    const ProcessRun r = stamp(file, "APP");

    ASSERT_TRUE(exited_ok(r)) << r.err;
    EXPECT_EQ(test::read_file(file), std::string("\0head\xff", 6) + std::string(kMarkerPrefix) + "APPtail");
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0751));
}

}  // namespace
}  // namespace mirastel::desktop
