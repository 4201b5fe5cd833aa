// What the window keeps of itself between starts, and the desktop's colour scheme it opens with.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/color_scheme.hpp"
#include "desktop/window_state.hpp"
#include "harness/scoped_env.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel {
namespace {

TEST(WindowState, ReadsOnlyWhatItWrote) {
    using desktop::WindowState;
    test::TempDir dir;
    const auto file = dir / "window-state.json";
    EXPECT_EQ(desktop::read_window_state(file), std::nullopt) << "missing";
    ASSERT_TRUE(desktop::write_window_state(file, {1234, 777, true}));
    EXPECT_EQ(desktop::read_window_state(file), (WindowState{1234, 777, true}));
    EXPECT_FALSE(std::filesystem::exists(dir / "window-state.json.partial"));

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
    std::filesystem::create_directory(file);
    EXPECT_EQ(desktop::read_window_state(file), std::nullopt);
    EXPECT_FALSE(desktop::write_window_state(file / "inner" / "x.json", {800, 600, false}));
}

TEST(WindowState, FitsTheMonitorAndTheMinimum) {
    using desktop::WindowState;
    struct Case {
        WindowState saved;
        int area_width, area_height;
        WindowState expected;
    };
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
    test::ScopedEnv display("DISPLAY", ":97");
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const std::optional<std::string> runtimes[] = {std::nullopt, tmp.path().string(), runtime_with_file.string()};
    for (const auto& runtime : runtimes) {
        test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime);
        EXPECT_FALSE(desktop::read_color_scheme().has_value()) << runtime.value_or("(unset)");
        EXPECT_FALSE(std::filesystem::exists(launched)) << runtime.value_or("(unset)");
    }
}

}  // namespace
}  // namespace mirastel
