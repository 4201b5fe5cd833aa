// Relaunch at process level. This binary is its own child program: started with
// MIRASTEL_RELAUNCH_LOG set, it writes one line about itself to that log and, in the first
// generation only, calls an operation of the `process` group the way the page would.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/temp_dir.hpp"
#include "support/spawn.hpp"
#include "support/start_environment.hpp"
#include "updater/relaunch.hpp"

namespace fs = std::filesystem;
using mirastel::test::read_file;
using mirastel::test::TempDir;
using mirastel::updater::process_group;
using mirastel::updater::ProcessContext;

namespace {

constexpr const char* kLogVariable = "MIRASTEL_RELAUNCH_LOG";

std::vector<nlohmann::json> read_log(const fs::path& log) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The child program. Modes (MIRASTEL_RELAUNCH_MODE): "loop" calls the operation from a running
// main loop and, like main, relaunches after the loop has ended when the restart mark is set;
// "gone" has no loop left to end, so the operation must finish the program itself.
int child_main(int argc, char** argv, const fs::path& log) {
    const std::size_t generation = read_log(log).size();
    {
        std::vector<std::string> args(argv, argv + argc);
        std::error_code ec;
        const char* own = std::getenv("MIRASTEL_RELAUNCH_OWN");
        nlohmann::json line = {{"argv", args},
                               {"cwd", fs::current_path(ec).string()},
                               {"pid", ::getpid()},
                               {"own", own ? nlohmann::json(own) : nlohmann::json(nullptr)}};
        std::ofstream(log, std::ios::app) << line.dump() << '\n';
    }
    std::cerr << "generation " << generation + 1 << " started" << std::endl;
    if (generation > 0) return 0;
    // Like the program's own settings for its engine: the next generation must not inherit it.
    mirastel::set_own_environment_default("MIRASTEL_RELAUNCH_OWN", "1");

    const std::string mode = std::getenv("MIRASTEL_RELAUNCH_MODE");
    const std::string operation = std::getenv("MIRASTEL_RELAUNCH_OPERATION");
    const auto args = nlohmann::ordered_json::parse(std::getenv("MIRASTEL_RELAUNCH_ARGS"));
    const auto environment = mirastel::read_start_environment(argc, argv);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool restart = false;
    int exit_code = 0;
    // The call's request must be finished (unanswered) before the program starts to end, so
    // that the transport never leaves a request of a view that goes away.
    static bool finished = false;
    const auto note_order = [&] {
        std::ofstream(log.string() + ".order") << (finished ? "finished first" : "ended first") << '\n';
    };
    ProcessContext context;
    context.environment = environment;
    context.end_loop = [&](bool restart_mark, int code) {
        note_order();
        if (mode == "gone") return false;
        restart = restart_mark;
        exit_code = code;
        g_main_loop_quit(loop);
        return true;
    };
    context.clean_up = [&] {
        note_order();
        std::ofstream(log.string() + ".clean-up") << "done\n";
    };
    const auto group = process_group(std::move(context));

    const mirastel::bridge::Call call("plugin:process|" + operation, args, nullptr, {},
                                      [](mirastel::bridge::Outcome outcome) {
                                          if (!outcome.answered) {
                                              finished = true;
                                              return;
                                          }
                                          std::cerr << "settled: " << outcome.error << std::endl;
                                          std::exit(90);
                                      });
    const auto run = [&] { group.operations.at(operation)(call); };
    if (mode == "gone") {
        run();
        return 91;  // the operation must not return
    }
    g_idle_add_once([](gpointer data) { (*static_cast<decltype(run)*>(data))(); },
                    const_cast<void*>(static_cast<const void*>(&run)));
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    if (restart) mirastel::updater::relaunch_and_exit(environment, std::nullopt);
    return exit_code;
}

struct Finished {
    int first_status = -1;  // exit status of the first generation, or -1 when it did not exit
    std::vector<nlohmann::json> log;
    std::vector<int> later_statuses;  // exit statuses of relaunched generations we reaped
    std::string stderr_text;
};

// Starts this binary as the child program with one extra argument, in `cwd`, and waits for it
// and for any generation it started.
Finished run_child(const TempDir& dir, const std::string& mode, const std::string& operation, const std::string& args,
                   const std::optional<std::string>& appimage, const std::string& extra_argument) {
    // Relaunched generations are reparented to us, so that we can wait for them too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const fs::path log = dir / "log";
    const fs::path err = dir / "stderr";
    const std::string self = fs::canonical("/proc/self/exe").string();

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("APPIMAGE=")) env_strings.push_back(entry);
    }
    env_strings.push_back(std::string(kLogVariable) + "=" + log.string());
    env_strings.push_back("MIRASTEL_RELAUNCH_MODE=" + mode);
    env_strings.push_back("MIRASTEL_RELAUNCH_OPERATION=" + operation);
    env_strings.push_back("MIRASTEL_RELAUNCH_ARGS=" + args);
    if (appimage) env_strings.push_back("APPIMAGE=" + *appimage);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string arg0 = self, arg1 = extra_argument;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);

    Finished finished;
    if (rc != 0) return finished;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) finished.first_status = WEXITSTATUS(status);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t later = ::waitpid(-1, &status, WNOHANG);
        if (later < 0) break;  // no children left
        if (later == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        finished.later_statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    finished.log = read_log(log);
    finished.stderr_text = read_file(err);
    return finished;
}

