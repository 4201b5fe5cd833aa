#pragma once
// The relauncher: the bridge namespace `process`, and starting the program again at its end.

#include <sys/types.h>

#include <filesystem>
#include <functional>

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
};

// Operations "restart" and "exit". Neither answers its call when it succeeds: the call ends
// unanswered (its promise never settles) before the loop is asked to end, and the program ends.
bridge::OperationGroup process_group(ProcessContext context);

// What main does after the event loop has ended with the restart mark: starts the program
// again (a failure is logged and otherwise ignored) and exits with status 0.
[[noreturn]] void relaunch_and_exit(const StartEnvironment& environment);

}  // namespace mirastel::updater
