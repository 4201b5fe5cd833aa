#include "support/spawn.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace mirastel {
namespace {

// Written only while the process has a single thread, read afterwards.
std::vector<std::string>& own_defaults() {
    static std::vector<std::string> names;
    return names;
}

std::string_view variable_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

short reset_child_signals(SpawnAttributes& attributes) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

void set_own_environment_default(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;
    if (setenv(name, value, 0) == 0) own_defaults().emplace_back(name);
}

std::vector<std::string> started_program_environment(const std::vector<std::string>& extra) {
    const auto& own = own_defaults();
    auto left_out = [&](std::string_view entry) {
        const auto name = variable_name(entry);
        return std::find(own.begin(), own.end(), name) != own.end() ||
               std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return variable_name(e) == name; });
    };
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!left_out(*entry)) result.emplace_back(*entry);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

}  // namespace mirastel
