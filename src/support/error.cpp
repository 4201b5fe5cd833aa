#include "support/error.hpp"

#include <cstring>

namespace mirastel {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace mirastel
