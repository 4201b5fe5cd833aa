#pragma once
// Hands an address to the desktop's opener programs, one after the other, until one takes it.
// Launchers are started with an argument vector, never through a shell.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mirastel::launch {

struct LaunchSettings {
    // Where launcher programs are looked up; the process's PATH when unset.
    std::optional<std::string> search_path;
    // Whether the Windows-side launcher goes first; when unset, the kernel release decides
    // (worked out once per process).
    std::optional<bool> windows_subsystem;
};

// The environment variable that carries the target to the Windows side.
inline constexpr const char* kWindowsTargetVariable = "MIRASTEL_OPEN_TARGET";

// Runs the launchers for `address` in turn. Succeeds when one exits with status 0 or is still
// running 250 ms after its start (a waiter thread then reaps it). Fails with the first
// "Launcher ... failed with ..." text, else with the latest start error; fails at once when a
// launcher's state cannot be checked. Blocks for up to 250 ms per launcher: call it on a worker
// thread. Any thread.
Result<void> open_with_launchers(std::string_view address, const LaunchSettings& settings = {});

// Starts `program` with `address` as its only argument, with the same acceptance rule.
Result<void> open_with_program(std::string_view address, const std::string& program,
                               const LaunchSettings& settings = {});

// True when the kernel release text in `osrelease` contains "microsoft" in any letter case.
bool kernel_release_is_windows_subsystem(const std::filesystem::path& osrelease);

// The target as the Windows side must see it: "/mnt/<drive>[/...]" becomes "<DRIVE>:\...";
// any other absolute path becomes "\\wsl$\<distro>\..." when the distribution is known.
// Everything else (web addresses) passes unchanged.
std::string windows_target(std::string_view target, const std::optional<std::string>& distro);

}  // namespace mirastel::launch
