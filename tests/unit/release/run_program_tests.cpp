// Running outside programs with argument vectors: what they read and write, their exit status,
// and no deadlock when both directions carry more than a pipe holds.

#include <gtest/gtest.h>

#include "support/run_program.hpp"

namespace mirastel {
namespace {

TEST(RunProgram, PassesArgumentsAsTheyAreAndSeparatesTheOutputs) {
    const auto run =
        run_program({{"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$HOME", ";rm"},
                     {"EXTRA=value"},
                     {},
                     {}});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "a b|$HOME|;rm|");
    EXPECT_EQ(run->err, "oops\n");
    EXPECT_EQ(run->exit_status, 3);
    EXPECT_EQ(run->last_line(), "oops");

    const auto environment = run_program({{"sh", "-c", "printf %s \"$EXTRA\""}, {"EXTRA=value"}, {}, {}});
    ASSERT_TRUE(environment);
    EXPECT_EQ(environment->out, "value");
}

TEST(RunProgram, FeedsLargeInputWhileReadingLargeOutput) {
    const std::string input(3 * 1024 * 1024, 'x');
    const auto run = run_program({{"cat"}, {}, input, {}});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->ok());
    EXPECT_EQ(run->out.size(), input.size());
    // A program that exits without reading its input does not stop the caller.
    const auto early = run_program({{"true"}, {}, input, {}});
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->ok());
}

TEST(RunProgram, ReportsAProgramThatCannotStartOrIsKilled) {
    const auto missing = run_program({{"no-such-program-here"}, {}, {}, {}});
    EXPECT_FALSE(missing);
    const auto killed = run_program({{"sh", "-c", "kill -9 $$"}, {}, {}, {}});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_status, 128 + 9);
    const auto in_folder = run_program({{"pwd"}, {}, {}, "/"});
    ASSERT_TRUE(in_folder);
    EXPECT_EQ(in_folder->out, "/\n");
    EXPECT_FALSE(run_program({{}, {}, {}, {}}));
}

}  // namespace
}  // namespace mirastel
