// mirastel-release: publishes releases to the static download site and changes published ones.
// scripts/release.sh builds it when needed and runs it; see docs/releasing.md.

#include <sys/stat.h>

#include <iostream>

#include "commands.hpp"

int main(int argc, char** argv) {
    using namespace mirastel::release;
    // Published files are 0644 and folders 0755 whatever the umask: the tool sets modes itself,
    // and what the outside programs write in the work folder stays private.
    umask(077);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto options = parse_options(args);
    if (!options) {
        if (!options.error().message.empty()) std::cerr << "release: " << options.error().message << "\n";
        if (!options.error().usage) return 1;
        std::cerr << usage_text();
        return 2;
    }
    if (options->command == Command::help) {
        std::cout << usage_text();
        return 0;
    }
    const Defaults defaults{MIRASTEL_RELEASE_SOURCE_DIR "/packaging/updater.pub.b64",
                            MIRASTEL_RELEASE_SOURCE_DIR "/docs/images/screenshot.png"};
    auto& files = real_file_system();
    try {
        switch (options->command) {
            case Command::publish:
                return publish(*options, defaults, files);
            case Command::refresh:
                return refresh(*options, defaults, files);
            default:
                return change(*options, defaults, files);
        }
    } catch (const std::exception& e) {
        std::cerr << "release: " << e.what() << "\n";
        return 1;
    }
}
