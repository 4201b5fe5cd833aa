#pragma once
// Runs a program with an argument vector (never through a shell) and waits for it: what it
// reads on standard input is given, what it writes on standard output and standard error is
// captured separately.

#include <string>
#include <vector>

#include "support/error.hpp"

namespace mirastel {

struct ProgramRun {
    std::vector<std::string> argv;               // argv[0] is looked up on PATH when it has no "/"
    std::vector<std::string> extra_environment;  // "NAME=value", over the process's own
    std::string input;                           // written to standard input, which is then closed
    std::string working_directory;               // empty: the caller's
};

struct ProgramOutput {
    int exit_status = -1;  // the exit status, or 128 + signal number when a signal ended it
    std::string out;
    std::string err;

    bool ok() const { return exit_status == 0; }
    // The last line of standard error (or of standard output when that is empty), for a message.
    std::string last_line() const;
};

// Fails only when the program cannot be started; a program that fails is an output with a
// non-zero exit status.
Result<ProgramOutput> run_program(const ProgramRun& run);

}  // namespace mirastel
