#pragma once
// RFC 3339 date-times: reading and writing back, keeping the offset that was given.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace mirastel::rfc3339 {

struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // east of UTC
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". The error is the reason only.
Result<DateTime> parse(std::string_view text);

// Writes date "T" time with seconds, the fraction only when not zero and without trailing
// zeros, then "Z" for a zero offset or else the signed offset as HH:MM.
std::string format(const DateTime& value);

}  // namespace mirastel::rfc3339
