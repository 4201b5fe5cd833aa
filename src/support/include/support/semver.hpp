#pragma once
// Semantic versions (SemVer 2.0.0): reading, writing and ordering.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace mirastel::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers after "-", empty when none
    std::string build;  // dot-separated identifiers after "+", empty when none

    // The canonical text: MAJOR.MINOR.PATCH, then "-" pre-release and "+" build when present.
    std::string to_string() const;
    // All five parts equal, textually for pre-release and build.
    bool operator==(const Version&) const = default;
};

// Reads `text` exactly as a semantic version; the error names what was unexpected and where.
Result<Version> parse(std::string_view text);

// Reads `text` after removing every leading "v".
Result<Version> parse_lenient(std::string_view text);

// Precedence, with build metadata as the last tie-breaker: identifier by identifier, numeric
// ones by value (then fewer digits first), numeric before alphanumeric, none lowest.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace mirastel::semver
