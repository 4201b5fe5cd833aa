#include "harness/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "harness/temp_dir.hpp"

extern char** environ;

namespace mirastel::test {

CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) return result;
    TempDir scratch("mirastel-command");
    const auto log = (scratch / "output").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.output = "cannot start " + argv[0];
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    try {
        result.output = read_file(log);
    } catch (const std::exception&) {
    }
    return result;
}

std::string run_command_or_throw(const std::vector<std::string>& argv) {
    auto result = run_command(argv);
    if (result.exit_status != 0) {
        std::string line;
        for (const auto& arg : argv) line += arg + " ";
        throw std::runtime_error(line + "failed (" + std::to_string(result.exit_status) + "): " + result.output);
    }
    return result.output;
}

}  // namespace mirastel::test
