// Installation in place, on real files: which temporary location is taken, what the path holds
// afterwards, and that it holds a complete program that runs even when the installing process
// is killed in the middle.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/scoped_env.hpp"
#include "harness/temp_dir.hpp"
#include "support/json.hpp"
#include "updater/install.hpp"
#include "updater/probation.hpp"

namespace fs = std::filesystem;
using mirastel::test::read_file;
using mirastel::test::ScopedEnv;
using mirastel::test::TempDir;
using mirastel::test::write_file;
using mirastel::updater::FileIdentity;
using mirastel::updater::install_update;
using mirastel::updater::InstallRequest;
using mirastel::updater::InstallStep;
using mirastel::updater::UpdateState;

namespace {

// Two real programs that both exit with 0, so that "it runs" can be checked for either.
const std::string& old_program() {
    static const std::string bytes = read_file("/bin/true");
    return bytes;
}
const std::string& new_program() {
    static const std::string bytes = read_file("/bin/echo");
    return bytes;
}

// A real program with some of its ELF header bytes changed: offset -> new byte.
std::string patched_program(std::initializer_list<std::pair<std::size_t, unsigned char>> changes) {
    std::string bytes = new_program();
    for (const auto& [offset, value] : changes) bytes[offset] = static_cast<char>(value);
    return bytes;
}

std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A mount made by a test, detached when the test ends.
class MountGuard {
public:
    MountGuard() = default;
    explicit MountGuard(fs::path target) : m_target(std::move(target)) {}
    MountGuard(MountGuard&& other) noexcept : m_target(std::exchange(other.m_target, {})) {}
    MountGuard& operator=(MountGuard&& other) noexcept {
        std::swap(m_target, other.m_target);
        return *this;
    }
    ~MountGuard() {
        if (!m_target.empty()) ::umount2(m_target.c_str(), MNT_DETACH);
    }

private:
    fs::path m_target;
};

int run_program(const fs::path& path) {
    const std::string p = path.string();
    std::string arg = "ran";
    char* argv[] = {const_cast<char*>(p.c_str()), arg.data(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid, p.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -rc;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<fs::path> leftovers(const std::vector<fs::path>& dirs) {
    std::vector<fs::path> found;
    for (const auto& dir : dirs) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.path().filename().string().starts_with(mirastel::updater::kTempDirPrefix))
                found.push_back(entry.path());
    }
    return found;
}

// One installation's surroundings: the program in app/, TMPDIR and XDG_CACHE_HOME pointing at
// tmp/ and cache/, all on the file system of the test's temporary directory unless a test
// mounts something over them.
class InstallTest : public ::testing::Test {
protected:
    InstallTest()
        : m_tmp_env("TMPDIR", (m_root / "tmp").string()), m_cache_env("XDG_CACHE_HOME", (m_root / "cache").string()) {
        fs::create_directories(m_root / "tmp");
        fs::create_directories(m_root / "cache");
        fs::create_directories(m_root / "app");
    }

    fs::path app() const { return m_root / "app" / "Mirastel.AppImage"; }
    fs::path dir(const char* name) const { return m_root / name; }
    std::vector<fs::path> temp_dirs() const { return {dir("tmp"), dir("cache"), dir("app")}; }

    void put_old_program(mode_t mode = 0751) {
        write_file(app(), old_program());
        ASSERT_EQ(::chmod(app().c_str(), mode), 0);
    }

    // A gzip-compressed tar made by the tar tool from the files given (name -> contents, mode).
    struct Member {
        std::string name;
        std::string contents;  // a name ending in "/" makes a directory
        mode_t mode = 0755;
        std::time_t mtime = 1577934245;  // 2020-01-02 03:04:05 UTC
        std::string link_target = {};    // set: a symbolic link instead of a file
    };
    std::string make_tar_gz(const std::vector<Member>& members) {
        const fs::path staging = m_root / "staging";
        fs::remove_all(staging);
        fs::create_directories(staging);
        std::string names;
        for (const auto& m : members) {
            const fs::path p = staging / m.name;
            names += " '" + m.name + "'";
            if (!m.link_target.empty()) {
                fs::create_symlink(m.link_target, p);
                continue;
            }
            if (m.name.ends_with("/"))
                fs::create_directories(p);
            else
                write_file(p, m.contents);
            EXPECT_EQ(::chmod(p.c_str(), m.mode), 0);
            const timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        }
        const fs::path out = m_root / "package.tar.gz";
        // --no-recursion keeps the members in exactly the order listed.
        const std::string command =
            "tar --no-recursion -czf '" + out.string() + "' -C '" + staging.string() + "'" + names;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return read_file(out);
    }

    MountGuard mount_tmpfs(const fs::path& target, const char* options = nullptr) {
        fs::create_directories(target);
        if (::mount("tmpfs", target.c_str(), "tmpfs", 0, options) != 0) {
            m_mount_error = std::strerror(errno);
            return {};
        }
        return MountGuard(target);
    }

    TempDir m_root_dir{"mirastel-install"};
    fs::path m_root = m_root_dir.path();
    std::string m_mount_error;

private:
    ScopedEnv m_tmp_env;
    ScopedEnv m_cache_env;
};

// Packages that install: what the path holds afterwards, and with which bits and time.
TEST_F(InstallTest, PackagesThatInstallLeaveTheNewProgramAndNoTemporaryDirectory) {
    struct Case {
        const char* name;
        std::string package;
        mode_t expected_mode;
        std::optional<std::time_t> expected_mtime;
        mode_t old_mode = 0751;
    };
    const std::vector<Case> cases = {
        {"bare ELF keeps the old bits", new_program(), 0751, std::nullopt},
        {"bare ELF: the old set-user-id and set-group-id bits are not taken over", new_program(), 0751, std::nullopt,
         06751},
        {"tar.gz: set-user-id and set-group-id bits recorded in the archive are dropped",
         make_tar_gz({{"Mirastel.AppImage", new_program(), 06711}}), 0711, 1577934245},
        {"tar.gz: the AppImage inside a directory entry, with its recorded bits and time",
         make_tar_gz({{"release/", "", 0755},
                      {"release/README", "read me", 0644},
                      {"release/Mirastel.AppImage", new_program(), 0710}}),
         0710, 1577934245},
        // A link carries no program; taking it would install an empty file.
        {"tar.gz: a link named like the program is passed over",
         make_tar_gz({{"Latest.AppImage", "", 0755, 0, "release/Mirastel.AppImage"},
                      {"release/", "", 0755},
                      {"release/Mirastel.AppImage", new_program(), 0755}}),
         0755, 1577934245},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_old_program(c.old_mode);
        std::vector<fs::path> used;
        InstallRequest request{app(), "appimage", [&](InstallStep step, const fs::path& d) {
                                   if (step == InstallStep::directory_made) used.push_back(d);
                               }};
        auto result = install_update(bytes_of(c.package), request);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(read_file(app()) == new_program());
        EXPECT_EQ(mode_of(app()), c.expected_mode);
        if (c.expected_mtime) {
            struct stat st {};
            ASSERT_EQ(::stat(app().c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, *c.expected_mtime);
        }
        ASSERT_EQ(used.size(), 1u);
        EXPECT_EQ(used[0].parent_path(), dir("tmp")) << "the first location is used";
        EXPECT_TRUE(leftovers(temp_dirs()).empty());
        EXPECT_EQ(run_program(app()), 0);
    }
}

// Packages that are refused: the text, and the old program untouched with its bits.
TEST_F(InstallTest, RefusedPackagesLeaveTheOldProgramInPlace) {
    const std::string kOtherMachine = "the updater binary is not a 64-bit x86-64 executable";
    std::string elf_header_only(52, '\0');
    elf_header_only.replace(0, 4,
                            "\x7F"
                            "ELF");
    struct Case {
        const char* name;
        std::string package;
        std::optional<std::string> bundle_type;
        std::string expected;
        bool touches_nothing;  // refused before any temporary directory is made
    };
    const std::vector<Case> cases = {
        {"zip", "PK\x03\x04" + std::string(100, 'x'), "appimage", "invalid updater binary format", true},
        {"ELF of only 52 bytes", elf_header_only, "appimage", "invalid updater binary format", true},
        {"gzip of only 2 bytes", std::string("\x1F\x8B", 2), std::nullopt, "invalid updater binary format", true},
        {"lower-case extension in the archive",
         make_tar_gz({{"release/", "", 0755}, {"release/Mirastel.appimage", new_program()}}), "appimage",
         "binary for the current target not found in the archive", false},
        {"gzip data that is not a tar archive", std::string("\x1F\x8B\x08", 3) + std::string(64, 'z'), "appimage",
         "binary for the current target not found in the archive", false},
        // A signed package for another processor would leave a program that never starts.
        {"ELF for aarch64", patched_program({{18, 183}, {19, 0}}), "appimage", kOtherMachine, true},
        {"32-bit ELF", patched_program({{4, 1}}), "appimage", kOtherMachine, true},
        {"big-endian ELF", patched_program({{5, 2}}), "appimage", kOtherMachine, true},
        {"ELF object file, not a program", patched_program({{16, 1}, {17, 0}}), std::nullopt, kOtherMachine, true},
        {"tar.gz holding an aarch64 AppImage",
         make_tar_gz({{"Mirastel.AppImage", patched_program({{18, 183}, {19, 0}}), 0755}}), "appimage", kOtherMachine,
         false},
        {"tar.gz holding a script named like the AppImage",
         make_tar_gz({{"Mirastel.AppImage", "#!/bin/sh\nexit 0\n", 0755}}), "appimage", kOtherMachine, false},
        {"Debian installation", new_program(), "deb",
         "the app is installed by the system's package manager and must be updated with it", true},
        {"RPM installation", new_program(), "rpm",
         "the app is installed by the system's package manager and must be updated with it", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_old_program(0751);
        bool touched = false;
        InstallRequest request{app(), c.bundle_type, [&](InstallStep, const fs::path&) { touched = true; }};
        auto result = install_update(bytes_of(c.package), request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.expected);
        if (c.touches_nothing) {
            EXPECT_FALSE(touched);
        }
        EXPECT_TRUE(read_file(app()) == old_program());
        EXPECT_EQ(mode_of(app()), 0751u);
        EXPECT_TRUE(leftovers(temp_dirs()).empty());
    }
}

TEST_F(InstallTest, MissingProgramFileGivesTheSystemText) {
    auto result = install_update(bytes_of(new_program()), InstallRequest{app(), std::nullopt, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

TEST(TemporaryLocations, FollowTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> tmpdir, cache, home;
        std::vector<fs::path> expected;
    };
    const fs::path file = "/opt/apps/Mirastel.AppImage";
    const char* user_home = "/root-of-user";
    const std::vector<Case> cases = {
        {"all set", "/t", "/c", user_home, {"/t", "/c", "/opt/apps"}},
        {"defaults", std::nullopt, std::nullopt, user_home, {"/tmp", "/root-of-user/.cache", "/opt/apps"}},
        {"relative cache directory is ignored",
         std::nullopt,
         "rel/cache",
         user_home,
         {"/tmp", "/root-of-user/.cache", "/opt/apps"}},
        {"relative TMPDIR stays relative", "rel", "/c", user_home, {"rel", "/c", "/opt/apps"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv t("TMPDIR", c.tmpdir), x("XDG_CACHE_HOME", c.cache), h("HOME", c.home);
        EXPECT_EQ(mirastel::updater::temporary_locations(file), c.expected);
    }
    // With HOME empty the user database names the home directory.
    ScopedEnv t("TMPDIR", std::nullopt), x("XDG_CACHE_HOME", std::nullopt), h("HOME", "");
    const auto locations = mirastel::updater::temporary_locations(file);
    ASSERT_EQ(locations.size(), 3u);
    EXPECT_EQ(locations[1].filename(), ".cache");
    EXPECT_FALSE(locations[1].parent_path().empty());
}

// Locations on another file system are passed over for the next one.
TEST_F(InstallTest, LocationOnAnotherFileSystemIsSkipped) {
    struct Case {
        const char* name;
        bool tmp_on_tmpfs, cache_on_tmpfs;
        const char* expected_location;
    };
    const std::vector<Case> cases = {
        {"tmp elsewhere: the cache directory", true, false, "cache"},
        {"tmp and cache elsewhere: the program's own directory", true, true, "app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountGuard tmp_mount, cache_mount;
        if (c.tmp_on_tmpfs) tmp_mount = mount_tmpfs(dir("tmp"));
        if (c.cache_on_tmpfs) cache_mount = mount_tmpfs(dir("cache"));
        if (!m_mount_error.empty()) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << m_mount_error;
        put_old_program(0750);
        std::vector<fs::path> used;
        InstallRequest request{app(), std::nullopt, [&](InstallStep step, const fs::path& d) {
                                   if (step == InstallStep::directory_made) used.push_back(d);
                               }};
        auto result = install_update(bytes_of(new_program()), request);
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_EQ(used.size(), 1u);
        EXPECT_EQ(used[0].parent_path(), dir(c.expected_location));
        EXPECT_TRUE(read_file(app()) == new_program());
        EXPECT_EQ(mode_of(app()), 0750u);
        EXPECT_TRUE(leftovers(temp_dirs()).empty());
    }
}

// The program's own directory cannot take a directory either, for a reason other than
// permission: the mount-point text.
TEST_F(InstallTest, NoLocationOnTheProgramsFileSystem) {
    auto tmp_mount = mount_tmpfs(dir("tmp"));
    if (!m_mount_error.empty()) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << m_mount_error;
    auto cache_mount = mount_tmpfs(dir("cache"));
    // Two inodes: the root and the program. The program's directory has no room for another.
    auto app_mount = mount_tmpfs(dir("app"), "nr_inodes=2");
    ASSERT_TRUE(m_mount_error.empty()) << m_mount_error;
    put_old_program();
    auto result = install_update(bytes_of(new_program()), InstallRequest{app(), std::nullopt, {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "temp directory is not on the same mount point as the app");
    EXPECT_TRUE(read_file(app()) == old_program());
}

// No hard link and no room for a backup copy in the first location (a file system out of
// inodes, where tmpfs counts links too): the next location is tried, and once there is room
// again the installation succeeds there. With no room anywhere the copy's text is the reason.
TEST_F(InstallTest, NoRoomForTheBackupInOneLocationMovesToTheNext) {
    const fs::path shared = dir("shared");
    auto mount = mount_tmpfs(shared, "nr_inodes=64");
    if (!m_mount_error.empty()) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << m_mount_error;
    for (const char* name : {"tmp", "cache", "app", "filler"}) fs::create_directories(shared / name);
    ScopedEnv tmp("TMPDIR", (shared / "tmp").string()), cache("XDG_CACHE_HOME", (shared / "cache").string());
    const fs::path program = shared / "app" / "Mirastel.AppImage";

    // Takes every free inode of the file system.
    int fillers = 0;
    const auto fill = [&] {
        while (fillers < 1000) {
            const fs::path p = shared / "filler" / std::to_string(fillers);
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0) break;
            ::close(fd);
            ++fillers;
        }
    };
    const auto unfill = [&] {
        for (; fillers > 0; --fillers) fs::remove(shared / "filler" / std::to_string(fillers - 1));
    };

    struct Case {
        const char* name;
        bool room_in_second;  // the filler goes away once the second location is reached
    };
    for (const Case c : {Case{"room again in the cache directory", true}, Case{"no room anywhere", false}}) {
        SCOPED_TRACE(c.name);
        write_file(program, old_program());
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        std::vector<fs::path> used;
        InstallRequest request{program, std::nullopt, [&](InstallStep step, const fs::path& d) {
                                   if (step != InstallStep::directory_made) return;
                                   used.push_back(d);
                                   if (used.size() == 1) fill();
                                   if (used.size() == 2 && c.room_in_second) unfill();
                               }};
        auto result = install_update(bytes_of(new_program()), request);
        unfill();
        ASSERT_GE(used.size(), 2u) << (result ? "installed" : result.error().message);
        EXPECT_EQ(used[0].parent_path(), shared / "tmp");
        EXPECT_EQ(used[1].parent_path(), shared / "cache");
        if (c.room_in_second) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_TRUE(read_file(program) == new_program());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "No space left on device (os error 28)");
            EXPECT_TRUE(read_file(program) == old_program());
        }
        EXPECT_EQ(mode_of(program), 0755u);
        EXPECT_TRUE(leftovers({shared / "tmp", shared / "cache", shared / "app"}).empty());
    }
}

// A program on a read-only file system: its own directory's refusal is the reason given.
TEST_F(InstallTest, ReadOnlyFileSystemLeavesTheOldProgram) {
    struct Case {
        const char* name;
        bool bind;  // a read-only bind mount on the same device as tmp/, else a separate tmpfs
    };
    for (const Case c : {Case{"read-only tmpfs", false}, Case{"read-only bind mount", true}}) {
        SCOPED_TRACE(c.name);
        MountGuard app_mount;
        if (c.bind) {
            put_old_program();
            if (::mount(dir("app").c_str(), dir("app").c_str(), nullptr, MS_BIND, nullptr) != 0)
                GTEST_SKIP() << "bind mounts are not permitted here: " << std::strerror(errno);
            app_mount = MountGuard(dir("app"));
        } else {
            app_mount = mount_tmpfs(dir("app"));
            if (!m_mount_error.empty()) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << m_mount_error;
            put_old_program();
        }
        const unsigned long flags = MS_REMOUNT | MS_RDONLY | (c.bind ? MS_BIND : 0);
        ASSERT_EQ(::mount(nullptr, dir("app").c_str(), nullptr, flags, nullptr), 0) << std::strerror(errno);
        auto result = install_update(bytes_of(new_program()), InstallRequest{app(), std::nullopt, {}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Read-only file system (os error 30)");
        EXPECT_TRUE(read_file(app()) == old_program());
        EXPECT_EQ(mode_of(app()), 0751u);
        EXPECT_TRUE(leftovers(temp_dirs()).empty());
    }
}

// Root ignores permission bits, so the installation runs in a child that is "nobody".
TEST_F(InstallTest, DirectoryWithoutWritePermissionLeavesTheOldProgram) {
    const uid_t nobody = 65534;
    put_old_program(0755);
    ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir("app").c_str(), 0555), 0);
    for (const char* name : {"tmp", "cache"}) ASSERT_EQ(::chown(dir(name).c_str(), nobody, nobody), 0);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string text;
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            text = "could not drop privileges";
        } else {
            auto result = install_update(bytes_of(new_program()), InstallRequest{app(), std::nullopt, {}});
            text = result ? "installed" : result.error().message;
        }
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    EXPECT_EQ(text, "Permission denied (os error 13)");
    EXPECT_TRUE(read_file(app()) == old_program());
    EXPECT_EQ(mode_of(app()), 0755u);
    EXPECT_TRUE(leftovers(temp_dirs()).empty());
}

// The installing process is killed at each step; the path must hold the old or the new
// program, complete and runnable, and a later installation must still work.
TEST_F(InstallTest, KilledAtAnyStepThePathHoldsAProgramThatRuns) {
    const std::string archive =
        make_tar_gz({{"release/", "", 0755}, {"release/Mirastel.AppImage", new_program(), 0755}});
    struct Step {
        InstallStep step;
        const char* name;
        bool new_in_place;
    };
    const std::vector<Step> steps = {
        {InstallStep::directory_made, "directory made", false},
        {InstallStep::backup_kept, "backup kept", false},
        {InstallStep::partly_written, "partly written", false},
        {InstallStep::written, "written and flushed", false},
        {InstallStep::replaced, "replaced", true},
    };
    for (const auto* package : {&new_program(), &archive}) {
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(package == &archive ? "tar.gz, " : "ELF, ") + s.name);
            put_old_program(0755);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                InstallRequest request{app(), std::nullopt, [&](InstallStep step, const fs::path&) {
                                           if (step == s.step) ::raise(SIGKILL);
                                       }};
                (void)install_update(bytes_of(*package), request);
                ::_exit(3);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";

            const std::string& expected = s.new_in_place ? new_program() : old_program();
            EXPECT_TRUE(read_file(app()) == expected);
            EXPECT_EQ(mode_of(app()), 0755u);
            EXPECT_EQ(run_program(app()), 0);

            auto again = install_update(bytes_of(*package), InstallRequest{app(), std::nullopt, {}});
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_TRUE(read_file(app()) == new_program());
            EXPECT_EQ(run_program(app()), 0);
        }
    }
}

// ---- The previous program kept for the new version's first start --------------------------------

constexpr const char* kProbationOpen =
    "Mirastel is already being updated from another window. Close this window and start Mirastel again.";

// An installation as a window of `version` makes it, keeping the previous program in `state`.
InstallRequest window_install(const fs::path& program, const fs::path& state, std::optional<FileIdentity> started_from,
                              const std::string& to = "0.3.0") {
    return InstallRequest{.file_to_replace = program,
                          .bundle_type = "appimage",
                          .on_step = {},
                          .state_dir = state,
                          .from_version = "0.2.0",
                          .to_version = to,
                          .started_from = started_from};
}

// Two windows of 0.2.0 both accept 0.3.0: the first one's installation opens the probation, in its
// own process, which holds it until the new version has proven itself. The second is refused
// whether or not it knows which file it was started from, and the kept previous program stays the
// version proven last (0.2.0), also after the first window's process has gone, until the new
// version has proven itself; a window of the proven version then installs over it.
TEST_F(InstallTest, OneProbationAtATimeKeepsTheVersionProvenLast) {
    put_old_program(0755);
    const fs::path state = dir("state");
    const auto window_b_started_from = FileIdentity::of(app());

    int result_pipe[2], hold_pipe[2];
    ASSERT_EQ(::pipe(result_pipe), 0);
    ASSERT_EQ(::pipe(hold_pipe), 0);
    const pid_t window_a = ::fork();
    ASSERT_GE(window_a, 0);
    if (window_a == 0) {
        ::close(result_pipe[0]);
        ::close(hold_pipe[1]);
        auto result = install_update(bytes_of(new_program()), window_install(app(), state, FileIdentity::of(app())));
        const std::string text = result ? "installed" : result.error().message;
        (void)!::write(result_pipe[1], text.data(), text.size());
        ::close(result_pipe[1]);
        char byte;
        (void)!::read(hold_pipe[0], &byte, 1);  // stays, as a supervisor does, until told
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    ::close(hold_pipe[0]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(result_pipe[0]);
    ASSERT_EQ(text, "installed");
    ASSERT_TRUE(read_file(app()) == new_program());

    const std::string third = patched_program({{40, 0x11}});
    struct Case {
        const char* name;
        std::optional<FileIdentity> started_from;
        std::string error;
    };
    const Case while_open[] = {
        {"a window that knows the file it was started from", window_b_started_from,
         mirastel::updater::kUpdatedElsewhere},
        {"a window that does not", std::nullopt, kProbationOpen},
    };
    for (const auto& c : while_open) {
        SCOPED_TRACE(c.name);
        auto refused = install_update(bytes_of(third), window_install(app(), state, c.started_from, "0.3.1"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.error);
        EXPECT_TRUE(read_file(app()) == new_program());
        EXPECT_TRUE(read_file(state / "previous") == old_program()) << "the version proven last was replaced";
        EXPECT_TRUE(leftovers(temp_dirs()).empty());
    }

    // The first window's process ends without proof: the record stays for the new version's own
    // first start, and still no other installation replaces the previous program.
    ::close(hold_pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(window_a, &status, 0), window_a);
    auto still_open = install_update(bytes_of(third), window_install(app(), state, FileIdentity::of(app()), "0.3.1"));
    ASSERT_FALSE(still_open);
    EXPECT_EQ(still_open.error().message, kProbationOpen);
    EXPECT_TRUE(read_file(state / "previous") == old_program());
    const auto record = UpdateState(state).record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->program, app());
    EXPECT_EQ(record->from, "0.2.0");
    EXPECT_EQ(record->to, "0.3.0");
    EXPECT_EQ(record->installed, FileIdentity::of(app()));

    // Proven: a window of 0.3.0 installs 0.3.1, keeping 0.3.0.
    UpdateState(state).finish();
    EXPECT_FALSE(fs::exists(state / "previous"));
    auto later = install_update(bytes_of(third), window_install(app(), state, FileIdentity::of(app()), "0.3.1"));
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_TRUE(read_file(state / "previous") == new_program());
    EXPECT_TRUE(read_file(app()) == third);
}

// A folder name that is not UTF-8 is kept byte for byte, and the rollback puts the previous
// program back at exactly that path.
TEST_F(InstallTest, AFolderNameThatIsNotUtf8IsKeptExactly) {
    const fs::path folder = m_root / std::string("Programme \xe9t\xe9 \xff");
    fs::create_directories(folder);
    const fs::path program = folder / "Mirastel.AppImage";
    write_file(program, old_program());
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const fs::path state = dir("state");
    auto installed = install_update(bytes_of(new_program()), window_install(program, state, FileIdentity::of(program)));
    ASSERT_TRUE(installed) << installed.error().message;
    UpdateState probation(state);
    const auto record = probation.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->program.string(), program.string());
    ASSERT_TRUE(probation.roll_back(*record, "it exited with status 1", false));
    EXPECT_TRUE(read_file(program) == old_program());
    EXPECT_EQ(mode_of(program), 0755u);
    EXPECT_FALSE(fs::exists(state / "previous"));
    EXPECT_EQ(probation.blocked_version(), "0.3.0");
}

// The state directory on a full file system (the data directory elsewhere than the program): the
// previous program cannot be kept, the installation says so in words and changes nothing; with
// room again it succeeds.
TEST_F(InstallTest, NoRoomToKeepThePreviousProgramIsSaidInWords) {
    const fs::path data = dir("data");
    auto mount = mount_tmpfs(data, "size=1m");
    if (!m_mount_error.empty()) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << m_mount_error;
    // 2.5 MB: more than the file system holds.
    write_file(app(), old_program() + std::string(2'500'000, '\0'));
    ASSERT_EQ(::chmod(app().c_str(), 0755), 0);
    const std::string before = read_file(app());
    const fs::path state = data / "update";
    auto refused = install_update(bytes_of(new_program()), window_install(app(), state, FileIdentity::of(app())));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not enough disk space to keep the current version (3 MB needed).");
    EXPECT_TRUE(read_file(app()) == before);
    EXPECT_TRUE(fs::is_empty(state) || !fs::exists(state / "previous")) << "a partial copy was left";
    EXPECT_FALSE(fs::exists(state / "previous.part"));
    EXPECT_FALSE(UpdateState(state).record());
    EXPECT_TRUE(leftovers(temp_dirs()).empty());

    put_old_program(0755);
    auto installed = install_update(bytes_of(new_program()), window_install(app(), state, FileIdentity::of(app())));
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_TRUE(read_file(state / "previous") == old_program());
}

// A rolled-back version is not offered again; one rolled back for a cause that may pass (a start
// slower than the limit) is offered again after a day, and "Try again" forgets the rollback.
TEST(RolledBackVersion, IsBlockedUntilANewerProofADayForATransientCauseOrTryAgain) {
    TempDir root("mirastel-rolled-back");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    struct Case {
        const char* name;
        bool transient;
        std::int64_t age;
        bool blocked;
    } cases[] = {
        {"a failure, long ago", false, 30 * 86400, true},
        {"a slow start, an hour ago", true, 3600, true},
        {"a slow start, a day ago", true, 86400 + 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const mirastel::Json memory = {{"version", "0.3.0"},
                                       {"restored", "0.2.0"},
                                       {"reason", "why"},
                                       {"transient", c.transient},
                                       {"at", now - c.age}};
        write_file(root / "rolled-back", memory.dump());
        UpdateState state(root.path());
        EXPECT_EQ(state.blocked_version().has_value(), c.blocked);
        ASSERT_TRUE(state.last_rollback());
        EXPECT_EQ(state.last_rollback()->restored, "0.2.0");
        state.forget_rollback("0.3.1");
        EXPECT_TRUE(state.last_rollback()) << "another version's Try again forgot this one";
        state.forget_rollback("0.3.0");
        EXPECT_FALSE(state.blocked_version());
    }
    // What an earlier version wrote: the version on a line.
    write_file(root / "rolled-back", "0.3.0\n");
    EXPECT_EQ(UpdateState(root.path()).blocked_version(), "0.3.0");
}

}  // namespace
