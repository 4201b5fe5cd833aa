#pragma once
// What the process learns about itself once at start and keeps for the rest of the run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace mirastel {

struct StartEnvironment {
    std::optional<std::string> appimage;  // APPIMAGE: the AppImage file that was started
    std::optional<std::string> appdir;    // APPDIR: where the AppImage's contents are mounted
    // The canonical path of the running executable, or why it could not be resolved.
    Result<std::filesystem::path> executable = fail("not resolved");
    std::vector<std::string> arguments;  // argv, program name first
};

// Reads APPIMAGE, APPDIR and /proc/self/exe. Call once, early in main.
StartEnvironment read_start_environment(int argc, char** argv);

// The program file this process was started as: the AppImage found at start, else the
// executable's canonical path as first resolved.
Result<std::filesystem::path> started_program(const StartEnvironment& environment);

}  // namespace mirastel
