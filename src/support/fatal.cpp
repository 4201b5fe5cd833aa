#include "support/fatal.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mirastel {

void fatal(std::string_view message, std::source_location where) {
    char name[32] = "unnamed";
    pthread_getname_np(pthread_self(), name, sizeof name);
    const std::string report = "fatal error in thread '" + std::string(name) + "' at " + where.file_name() + ":" +
                               std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                               std::string(message) + "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace mirastel
