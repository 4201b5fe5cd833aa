// The release tool's command line: which command each form is, and what it refuses.

#include <gtest/gtest.h>

#include "options.hpp"

namespace mirastel::release {
namespace {

TEST(Options, ReadsEachCommandForm) {
    struct Case {
        std::vector<std::string> args;
        Command command;
        std::string operand;
    };
    const Case cases[] = {
        {{"--key", "k", "--site", "s", "dist"}, Command::publish, "dist"},
        // With a key, --rollout N names a version unless it names a folder (a new release).
        {{"--key", "k", "--site", "s", "--rollout", "50", "0.3.0"}, Command::rollout, "0.3.0"},
        {{"--key", "k", "--site", "s", "--rollout", "50", "/"}, Command::publish, "/"},
        {{"--key", "k", "--site", "s", "--pause", "0.3.0"}, Command::pause, "0.3.0"},
        {{"--resume", "0.3.0", "--site", "s", "--key", "k"}, Command::resume, "0.3.0"},
        {{"--key", "k", "--site", "s", "--withdraw", "v0.3.0", "--base-url", "https://x"}, Command::withdraw, "v0.3.0"},
        {{"refresh", "--site", "s", "--repo-key", "a", "--repo-key", "b"}, Command::refresh, ""},
        {{"refresh", "--site", "s", "--key", "k", "--valid-days", "7"}, Command::refresh, ""},
        {{"--help"}, Command::help, ""},
    };
    for (const auto& c : cases) {
        const auto options = parse_options(c.args);
        ASSERT_TRUE(options) << c.args[0] << ": " << options.error().message;
        EXPECT_EQ(options->command, c.command) << c.args[0];
        EXPECT_EQ(options->operand, c.operand) << c.args[0];
    }
    const auto options = parse_options({"--key", "a", "--key", "b", "--site", "s", "--notes", "", "--repo-key", "r",
                                        "--channel", "beta", "--rollout", "007", "d"});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->keys.size(), 2u);
    EXPECT_EQ(options->notes, "");
    EXPECT_EQ(options->rollout, 7u);
    EXPECT_EQ(options->channel, "beta");
}

TEST(Options, RefusesWhatIsNotACommand) {
    struct Case {
        std::vector<std::string> args;
        bool usage;
        const char* message;
    };
    const Case cases[] = {
        {{}, true, ""},
        {{"--key", "k", "--site", "s"}, true, ""},
        {{"--key", "k", "--site", "s", "a", "b"}, true, ""},
        {{"--site", "s", "--pause", "0.3.0", "--withdraw", "0.3.0"}, true, ""},
        {{"--site", "s", "--pause", "0.3.0"},
         false,
         "a change of a published release needs --key SECRET_KEY_FILE: the manifests it writes are signed with the "
         "update keys"},
        {{"--key", "k", "--site", "s", "--valid-days", "0", "d"},
         false,
         "--valid-days takes a whole number of days from 1 to 366, got 0"},
        {{"--key", "k", "--site", "s", "--valid-days", "367", "d"},
         false,
         "--valid-days takes a whole number of days from 1 to 366, got 367"},
        {{"--site"}, true, ""},
        {{"--bogus"}, true, "unknown option --bogus"},
        {{"refresh", "--site", "s"}, true, ""},
        {{"--key", "k", "--site", "s", "--rollout", "101", "0.3.0"},
         false,
         "--rollout takes a whole number from 0 to 100, got 101"},
        {{"--key", "k", "--site", "s", "--rollout", "-1", "0.3.0"},
         false,
         "--rollout takes a whole number from 0 to 100, got -1"},
        {{"--key", "k", "--site", "s", "--rollout", "1000", "0.3.0"},
         false,
         "--rollout takes a whole number from 0 to 100, got 1000"},
        {{"--key", "k", "--site", "s", "--channel", "nightly", "d"}, false, "--channel is beta or stable, got nightly"},
    };
    for (const auto& c : cases) {
        const auto options = parse_options(c.args);
        ASSERT_FALSE(options) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(options.error().usage, c.usage) << c.message;
        EXPECT_EQ(options.error().message, c.message);
    }
}

TEST(Options, TakesOnlyHttpsBaseUrls) {
    struct Case {
        const char* url;
        const char* result;  // the URL kept, or the start of the refusal
    };
    const Case cases[] = {
        {"https://mirastel.com", "https://mirastel.com"},
        {"https://downloads.example.org/", "https://downloads.example.org"},
        {"https://127.0.0.1:47651//", "https://127.0.0.1:47651"},
        {"http://downloads.example.org", "the base URL must be an https:// address, got http://downloads.example.org"},
        {"HTTP://downloads.example.org", "the base URL must be an absolute https:// address"},
        {"ftp://downloads.example.org", "the base URL must be an absolute https:// address"},
        {"https://", "the base URL must be an absolute https:// address"},
        {"https:///path", "the base URL must be an absolute https:// address"},
        {"https://a b", "the base URL must be an absolute https:// address"},
        {"downloads.example.org", "the base URL must be an absolute https:// address"},
    };
    for (const auto& c : cases) {
        const auto url = check_base_url(c.url);
        const std::string got = url ? *url : url.error().message;
        EXPECT_TRUE(got.starts_with(c.result)) << c.url << ": " << got;
    }
}

}  // namespace
}  // namespace mirastel::release