TEST(Relaunch, RestartStartsTheProgramAgainWithItsArgumentsAndExitsWithZero) {
    // No shell ever sees the argument: its blanks, quote and dollar sign arrive as they are.
    const std::string extra = "one 'argument' with $HOME; and blanks";
    const std::string self = fs::canonical("/proc/self/exe").string();
    struct Case {
        const char* name;
        const char* mode;
        bool appimage_link;  // APPIMAGE names a link to this binary: it is what gets started
    };
    for (const Case& c :
         {Case{"from the event loop", "loop", false}, Case{"with the event loop already gone", "gone", false},
          Case{"from the AppImage path", "loop", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("mirastel-relaunch");
        std::optional<std::string> appimage;
        if (c.appimage_link) {
            appimage = (dir / "Mirastel.AppImage").string();
            fs::create_symlink(self, *appimage);
        }
        const auto result = run_child(dir, c.mode, "restart", "{}", appimage, extra);

        EXPECT_EQ(result.first_status, 0) << result.stderr_text;
        ASSERT_EQ(result.log.size(), 2u) << result.stderr_text;
        const std::vector<std::string> expected_argv = {appimage.value_or(self), extra};
        EXPECT_EQ(result.log[1]["argv"].get<std::vector<std::string>>(), expected_argv);
        EXPECT_EQ(result.log[1]["cwd"], dir.path().string());
        EXPECT_TRUE(result.log[1]["own"].is_null()) << "the environment the program was started with";
        EXPECT_EQ(result.later_statuses, std::vector<int>{0});
        // The new process writes to the standard error it inherited.
        EXPECT_NE(result.stderr_text.find("generation 2 started"), std::string::npos);
        EXPECT_EQ(fs::exists(dir.path() / "log.clean-up"), std::string(c.mode) == "gone");
        EXPECT_EQ(read_file(dir.path() / "log.order"), "finished first\n");
    }
}

TEST(Relaunch, FailureToStartIsLoggedAndTheProgramStillExitsWithZero) {
    TempDir dir("mirastel-relaunch");
    const auto result = run_child(dir, "loop", "restart", "{}", (dir / "missing.AppImage").string(), "x");
    EXPECT_EQ(result.first_status, 0);
    EXPECT_EQ(result.log.size(), 1u);
    EXPECT_TRUE(result.later_statuses.empty());
    EXPECT_NE(result.stderr_text.find("No such file or directory (os error 2)"), std::string::npos)
        << result.stderr_text;
}

TEST(Relaunch, ExitEndsWithTheGivenStatusAndStartsNothing) {
    struct Case {
        const char* mode;
        const char* args;
        int expected;
    };
    for (const Case& c : {Case{"loop", R"({"code":7})", 7}, Case{"gone", R"({"code":3})", 3}, Case{"loop", "{}", 0}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.args);
        TempDir dir("mirastel-relaunch");
        const auto result = run_child(dir, c.mode, "exit", c.args, std::nullopt, "x");
        EXPECT_EQ(result.first_status, c.expected) << result.stderr_text;
        EXPECT_EQ(result.log.size(), 1u);
        EXPECT_EQ(read_file(dir.path() / "log.order"), "finished first\n");
    }
    TempDir dir("mirastel-relaunch");
    const auto result = run_child(dir, "loop", "exit", R"({"code":"soon"})", std::nullopt, "x");
    EXPECT_EQ(result.first_status, 90) << "a bad code is rejected";
    EXPECT_NE(result.stderr_text.find("settled: invalid exit code"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = std::getenv(kLogVariable)) return child_main(argc, argv, log);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
