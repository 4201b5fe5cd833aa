/*
 * Pins down what the program settles while starting: search text and informational options from
 * the command line, the data directory, the product configuration, the window geometry and the
 * desktop's colour scheme, along with the Z85 encoder. Most tests walk a table of inputs and
 * expected results, attaching the input to a failure so that the offending row can be found. The
 * file system tests work inside a temporary directory of their own. Tests that depend on
 * environment variables set them through scoped objects, which must stay alive while the function
 * under test runs.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>

#include "app/command_line.hpp"
#include "app/product.hpp"
#include "desktop/color_scheme.hpp"
#include "desktop/window_state.hpp"
#include "harness/scoped_env.hpp"
#include "harness/temp_dir.hpp"
#include "support/data_directory.hpp"
#include "support/z85.hpp"

namespace mirastel {
namespace {

TEST(Z85, EncodesTheReferenceVectorAndRefusesPartialBlocks) {
    // The reference example of the Z85 encoding (ZeroMQ RFC 32).
    const std::array<unsigned char, 8> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    // Z85 turns four bytes into five characters, so these 8 bytes give 10 and the 16 zero bytes
    // below give 20.
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    const std::array<unsigned char, 16> zeros{};
    EXPECT_EQ(z85_encode(zeros), "00000000000000000000");
    const std::array<unsigned char, 4> ones = {0xFF, 0xFF, 0xFF, 0xFF};
    // The largest block: 4294967295 in base 85 has the digits 82, 23, 54, 12, 0, most significant
    // first, which the Z85 alphabet spells as %nSc0.
    EXPECT_EQ(z85_encode(ones), "%nSc0");
    // Five bytes are one whole block and one byte over. The encoder has to refuse the input rather
    // than pad it or drop the tail.
    EXPECT_FALSE(z85_encode(std::span(hello).first(5)));
}

// Takes the home directory from the user's password entry, not from HOME, because the data
// directory cases below replace HOME. Returning a string copies the text out of storage that a
// later getpwuid call may overwrite.
std::string database_home() {
    return getpwuid(getuid())->pw_dir;
}

TEST(CommandLine, SearchTextIsTheLastOneGiven) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> expected;
    };
    // A missing value gives nullopt, while an explicit empty one gives an empty string. The limit
    // is 4096 bytes: 4095 letters plus a two-byte character make 4097, and cutting at 4096 would
    // split that character, so 4095 bytes remain.
    for (const auto& c : {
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
        // Mimics what main receives: the program name, the arguments, then a null pointer that the
        // span's size leaves out. The pointers refer to strings owned by the case, which outlives
        // the call.
        std::vector<char*> argv{const_cast<char*>("mirastel")};
        for (const auto& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(app::start_search_text({argv.data(), argv.size() - 1}), c.expected)
            << testing::PrintToString(c.arguments);
    }
}

// --version and --help answer only as options of their own: as the text of --search they are
// searched for.
TEST(CommandLine, InformationalOptionsAreNotTheTextOfASearch) {
    struct Case {
        std::vector<std::string> arguments;
        // nullopt means that no informational option was found, and then nothing may be printed
        // either.
        std::optional<int> status;
        std::string out;
    };
    // The last row has --version answered although --search follows it. The --help there is search
    // text and adds nothing to the output.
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
        EXPECT_EQ(app::answer_informational_option({argv.data(), argv.size() - 1}, "9.9.9", out), c.status)
            << testing::PrintToString(c.arguments);
        EXPECT_EQ(out.str(), c.out) << testing::PrintToString(c.arguments);
    }
}

TEST(DataDirectory, FollowsXdgDataHomeOnlyWhenAbsolute) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/data", "/home/ann", "/srv/data/com.mirastel.desktop"},
        {"relative/data", "/home/ann", "/home/ann/.local/share/com.mirastel.desktop"},
        {"", "/home/ann", "/home/ann/.local/share/com.mirastel.desktop"},
        {nullptr, "/home/ann", "/home/ann/.local/share/com.mirastel.desktop"},
        {nullptr, "", database_home() + "/.local/share/com.mirastel.desktop"},
        {nullptr, nullptr, database_home() + "/.local/share/com.mirastel.desktop"},
    };
    // Keeps a null pointer apart from an empty string, as the table has rows for both. Building a
    // std::string from null would be undefined.
    const auto optional_text = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    for (const auto& c : cases) {
        // Both overrides live for one iteration, so a row does not see the values of the row
        // before it.
        test::ScopedEnv xdg("XDG_DATA_HOME", optional_text(c.xdg));
        test::ScopedEnv home("HOME", optional_text(c.home));
        const auto dir = data_directory("com.mirastel.desktop");
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->string(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
    }
}

TEST(DataDirectory, IsCreatedWithParentsAndIsPrivate) {
    test::TempDir tmp;
    // Neither a nor b exists yet, so the call has to create the whole chain.
    const auto dir = tmp.path() / "a" / "b" / "com.mirastel.desktop";
    ASSERT_TRUE(prepare_data_directory(dir));
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: full access for the owner,
    // none for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second start finds it in place.
    EXPECT_TRUE(prepare_data_directory(dir));
}

TEST(DataDirectory, ReportsWhyItCannotBeCreated) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    // The link itself exists but its target does not, so following it finds nothing and creating a
    // directory in its place fails.
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
    // A path that exists but is no directory is no data directory either: nothing would persist.
    for (const auto& dir : {tmp / "file" / "com.mirastel.desktop", tmp / "file", tmp / "dangling"}) {
        SCOPED_TRACE(dir.string());
        const auto result = prepare_data_directory(dir);
        ASSERT_FALSE(result);
        // One message covers all three paths. A bare mkdir would report "File exists" for the
        // plain file and for the dangling link, so passing its error through would not satisfy
        // this.
        EXPECT_EQ(result.error().message, "Not a directory (os error 20)");
    }
}

TEST(ProductConfig, HoldsTheProductIdentityAndWindow) {
    const auto config = app::assemble_product_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->identity.name, "Mirastel");
    EXPECT_EQ(config->identity.version, "0.2.0");
    EXPECT_EQ(config->identity.identifier, "com.mirastel.desktop");
    EXPECT_EQ(config->window.label, "main");
    // The placeholders in double braces must still be unexpanded in the assembled configuration.
    EXPECT_EQ(config->updater_settings["endpoints"][0],
              "https://mirastel.com/download/latest/update-{{target}}-{{arch}}.json");
    // Only the length is checked, so another key of 152 characters would pass as well.
    EXPECT_EQ(config->updater_settings["pubkey"].get<std::string>().size(), 152u);
}

TEST(WindowState, ReadsOnlyWhatItWrote) {
    using desktop::WindowState;
    test::TempDir dir;
    const auto file = dir / "window-state.json";
    EXPECT_EQ(desktop::read_window_state(file), std::nullopt) << "missing";
    ASSERT_TRUE(desktop::write_window_state(file, {1234, 777, true}));
    EXPECT_EQ(desktop::read_window_state(file), (WindowState{1234, 777, true}));
    // A successful write must leave no file of this name beside the real one.
    EXPECT_FALSE(std::filesystem::exists(dir / "window-state.json.partial"));

    // One bad or missing field voids the whole state; the good fields are not kept. The width
    // 99999999999 is a valid JSON number but does not fit a 32-bit int, whose maximum is
    // 2147483647.
    const char* damaged[] = {
        "",
        "{",
        "null",
        "[1200, 800, false]",
        R"({"width": 1200, "height": 800})",
        R"({"width": "1200", "height": 800, "maximized": false})",
        R"({"width": 1200.5, "height": 800, "maximized": false})",
        R"({"width": 0, "height": 800, "maximized": false})",
        R"({"width": -1200, "height": 800, "maximized": false})",
        R"({"width": 99999999999, "height": 800, "maximized": false})",
        R"({"width": 1200, "height": 800, "maximized": "yes"})",
        "\xff\xfe garbage",
    };
    for (const char* text : damaged) {
        test::write_file(file, text);
        EXPECT_EQ(desktop::read_window_state(file), std::nullopt) << text;
    }
    // A folder where the file should be is no state either, and writing there fails cleanly.
    std::filesystem::remove(file);
    // The file has to be removed first, since create_directory does not replace one.
    std::filesystem::create_directory(file);
    EXPECT_EQ(desktop::read_window_state(file), std::nullopt);
    // The parent folder "inner" does not exist, so there is nowhere to put the file.
    EXPECT_FALSE(desktop::write_window_state(file / "inner" / "x.json", {800, 600, false}));
}

TEST(WindowState, FitsTheMonitorAndTheMinimum) {
    using desktop::WindowState;
    struct Case {
        WindowState saved;
        int area_width, area_height;
        WindowState expected;
    };
    // Sizes are capped to the area first and raised to the minimum of 720x520 afterwards. In the
    // last row 1000x900 shrinks to 640x480 and then grows to 720x520; the reverse order would end
    // at 640x480. The maximized flag passes through unchanged.
    const Case cases[] = {
        {{900, 640, false}, 1400, 1000, {900, 640, false}},
        {{3000, 2000, true}, 1400, 1000, {1400, 1000, true}},
        {{100, 100, false}, 1400, 1000, {720, 520, false}},
        {{1000, 900, false}, 640, 480, {720, 520, false}},  // the minimum wins over a tiny monitor
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop::fit_window_state(c.saved, 720, 520, c.area_width, c.area_height), c.expected)
            << c.saved.width << "x" << c.saved.height;
}

// Without a session bus that the desktop publishes, the colour-scheme question is not asked at
// all: no bus is launched for it (libdbus would otherwise run dbus-launch through X11).
TEST(ColorScheme, LaunchesNoBusWhenTheDesktopPublishesNone) {
    test::TempDir tmp;
    const auto bin = tmp.path() / "bin";
    const auto launched = tmp.path() / "launched";
    test::write_file(bin / "dbus-launch", "#!/bin/sh\ntouch '" + launched.string() + "'\nexit 1\n");
    ::chmod((bin / "dbus-launch").c_str(), 0755);
    const auto runtime_with_file = tmp.path() / "runtime-with-file";
    test::write_file(runtime_with_file / "bus", "not a socket");  // a stale file is no bus

    test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    // With a display set, libdbus has what it needs to try launching a bus, so a missing marker is
    // not merely due to a missing DISPLAY.
    test::ScopedEnv display("DISPLAY", ":97");
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // Three ways of having no bus: no runtime directory, one without a "bus" entry, and one where
    // "bus" is an ordinary file.
    const std::optional<std::string> runtimes[] = {std::nullopt, tmp.path().string(), runtime_with_file.string()};
    for (const auto& runtime : runtimes) {
        test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime);
        EXPECT_FALSE(desktop::read_color_scheme().has_value()) << runtime.value_or("(unset)");
        EXPECT_FALSE(std::filesystem::exists(launched)) << runtime.value_or("(unset)");
    }
}

}  // namespace
}  // namespace mirastel
