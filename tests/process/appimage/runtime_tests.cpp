// The AppImage runtime as a person's desktop runs it: a real squashfs image made with mksquashfs
// behind the real runtime, mounted through FUSE or extracted, with an AppRun that reports what
// it was given. After every end, normal or killed, no mount and no temporary folder is left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness/child_process.hpp"
#include "harness/command.hpp"
#include "harness/temp_dir.hpp"
#include "harness/watch.hpp"

namespace mirastel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reports its environment, arguments, ignored signals and whether its AppDir is a mount, then
// does what its first argument says.
constexpr const char* kAppRun = R"(#!/bin/sh
out="$TEST_OUT"
grep '^SigIgn:' /proc/$$/status >"$out.sigign"
{ echo "APPIMAGE=$APPIMAGE"; echo "APPDIR=$APPDIR"; echo "ARGV0=$ARGV0"
  for a in "$@"; do echo "arg=$a"; done; } >"$out.env"
if grep -qF " $APPDIR " /proc/self/mountinfo; then echo mounted >"$out.mount"; else echo copied >"$out.mount"; fi
case "$1" in
  exit) exit "$2" ;;
  sleep) echo $$ >"$out.pid"; exec sleep 60 ;;
  wait) echo $$ >"$out.pid"; while [ ! -e "$out.go" ]; do sleep 0.05; done
        cat "$APPDIR/data/version.txt" >"$out.data" ;;
esac
)";

class AppImageRuntime : public testing::Test {
protected:
    void SetUp() override {
        if (std::string(MIRASTEL_APPIMAGE_RUNTIME).empty()) GTEST_SKIP() << "the AppImage runtime was not built";
        fs::create_directories(m_dir / "tmp");
        m_appimage = make_appimage("0.2.0");
    }

    // An AppImage whose image holds AppRun, a versioned data file and a symbolic link.
    // The default name has a blank and a comma, which the mount options must survive.
    fs::path make_appimage(const std::string& version, const std::string& name = "Test, one.AppImage") {
        const auto appdir = m_dir / ("AppDir-" + version);
        write_file(appdir / "AppRun", kAppRun);
        fs::permissions(appdir / "AppRun", fs::perms(0755));
        write_file(appdir / "data/version.txt", version);
        fs::create_symlink("data/version.txt", appdir / "version-link");
        const auto image = m_dir / ("image-" + version);
        run_command_or_throw(
            {"mksquashfs", appdir.string(), image.string(), "-root-owned", "-noappend", "-quiet", "-no-progress"});
        const auto appimage = m_dir / name;
        write_file(appimage, read_file(MIRASTEL_APPIMAGE_RUNTIME) + read_file(image));
        fs::permissions(appimage, fs::perms(0755));
        return appimage;
    }

