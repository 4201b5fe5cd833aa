#pragma once
// Runs a program of the machine (openssl, minisign, ...) for a test fixture, without a shell.

#include <string>
#include <vector>

namespace mirastel::test {

struct CommandResult {
    int exit_status = -1;  // -1 when the program could not be started or did not exit normally
    std::string output;    // standard output and standard error together
};

// Runs argv[0] found on PATH with stdin from /dev/null and waits for it.
CommandResult run_command(const std::vector<std::string>& argv);

// Like run_command, but throws std::runtime_error with the output when the exit status is not 0.
std::string run_command_or_throw(const std::vector<std::string>& argv);

}  // namespace mirastel::test
