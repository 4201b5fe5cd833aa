#pragma once
// The relauncher: the bridge namespace `process`, and starting the program again at its end.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"
#include "support/start_environment.hpp"

namespace mirastel::updater {

struct ProcessContext {
    StartEnvironment environment;
    // Ends the event loop the way a closed window does, with the restart mark set or not and
    // the exit status main is to return; the window goes from an idle callback, not from inside
    // the bridge request that asked. False when the loop is already gone. Main thread.
    std::function<bool(bool restart, int exit_code)> end_loop;
    // The end-of-program clean-up, for when the operation has to end the program itself.
    std::function<void()> clean_up;
    // The update state directory: a restart after an installation supervises the new version.
    std::optional<std::filesystem::path> state_dir = std::nullopt;
};

// Operations "restart" and "exit". Neither answers its call when it succeeds: the call ends
// unanswered (its promise never settles) before the loop is asked to end, and the program ends.
bridge::OperationGroup process_group(ProcessContext context);

// What main does after the event loop has ended with the restart mark: starts the program
// again (a failure is logged and otherwise ignored) and exits with status 0. When `state_dir`
// records an installation over this program, the process first stays behind without a window
// and supervises the new version's first start, rolling it back if it does not prove itself.
[[noreturn]] void relaunch_and_exit(const StartEnvironment& environment,
                                    const std::optional<std::filesystem::path>& state_dir);

// Starts `program` with the arguments the process was started with after its name; `channel`,
// when not -1, becomes the new program's descriptor 3, named by MIRASTEL_PROBATION_FD. With
// `own_group` the program leads a new process group, which can be ended as a whole.
Result<pid_t> start_program(const std::filesystem::path& program, const StartEnvironment& environment, int channel,
                            bool own_group = false);

}  // namespace mirastel::updater
