// The product configuration and the command line the program starts with.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/product.hpp"
#include "support/product_version.hpp"

namespace mirastel {
namespace {

TEST(CommandLine, SearchTextIsTheLastOneGiven) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> expected;
    };
    for (const auto& c : {
             Case{{}, std::nullopt},
             Case{{"--search", "payroll reports"}, "payroll reports"},
             Case{{"--search=two words"}, "two words"},
             Case{{"--search", "a", "--search", "b"}, "b"},
             Case{{"--search"}, std::nullopt},
             Case{{"--search", ""}, ""},
         }) {
        std::vector<char*> argv{const_cast<char*>("mirastel")};
        for (const auto& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(app::start_search_text({argv.data(), argv.size() - 1}), c.expected)
            << testing::PrintToString(c.arguments);
    }
}

TEST(ProductConfig, HoldsTheProductIdentityAndWindow) {
    const auto config = app::assemble_product_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->identity.name, "Mirastel");
    EXPECT_EQ(config->identity.version, product_version());
    EXPECT_EQ(config->identity.identifier, "com.mirastel.desktop");
    EXPECT_EQ(config->window.label, "main");
    EXPECT_EQ(config->updater_settings["endpoints"][0],
              "https://mirastel.com/download/latest/update-{{target}}-{{arch}}.json");
    EXPECT_EQ(config->updater_settings["pubkey"].get<std::string>().size(), 152u);
}

}  // namespace
}  // namespace mirastel
