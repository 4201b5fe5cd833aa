// Semantic versions and RFC 3339 dates as the update manifest uses them.

#include <gtest/gtest.h>

#include "support/rfc3339.hpp"
#include "support/semver.hpp"

namespace mirastel {
namespace {

TEST(Semver, ReadsAndWritesCanonicalForms) {
    struct Case {
        const char* input;
        const char* canonical;
    };
    const Case cases[] = {
        {"0.2.0", "0.2.0"},
        {"v1.2.3", "1.2.3"},
        {"vv0.3.0", "0.3.0"},
        {"1.0.0-alpha.1+build.007", "1.0.0-alpha.1+build.007"},
        {"1.0.0-x-y.0", "1.0.0-x-y.0"},
    };
    for (const auto& c : cases) {
        const auto version = semver::parse_lenient(c.input);
        ASSERT_TRUE(version) << c.input << ": " << version.error().message;
        EXPECT_EQ(version->to_string(), c.canonical) << c.input;
    }
}

TEST(Semver, RefusesMalformedVersionsWithTheParsersWords) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"0.3", "unexpected end of input while parsing patch version number"},
        {"1", "unexpected end of input while parsing minor version number"},
        {"1.x.0", "unexpected character 'x' while parsing minor version number"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3+a_b", "unexpected character '_' while parsing build metadata"},
        {"18446744073709551616.0.0", "value of major version number is too large"},
        {"v", "empty string, expected a semver version"},
    };
    for (const auto& c : cases) {
        const auto version = semver::parse_lenient(c.input);
        ASSERT_FALSE(version) << c.input << " was read as " << version->to_string();
        EXPECT_EQ(version.error().message, c.message) << c.input;
    }
}

TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
    // Each version is lower than the next one.
    const char* ascending[] = {
        "0.2.0-rc.1",
        "0.2.0",
        "0.2.0+1",
        "0.2.0+2",
        "0.2.0+02",
        "0.2.0+10",
        "0.2.0+a",
        "0.2.0+a.1",
        "0.2.1-alpha",
        "0.2.1-alpha.1",
        "0.2.1-alpha.beta",
        "0.2.1-beta.1",
        "0.2.1-beta.2",
        "0.2.1-beta.11",
        "0.2.1-rc.1",
        "0.2.1",
        "0.10.0",
        "1.0.0-99999999999999999999",
        "1.0.0-100000000000000000000",
        "1.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto low = semver::parse(ascending[i]);
        const auto high = semver::parse(ascending[i + 1]);
        ASSERT_TRUE(low && high) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_TRUE(semver::compare(*low, *high) < 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(semver::compare(*high, *low) > 0) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_TRUE(semver::compare(*semver::parse("1.2.3+b"), *semver::parse("1.2.3+b")) == 0);
}

TEST(Rfc3339, WritesBackTrimmedFractionAndZuluForZeroOffset) {
    struct Case {
        const char* input;
        const char* written;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00.500+00:00", "2024-05-01T12:00:00.5Z"},
        {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
        {"2024-05-01T14:00:00+02:00", "2024-05-01T14:00:00+02:00"},
        {"2024-05-01t14:00:00.000-05:30", "2024-05-01T14:00:00-05:30"},
        {"2024-02-29T00:00:00.123456789z", "2024-02-29T00:00:00.123456789Z"},
        {"2024-05-01T12:00:00-00:00", "2024-05-01T12:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto date = rfc3339::parse(c.input);
        ASSERT_TRUE(date) << c.input << ": " << date.error().message;
        EXPECT_EQ(rfc3339::format(*date), c.written) << c.input;
    }
}

TEST(Rfc3339, RefusesDatesThatAreNotRfc3339) {
    const char* cases[] = {
        "2024-05-01",           "2024-05-01 12:00:00Z",          "2023-02-29T00:00:00Z",  "2024-13-01T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:00:00",           "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00+0200",
        "May 1, 2024",          "2024-05-01T12:00:00Z trailing",
    };
    for (const char* input : cases) {
        const auto date = rfc3339::parse(input);
        ASSERT_FALSE(date) << input << " was accepted";
        EXPECT_FALSE(date.error().message.empty()) << input;
    }
}

}  // namespace
}  // namespace mirastel
