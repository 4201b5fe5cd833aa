#pragma once
// Failures are values. The text of an Error is exactly what the page sees when an operation fails.

#include <expected>
#include <string>
#include <utility>

namespace mirastel {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

// The C library's text for errno value `errnum`, followed by " (os error N)".
std::string os_error_text(int errnum);

inline std::unexpected<Error> fail_os(int errnum) {
    return fail(os_error_text(errnum));
}

}  // namespace mirastel
