// The supervised first start at process level: a supervisor process (forked from the test) holds
// the probation it opened, restarts into a "new version" that is a small shell script behaving as
// each case needs, and judges it. The previous version is a script that notes that it started.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "harness/temp_dir.hpp"
#include "harness/watch.hpp"
#include "support/raii.hpp"
#include "support/start_environment.hpp"
#include "updater/probation.hpp"
#include "updater/relaunch.hpp"

namespace fs = std::filesystem;
using mirastel::test::read_file;
using mirastel::test::TempDir;
using mirastel::test::write_file;
using mirastel::updater::FileIdentity;
using mirastel::updater::UpdateState;

namespace {

using namespace std::chrono_literals;

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
}

// Running, and not a zombie waiting for its parent.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (pid <= 0 || !std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A listening socket that stands for the display (a Wayland compositor's socket).
class StandInDisplay {
public:
    explicit StandInDisplay(fs::path path) : m_path(std::move(path)) {
        m_fd = mirastel::UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, m_path.c_str(), sizeof where.sun_path - 1);
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(m_fd.get(), 8) != 0)
            throw std::runtime_error("no stand-in display socket");
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
    mirastel::UniqueFd m_fd;
};

// One installation over `program` (in its own folder), supervised by a forked process. The
// previous version notes its start in `old-started`. The display is a stand-in socket, unless a
// case names another.
class Supervision {
public:
    explicit Supervision(const std::string& new_version) {
        fs::create_directories(m_folder);
        write_script(program(), "echo \"$0\" > '" + (m_dir / "old-started").string() + "'");
        write_script(m_dir / "new", new_version);
    }
    fs::path program() const { return m_folder / "Mirastel.AppImage"; }
    fs::path dir() const { return m_dir.path(); }
    fs::path folder() const { return m_folder; }
    fs::path state() const { return m_dir / "state"; }

    // Runs the supervisor to its end with `environment` changes (NAME -> value, or none to unset);
    // returns its standard error.
    std::string supervise(const std::vector<std::pair<std::string, std::optional<std::string>>>& environment) {
        const fs::path err = m_dir / "supervisor.err";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::setenv("WAYLAND_DISPLAY", m_display.path().c_str(), 1);
            ::unsetenv("DISPLAY");
            for (const auto& [name, value] : environment) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            // As an installation does: the probation is opened, then the new file takes the path.
            UpdateState state(this->state());
            if (!state.begin(program(), "0.2.0", "0.3.0", FileIdentity::of(m_dir / "new"))) ::_exit(70);
            if (::rename((m_dir / "new").c_str(), program().c_str()) != 0) ::_exit(71);
            mirastel::StartEnvironment start;
            start.appimage = program().string();
            start.arguments = {program().string()};
            mirastel::updater::relaunch_and_exit(start, this->state());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the supervisor ended with " << status;
        return read_file(err);
    }

private:
    TempDir m_dir{"mirastel-probation"};
    fs::path m_folder = m_dir / "Applications";
    StandInDisplay m_display{m_dir / "wayland-0"};
};

std::vector<std::pair<std::string, std::optional<std::string>>> times(const char* limit, const char* settle) {
    return {{"MIRASTEL_UPDATE_PROBATION_SECONDS", limit}, {"MIRASTEL_UPDATE_SETTLE_SECONDS", settle}};
}