    std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const {
        extra.emplace("TMPDIR", (m_dir / "tmp").string());
        extra.emplace("TEST_OUT", out().string());
        extra.emplace("APPIMAGE_EXTRACT_AND_RUN", "");
        return extra;
    }
    fs::path out() const { return m_dir / "out"; }
    std::string reported(const std::string& what) const { return read_file(out().string() + "." + what); }
    // Waits until the program in the image has written its process id.
    bool pid_reported() const {
        const auto file = out().string() + ".pid";
        return wait_for([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 10s);
    }

    void expect_nothing_left() const {
        EXPECT_TRUE(fs::is_empty(m_dir / "tmp")) << "a temporary folder was left behind";
        EXPECT_FALSE(mounted_below(m_dir / "tmp")) << "a mount was left behind";
    }

    int run_to_end(ChildProcess& process) {
        const auto status = process.wait(20s);
        if (!status) {
            ADD_FAILURE() << "the AppImage did not end: " << process.stderr_text();
            return -1;
        }
        EXPECT_TRUE(WIFEXITED(*status)) << process.stderr_text();
        return WEXITSTATUS(*status);
    }

    TempDir m_dir{"mirastel-appimage"};
    fs::path m_appimage;
};

TEST_F(AppImageRuntime, MountsTheImageAndRunsAppRunWithTheArgumentsUnchanged) {
    ChildProcess process({m_appimage.string(), "exit", "0", "two words", "", "--appimage-not-first"}, environment());
    EXPECT_EQ(run_to_end(process), 0);

    const auto env = reported("env");
    EXPECT_NE(env.find("APPIMAGE=" + m_appimage.string() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("ARGV0=" + m_appimage.string() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("APPDIR=" + (m_dir / "tmp").string() + "/"), std::string::npos) << env;
    EXPECT_NE(env.find("arg=exit\narg=0\narg=two words\narg=\narg=--appimage-not-first\n"), std::string::npos) << env;
    EXPECT_EQ(reported("mount"), "mounted\n");
    expect_nothing_left();
}

TEST_F(AppImageRuntime, PassesTheProgramsExitStatusThrough) {
    for (const auto& [mode, extract] : {std::pair{"mounted", ""}, std::pair{"extracted", "1"}}) {
        for (const int code : {0, 3, 42, 255}) {
            ChildProcess process({m_appimage.string(), "exit", std::to_string(code)},
                                 environment({{"APPIMAGE_EXTRACT_AND_RUN", extract}}));
            EXPECT_EQ(run_to_end(process), code) << mode;
        }
    }
    expect_nothing_left();
}

TEST_F(AppImageRuntime, ExtractsAndRunsWhenAskedTo) {
    ChildProcess process({m_appimage.string(), "exit", "0"}, environment({{"APPIMAGE_EXTRACT_AND_RUN", "1"}}));
    EXPECT_EQ(run_to_end(process), 0);
    EXPECT_EQ(reported("mount"), "copied\n");
    EXPECT_NE(reported("env").find("APPIMAGE=" + m_appimage.string() + "\n"), std::string::npos);
    expect_nothing_left();
}

// Without a usable FUSE device (here: /dev/null in its place, in a mount namespace of the test's
// own), the runtime extracts and runs instead.
TEST_F(AppImageRuntime, ExtractsAndRunsWithoutFuse) {
    if (geteuid() != 0) GTEST_SKIP() << "hiding /dev/fuse needs root";
    ChildProcess process({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          "mount --bind /dev/null /dev/fuse && exec \"$0\" \"$@\"", m_appimage.string(), "exit", "7"},
                         environment());
    EXPECT_EQ(run_to_end(process), 7);
    EXPECT_EQ(reported("mount"), "copied\n");
    EXPECT_NE(process.stderr_text().find("FUSE is not available"), std::string::npos) << process.stderr_text();
    expect_nothing_left();
}

TEST_F(AppImageRuntime, ExtractOptionWritesTheTreeIntoSquashfsRoot) {
    const auto cwd = m_dir / "extract-here";
    fs::create_directories(cwd);
    const auto result =
        run_command({"/bin/sh", "-c", "cd \"$0\" && \"$1\" --appimage-extract", cwd.string(), m_appimage.string()});
    ASSERT_EQ(result.exit_status, 0) << result.output;
    const auto root = cwd / "squashfs-root";
    EXPECT_EQ(read_file(root / "AppRun"), kAppRun);
    EXPECT_EQ(fs::status(root / "AppRun").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(read_file(root / "data/version.txt"), "0.2.0");
    ASSERT_TRUE(fs::is_symlink(root / "version-link"));
    EXPECT_EQ(fs::read_symlink(root / "version-link"), "data/version.txt");
    // The offset option names where the image starts: right after the runtime.
    const auto offset = run_command({m_appimage.string(), "--appimage-offset"});
    EXPECT_EQ(offset.output, std::to_string(fs::file_size(MIRASTEL_APPIMAGE_RUNTIME)) + "\n");
}

TEST_F(AppImageRuntime, CleansUpWhenTheProgramIsKilled) {
    for (const char* extract : {"", "1"}) {
        fs::remove(out().string() + ".pid");
        ChildProcess process({m_appimage.string(), "sleep"}, environment({{"APPIMAGE_EXTRACT_AND_RUN", extract}}));
        ASSERT_TRUE(pid_reported()) << process.stderr_text();
        const pid_t program = std::stoi(reported("pid"));
        ASSERT_EQ(kill(program, SIGKILL), 0);
        const auto status = process.wait(10s);
        ASSERT_TRUE(status.has_value()) << "the runtime did not end";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGKILL);
        expect_nothing_left();
    }
}

// The runtime itself killed: its clean-up process detaches the mount (which died with the
// runtime that served it).
TEST_F(AppImageRuntime, CleansUpWhenTheRuntimeIsKilled) {
    ChildProcess process({m_appimage.string(), "sleep"}, environment());
    ASSERT_TRUE(pid_reported()) << process.stderr_text();
    const pid_t program = std::stoi(reported("pid"));
    ASSERT_EQ(kill(process.pid(), SIGKILL), 0);
    ASSERT_TRUE(process.wait(10s).has_value());
    EXPECT_TRUE(wait_for([&] { return fs::is_empty(m_dir / "tmp") && !mounted_below(m_dir / "tmp"); }, 10s))
        << "the folder or the mount was left behind";
    kill(program, SIGKILL);
}

// Extracted, the program goes on running from its folder when the runtime is killed: the
// clean-up process removes the folder only once the program has ended too.
TEST_F(AppImageRuntime, KeepsTheExtractedFolderUntilTheProgramEndsWhenTheRuntimeIsKilled) {
    ChildProcess process({m_appimage.string(), "wait"}, environment({{"APPIMAGE_EXTRACT_AND_RUN", "1"}}));
    ASSERT_TRUE(pid_reported()) << process.stderr_text();
    ASSERT_EQ(kill(process.pid(), SIGKILL), 0);
    ASSERT_TRUE(process.wait(10s).has_value());
    // The janitor has seen the runtime end; give it the chance to do the wrong thing.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::is_empty(m_dir / "tmp")) << "the folder was removed under the running program";
    write_file(out().string() + ".go", "");
    EXPECT_TRUE(wait_for([&] { return fs::is_empty(m_dir / "tmp"); }, 10s)) << "the folder was left behind";
    EXPECT_EQ(reported("data"), "0.2.0");
}

// Started with standard input on /dev/null and standard output and error closed, as some
// launchers do: the runtime's own descriptors must not take those numbers (its clean-up process
// would then see the runtime end at once and remove the mount or the folder under the program).
TEST_F(AppImageRuntime, RunsWithTheStandardDescriptorsClosed) {
    for (const char* extract : {"", "1"}) {
        SCOPED_TRACE(extract[0] ? "extracted" : "mounted");
        for (const char* what : {".pid", ".go", ".data"}) fs::remove(out().string() + what);
        ChildProcess process({"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null >&- 2>&-", m_appimage.string(), "wait"},
                             environment({{"APPIMAGE_EXTRACT_AND_RUN", extract}}));
        ASSERT_TRUE(pid_reported()) << "the program did not start";
        std::this_thread::sleep_for(300ms);
        write_file(out().string() + ".go", "");
        EXPECT_EQ(run_to_end(process), 0);
        EXPECT_EQ(reported("data"), "0.2.0");
        expect_nothing_left();
    }
}

// Signals the caller ignores (nohup, a session manager) stay ignored, in the runtime and in the
// program; the others it handles are forwarded. A SIGHUP and a moment later a SIGTERM sent to
// the runtime: the program ends by the first one that reaches it.
TEST_F(AppImageRuntime, KeepsIgnoredSignalsIgnoredAndForwardsTheOthers) {
    struct Case {
        const char* caller;
        unsigned long long ignored;  // HUP is bit 0, INT bit 1 of SigIgn
        int status;
    };
    const Case cases[] = {
        {"trap '' HUP INT; ", 0x3, 128 + SIGTERM},
        {"", 0x0, 128 + SIGHUP},
    };
    for (const char* extract : {"", "1"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(extract[0] ? "extracted, " : "mounted, ") + "caller: " + c.caller);
            fs::remove(out().string() + ".pid");
            ChildProcess process(
                {"/bin/sh", "-c", std::string(c.caller) + "exec \"$0\" \"$@\"", m_appimage.string(), "sleep"},
                environment({{"APPIMAGE_EXTRACT_AND_RUN", extract}}));
            ASSERT_TRUE(pid_reported()) << process.stderr_text();
            const auto sigign = reported("sigign");
            EXPECT_EQ(std::stoull(sigign.substr(sigign.find('\t') + 1), nullptr, 16) & 0x3, c.ignored) << sigign;
            ASSERT_EQ(kill(process.pid(), SIGHUP), 0);
            std::this_thread::sleep_for(200ms);
            ASSERT_EQ(kill(process.pid(), SIGTERM), 0);
            EXPECT_EQ(run_to_end(process), c.status);
        }
    }
    expect_nothing_left();
}

// Extraction needs a file system that allows running programs; a noexec TMPDIR (here a small
// tmpfs, in a mount namespace of the test's own) sends it to the cache folder.
TEST_F(AppImageRuntime, ExtractsToTheCacheFolderWhereTmpdirIsNoexec) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto cache = m_dir / "cache";
    ChildProcess process(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o noexec,size=4m tmpfs \"$TMPDIR\" && exec \"$0\" \"$@\"", m_appimage.string(), "exit", "0"},
        environment({{"APPIMAGE_EXTRACT_AND_RUN", "1"}, {"XDG_CACHE_HOME", cache.string()}}));
    EXPECT_EQ(run_to_end(process), 0) << process.stderr_text();
    EXPECT_NE(reported("env").find("APPDIR=" + cache.string() + "/appimage-run."), std::string::npos)
        << reported("env");
    EXPECT_TRUE(fs::exists(cache) && fs::is_empty(cache)) << "the folder was left behind";
}

