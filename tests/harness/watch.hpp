#pragma once
// Watching a started program from outside: waiting for a condition to come true, the mounts
// below a folder, and the process that runs from a folder.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace mirastel::test {

// Asks `condition` every 50 ms until it holds; false when `timeout` passed first.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Whether anything is mounted below `dir` (a mounted AppImage), as this process sees it.
bool mounted_below(const std::filesystem::path& dir);

// The process whose executable lies below `dir` (the program of a mounted or extracted
// AppImage), or 0.
pid_t process_running_from(const std::filesystem::path& dir);

}  // namespace mirastel::test
