#pragma once
// Runs a program under ptrace and kills it with SIGKILL just before one of its renames (the
// rename, renameat and renameat2 calls of the program itself, not of programs it starts): the
// crash at that point, with no help from the program.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace mirastel::test {

struct TracedRun {
    int exit_status = -1;              // -1 when killed or ended by a signal
    bool killed = false;               // by us, before the rename `kill_before` chose
    std::vector<std::string> renames;  // the targets of the renames reached, in order
    std::string output;                // standard output and standard error together
};

// `argv[0]` is a path. `kill_before(index, target)` (index from 1) is asked at each rename
// before it happens; true kills the program there.
TracedRun run_killing_before_rename(
    const std::vector<std::string>& argv,
    const std::function<bool(std::size_t index, const std::string& target)>& kill_before);

}  // namespace mirastel::test
