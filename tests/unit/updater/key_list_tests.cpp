// The list of trusted update keys as the build reads it (cmake/UpdateKeys.cmake, run in script
// mode as the configure step runs it): separators in any mix, and a key that is not a minisign
// public key fails the build by name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/command.hpp"
#include "harness/minisign_keys.hpp"

namespace mirastel::test {
namespace {

CommandResult read_keys(const std::string& keys) {
    const std::string script = std::string(MIRASTEL_SOURCE_DIR) + "/cmake/UpdateKeys.cmake";
    return run_command({"cmake", "-DKEYS=" + keys, "-P", script});
}

TEST(UpdateKeyList, MixedSeparatorsGiveTheKeysAndABrokenKeyFailsByName) {
    const MinisignKeys first, second;
    const std::string a = first.public_key_base64(), b = second.public_key_base64();
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> expected;  // empty: the configuration fails
        std::string named = {};             // the entry the failure names
    } cases[] = {
        {"one key", a, {a}},
        {"; and a line end", a + ";\n" + b, {a, b}},
        {"; and a space", a + "; " + b, {a, b}},
        {"CR LF, empty entries, tab", "\r\n" + a + ",,\t" + b + ";", {a, b}},
        {"a key cut short", a + ";" + b.substr(0, 40), {}, b.substr(0, 40)},
        {"Base64 of something else", a + "," + "aGVsbG8K", {}, "aGVsbG8K"},
        {"no key at all", " ; ,", {}, "holds no key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read_keys(c.keys);
        if (c.expected.empty()) {
            EXPECT_NE(result.exit_status, 0) << result.output;
            EXPECT_NE(result.output.find(c.named), std::string::npos) << result.output;
            continue;
        }
        EXPECT_EQ(result.exit_status, 0) << result.output;
        std::string expected;
        for (const auto& key : c.expected) expected += "-- key " + key + "\n";
        EXPECT_EQ(result.output, expected);
    }
}

}  // namespace
}  // namespace mirastel::test