// A new version that ends before its first view is rolled back, unless the display it was started
// on is gone: then the session ended under it, which says nothing about the new version.
TEST(Probation, AnEndWithTheDisplayIsNoFailure) {
    struct Case {
        const char* name;
        bool display_there;
    };
    for (const Case c : {Case{"display there", true}, Case{"display gone", false}}) {
        SCOPED_TRACE(c.name);
        Supervision supervision("exit 1");
        auto environment = times("20", "1");
        if (!c.display_there) environment.emplace_back("WAYLAND_DISPLAY", (supervision.dir() / "gone").string());
        const auto err = supervision.supervise(environment);
        if (c.display_there) {
            EXPECT_NE(err.find("update: version 0.3.0 rolled back to 0.2.0: it exited with status 1 before it had "
                               "shown its window and its page"),
                      std::string::npos)
                << err;
            EXPECT_EQ(UpdateState(supervision.state()).blocked_version(), "0.3.0");
            EXPECT_TRUE(mirastel::test::wait_for([&] { return fs::exists(supervision.dir() / "old-started"); }, 10s));
        } else {
            EXPECT_EQ(err.find("rolled back"), std::string::npos) << err;
            EXPECT_NE(err.find("ended with its display"), std::string::npos) << err;
            EXPECT_FALSE(UpdateState(supervision.state()).blocked_version());
            EXPECT_EQ(read_file(supervision.program()), "#!/bin/sh\nexit 1\n") << "the new version stays";
            // Its next start finishes the probation.
            EXPECT_TRUE(UpdateState(supervision.state()).record());
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(fs::exists(supervision.dir() / "old-started")) << "the old version was started";
        }
    }
}

// The limit is for getting to the first view: a view shown just before it, then the settle time
// running past it, is a proven start.
TEST(Probation, AFirstViewShownAtTheLimitProvesTheStart) {
    Supervision supervision("sleep 1.5; echo shown >&3; sleep 2");
    const auto err = supervision.supervise(times("2", "1.5"));
    EXPECT_EQ(err.find("rolled back"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(supervision.state() / "previous"));
    EXPECT_FALSE(UpdateState(supervision.state()).blocked_version());
    EXPECT_NE(read_file(supervision.program()).find("echo shown"), std::string::npos);
}

// At the limit the whole new version ends, with what it started, even when it ignores SIGTERM;
// the rollback for a slow start is one that may pass.
TEST(Probation, TheLimitEndsTheWholeNewVersion) {
    Supervision supervision("");
    const fs::path pids = supervision.dir() / "pids";
    write_script(supervision.dir() / "new",
                 "trap '' TERM\nsleep 60 &\necho $$ $! > '" + pids.string() + "'\nwhile :; do sleep 1; done");
    const auto err = supervision.supervise(times("1", "1"));
    EXPECT_NE(err.find("rolled back to 0.2.0: it had not shown its window and its page within 1 s"), std::string::npos)
        << err;
    pid_t runtime = 0, program = 0;
    std::ifstream(pids) >> runtime >> program;
    ASSERT_NE(program, 0);
    // The supervisor reaped the leader; the program it started is gone as well.
    EXPECT_TRUE(mirastel::test::wait_for([&] { return !running(program); }, 5s))
        << "the new version's program still runs";
    const auto rollback = UpdateState(supervision.state()).last_rollback();
    ASSERT_TRUE(rollback);
    EXPECT_TRUE(rollback->transient);
}

// The person moved the program or renamed its folder during the first start: nothing is put back
// over the path they changed, and the switch's state is cleaned away.
TEST(Probation, AProgramMovedDuringItsFirstStartIsNotRestoredOver) {
    struct Case {
        const char* name;
        const char* move;  // what the new version does to itself before it fails
        const char* now_at;
    } cases[] = {
        {"folder renamed", "mv \"$(dirname \"$0\")\" \"$(dirname \"$0\")-renamed\"",
         "Applications-renamed/Mirastel.AppImage"},
        {"file moved", "mv \"$0\" \"$(dirname \"$0\")/Moved.AppImage\"", "Applications/Moved.AppImage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Supervision supervision(std::string(c.move) + "\nexit 1");
        const auto err = supervision.supervise(times("20", "1"));
        EXPECT_NE(err.find("the program was moved or replaced meanwhile, so nothing was restored"), std::string::npos)
            << err;
        EXPECT_FALSE(fs::exists(supervision.program())) << "the previous version was put back over the old path";
        EXPECT_NE(read_file(supervision.dir() / c.now_at).find("exit 1"), std::string::npos);
        EXPECT_FALSE(fs::exists(supervision.state() / "previous"));
        EXPECT_FALSE(fs::exists(supervision.state() / "probation.json"));
        EXPECT_FALSE(fs::exists(supervision.dir() / "old-started"));
    }
}

}  // namespace
