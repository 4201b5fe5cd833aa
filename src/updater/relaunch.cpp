#include "updater/relaunch.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/spawn.hpp"
#include "updater_scripts.hpp"

namespace mirastel::updater {

namespace {

// The program to start again: the AppImage found at start, else the program's own canonical
// path as first resolved.
Result<std::filesystem::path> relaunch_path(const StartEnvironment& environment) {
    if (environment.appimage && !environment.appimage->empty()) return std::filesystem::path(*environment.appimage);
    return environment.executable;
}

// Starts the program again with the arguments it was given after its name, inheriting the
// environment it was started with, the working directory and the standard streams. Does not
// wait for it.
Result<pid_t> start_again(const StartEnvironment& environment) {
    auto path = relaunch_path(environment);
    if (!path) return std::unexpected(path.error());

    // The new program is named by the path it is started from; the rest is passed on as given.
    std::vector<std::string> arguments{path->string()};
    for (std::size_t i = 1; i < environment.arguments.size(); ++i) arguments.push_back(environment.arguments[i]);
    auto argv = null_terminated_pointers(arguments);
    auto environment_strings = started_program_environment();
    auto envp = null_terminated_pointers(environment_strings);

    SpawnFileActions actions;
    if (actions.error() != 0) return fail_os(actions.error());
    // Only the standard streams are handed on, not the descriptors the toolkit has open.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    SpawnAttributes attributes;
    if (attributes.error() != 0) return fail_os(attributes.error());
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return fail_os(rc);
    return pid;
}

}  // namespace

void relaunch_and_exit(const StartEnvironment& environment) {
    if (auto started = start_again(environment); !started)
        std::cerr << "relaunch: the program could not be started again: " << started.error().message << '\n';
    std::exit(0);
}

bridge::OperationGroup process_group(ProcessContext context) {
    auto shared = std::make_shared<const ProcessContext>(std::move(context));
    bridge::OperationGroup group;
    group.name = "process";
    group.page_script = scripts::process_namespace;

    group.operations["restart"] = [shared](const bridge::Call& call) {
        // The request is finished before the loop is asked to end: the page gets no answer,
        // and nothing is left waiting on a view that goes away.
        call.end_unanswered();
        if (shared->end_loop && shared->end_loop(true, 0)) return;
        // The loop is gone: do what main would have done after it.
        if (shared->clean_up) shared->clean_up();
        relaunch_and_exit(shared->environment);
    };

    group.operations["exit"] = [shared](const bridge::Call& call) {
        int code = 0;
        const auto& args = call.args();
        if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
            const auto& value = args["code"];
            const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT_MAX
                              : value.is_number_integer()
                                  ? value.get<std::int64_t>() >= INT_MIN && value.get<std::int64_t>() <= INT_MAX
                                  : false;
            if (!fits) {
                call.reject("invalid exit code");
                return;
            }
            code = value.get<int>();
        }
        call.end_unanswered();
        if (shared->end_loop && shared->end_loop(false, code)) return;
        if (shared->clean_up) shared->clean_up();
        std::exit(code);
    };
    return group;
}

}  // namespace mirastel::updater