// The portability check reads every ELF file of an AppImage: the runtime and the image's own.
// A bundled shared library fails it, and so does what it needs: here Debian 12's
// libarchive.so.13, built against a newer C library than Ubuntu 22.04's (GLIBC_2.36 for
// arc4random_buf) and needing libraries that are not on the list (libbz2.so.1.0, which Fedora
// names libbz2.so.1), each named.
TEST_F(AppImageRuntime, PortabilityCheckNamesEveryLibraryThatBreaksARule) {
    const std::string check = MIRASTEL_SOURCE_DIR "/packaging/appimage/check-portability.sh";
    const auto fit = run_command({check, m_appimage.string()});
    EXPECT_EQ(fit.exit_status, 0) << fit.output;

    fs::create_directories(m_dir / "AppDir-unfit/usr/lib");
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libarchive.so.13", m_dir / "AppDir-unfit/usr/lib/libarchive.so.13");
    const auto unfit = run_command({check, make_appimage("unfit", "unfit.AppImage").string()});
    EXPECT_EQ(unfit.exit_status, 1) << unfit.output;
    for (const char* problem : {"usr/lib/libarchive.so.13 is a shared library: the AppImage bundles none",
                                "usr/lib/libarchive.so.13 needs GLIBC_2.36, newer than GLIBC_2.35",
                                "usr/lib/libarchive.so.13 needs libbz2.so.1.0, which is not a library that",
                                "usr/lib/libarchive.so.13 needs libxml2.so.2, which is not a library that"})
        EXPECT_NE(unfit.output.find(problem), std::string::npos) << problem << "\n" << unfit.output;
}

// The updater renames a running AppImage away and writes the new version in its place; the
// running one keeps reading its own image.
TEST_F(AppImageRuntime, KeepsReadingItsOwnImageAfterTheFileIsReplaced) {
    ChildProcess process({m_appimage.string(), "wait"}, environment());
    ASSERT_TRUE(pid_reported()) << process.stderr_text();
    fs::rename(m_appimage, m_dir / "backup.AppImage");
    fs::rename(make_appimage("0.3.0", "new.AppImage"), m_appimage);
    fs::remove(m_dir / "backup.AppImage");
    write_file(out().string() + ".go", "");
    EXPECT_EQ(run_to_end(process), 0);
    EXPECT_EQ(reported("data"), "0.2.0");
    expect_nothing_left();

    ChildProcess next({m_appimage.string(), "wait"}, environment());
    write_file(out().string() + ".go", "");
    EXPECT_EQ(run_to_end(next), 0);
    EXPECT_EQ(reported("data"), "0.3.0");
}

}  // namespace
}  // namespace mirastel::test
