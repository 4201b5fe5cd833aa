#include "support/start_environment.hpp"

#include <cerrno>
#include <cstdlib>

namespace mirastel {

StartEnvironment read_start_environment(int argc, char** argv) {
    StartEnvironment env;
    if (const char* v = std::getenv("APPIMAGE")) env.appimage = v;
    if (const char* v = std::getenv("APPDIR")) env.appdir = v;
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec)
        env.executable = fail_os(ec.value());
    else
        env.executable = std::move(exe);
    for (int i = 0; i < argc; ++i) env.arguments.emplace_back(argv[i]);
    return env;
}

Result<std::filesystem::path> started_program(const StartEnvironment& environment) {
    if (environment.appimage && !environment.appimage->empty()) return std::filesystem::path(*environment.appimage);
    return environment.executable;
}

}  // namespace mirastel
