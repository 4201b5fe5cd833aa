#pragma once
// Start-up and run failures of the host end the program: a report on standard error naming the
// failing thread, the place in the source and the message, then abort().

#include <source_location>
#include <string_view>

namespace mirastel {

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace mirastel
