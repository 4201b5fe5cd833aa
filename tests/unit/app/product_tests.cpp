// The product configuration and the command line the program starts with.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/product.hpp"
#include "support/product_version.hpp"

namespace mirastel {
namespace {

// No search and an empty search are different results: `--search` with nothing after it gives no
// value, while `--search ""` gives an empty text.
TEST(CommandLine, SearchTextIsTheLastOneGiven) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> expected;
    };
    for (const auto& c : {
             // In `--search --help --search --search` the first option takes `--help` as its text
             // and the third argument takes the fourth, so the result is `--search`. The limit is
             // 4096 bytes: 4095 letters and a two-byte `é` make 4097, and because a cut at 4096
             // would split the `é`, it is dropped whole and 4095 bytes remain.
             Case{{}, std::nullopt},
             Case{{"--search", "payroll reports"}, "payroll reports"},
             Case{{"--search=two words"}, "two words"},
             Case{{"--search", "a", "--search", "b"}, "b"},
             Case{{"--search"}, std::nullopt},
             Case{{"--search", ""}, ""},
             // What follows --search is its text, whatever it looks like.
             Case{{"--search", "--version"}, "--version"},
             Case{{"--search", "--help", "--search", "--search"}, "--search"},
             Case{{"--search=--help"}, "--help"},
             // Not UTF-8, or longer than the window takes: repaired, and cut at a character.
             Case{{"--search", "caf\xE9 \xFF"}, "caf\uFFFD \uFFFD"},
             Case{{"--search", std::string(4095, 'a') + "\u00E9"}, std::string(4095, 'a')},
             Case{{"--search", std::string(5000, 'b')}, std::string(4096, 'b')},
         }) {
        // Laid out as `main` receives it, with the program's name first and a null pointer last.
        // The casts only satisfy the type; nothing may write through these pointers, as the first
        // one points to a string literal.
        std::vector<char*> argv{const_cast<char*>("mirastel")};
        for (const auto& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // `size() - 1` leaves the closing null pointer out of the span, as `argc` does.
        EXPECT_EQ(app::start_search_text({argv.data(), argv.size() - 1}), c.expected)
            << testing::PrintToString(c.arguments);
    }
}

// --version and --help answer only as options of their own: as the text of --search they are
// searched for.
TEST(CommandLine, InformationalOptionsAreNotTheTextOfASearch) {
    // An empty `status` means that no option was answered, and then nothing may have been printed
    // either.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<int> status;
        std::string out;
    };
    for (const auto& c : {
             Case{{"--search", "--version"}, std::nullopt, ""},
             Case{{"--search", "--help"}, std::nullopt, ""},
             Case{{"--search=--version"}, std::nullopt, ""},
             Case{{"--search", "x", "--version"}, 0, "Mirastel 9.9.9\n"},
             Case{{"--search"}, std::nullopt, ""},
             Case{{"--version", "--search", "--help"}, 0, "Mirastel 9.9.9\n"},
         }) {
        std::vector<char*> argv{const_cast<char*>("mirastel")};
        for (const auto& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::ostringstream out;
        // The version is passed in, so the expected output does not change with the product's own
        // version.
        EXPECT_EQ(app::answer_informational_option({argv.data(), argv.size() - 1}, "9.9.9", out), c.status)
            << testing::PrintToString(c.arguments);
        EXPECT_EQ(out.str(), c.out) << testing::PrintToString(c.arguments);
    }
}

TEST(ProductConfig, HoldsTheProductIdentityAndWindow) {
    const auto config = app::assemble_product_config();
    // Stops here on failure, since the checks below read through `config`.
    ASSERT_TRUE(config);
    EXPECT_EQ(config->identity.name, "Mirastel");
    EXPECT_EQ(config->identity.version, product_version());
    EXPECT_EQ(config->identity.identifier, "com.mirastel.desktop");
    EXPECT_EQ(config->window.label, "main");
    // The braces are placeholders that must still be unfilled in the configuration.
    EXPECT_EQ(config->updater_settings["endpoints"][0],
              "https://mirastel.com/download/latest/update-{{target}}-{{arch}}.json");
    EXPECT_EQ(config->updater_settings["pubkey"].get<std::string>().size(), 152u);
}

}  // namespace
}  // namespace mirastel
