// The built program as a process: how it ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "harness/activation_bus.hpp"
#include "harness/child_process.hpp"
#include "harness/temp_dir.hpp"
#include "harness/x11_windows.hpp"
#include "support/product_version.hpp"

// Last: Xlib's macros (None, Status, ...) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace mirastel::test {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> private_home(const TempDir& home) {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"NO_AT_BRIDGE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}};
}

// Starts the program, expects it to end by SIGABRT and returns what it wrote to standard error.
std::string stderr_of_aborted_start(const std::map<std::string, std::string>& env) {
    ChildProcess program({MIRASTEL_PROGRAM}, env);
    const auto status = program.wait(30s);
    EXPECT_TRUE(status.has_value()) << "the program did not end";
    if (status) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << program.stderr_text();
    }
    return program.stderr_text();
}

TEST(Startup, WithoutADisplayReportsTheToolkitFailureAndAborts) {
    TempDir home;
    auto env = private_home(home);
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    const auto text = stderr_of_aborted_start(env);
    EXPECT_NE(text.find("Failed to initialize gtk backend!"), std::string::npos) << text;
    EXPECT_NE(text.find("thread 'main'"), std::string::npos) << text;
    EXPECT_NE(text.find("main.cpp:"), std::string::npos) << text;
}

// --version and --help answer without a display and without touching the data directory.
TEST(Startup, InformationalOptionsNeedNoDisplay) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> expected;  // parts of standard output
    };
    // The suite links the version of the program it tests.
    const std::string version_line = "Mirastel " + std::string(product_version()) + "\n";
    const std::vector<Case> cases{
        {{"--version"}, {version_line}},
        {{"--some-argument", "--version", "--help"}, {version_line}},
        {{"--help"},
         {"Usage: mirastel", "--search TEXT", "MIRASTEL_LOG=debug", "XDG_DATA_HOME", "com.mirastel.desktop"}},
    };
    for (const Case& c : cases) {
        TempDir home;
        auto env = private_home(home);
        env["DISPLAY"] = "";
        env["WAYLAND_DISPLAY"] = "";
        // The program's standard output, read through its standard error.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 1>&2", MIRASTEL_PROGRAM};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess program(argv, env);
        const auto status = program.wait(30s);
        const std::string out = program.stderr_text();
        SCOPED_TRACE(c.arguments.front() + ": " + out);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        if (c.arguments.front() == "--version") {
            EXPECT_EQ(out, version_line);
        }
        for (const std::string& part : c.expected) EXPECT_NE(out.find(part), std::string::npos) << part;
        EXPECT_FALSE(std::filesystem::exists(home / "data")) << "nothing was started";
    }
}

// The text of --search is searched for, whatever it looks like: the program starts (and here,
// without a display, fails as a start does) instead of answering an option.
TEST(Startup, ASearchForAnOptionsNameStartsTheProgram) {
    for (const char* text : {"--version", "--help"}) {
        SCOPED_TRACE(text);
        TempDir home;
        auto env = private_home(home);
        env["DISPLAY"] = "";
        env["WAYLAND_DISPLAY"] = "";
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 1>&2", MIRASTEL_PROGRAM, "--search", text};
        ChildProcess program(argv, env);
        const auto status = program.wait(30s);
        ASSERT_TRUE(status.has_value());
        const std::string out = program.stderr_text();
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << out;
        EXPECT_NE(out.find("Failed to initialize gtk backend!"), std::string::npos) << out;
        EXPECT_EQ(out.find("Mirastel " + std::string(product_version())), std::string::npos) << out;
        EXPECT_EQ(out.find("Usage: mirastel"), std::string::npos) << out;
    }
}

TEST(Startup, ADataDirectoryThatCannotBeMadeEndsStartUpWithTheRunFailure) {
    struct Case {
        const char* name;
        const char* xdg_data_home;  // below the home directory, which holds a file "file"
    };
    // A regular file in place of the data directory itself would keep nothing between runs.
    for (const Case c :
         {Case{"a file in place of a parent", "file"}, Case{"a file in place of the data directory", "data"}}) {
        SCOPED_TRACE(c.name);
        TempDir home;
        write_file(home / "file", "x");
        std::filesystem::create_directories(home / "data");
        write_file(home / "data" / "com.mirastel.desktop", "x");
        auto env = private_home(home);
        env["XDG_DATA_HOME"] = (home / c.xdg_data_home).string();
        const auto text = stderr_of_aborted_start(env);
        EXPECT_NE(
            text.find("error while running the Mirastel desktop application: could not create the data directory"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("Not a directory (os error 20)"), std::string::npos) << text;
    }
}

TEST(Startup, ClosingTheWindowEndsTheProgramWithStatusZero) {
    Display* display = open_test_display();
    if (!display) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    TempDir home;
    ChildProcess program({MIRASTEL_PROGRAM}, private_home(home));

    Window window = 0;
    for (int i = 0; i < 300 && !window; ++i) {
        std::this_thread::sleep_for(50ms);
        window = find_window(display, program.pid(), "Mirastel");
    }
    ASSERT_NE(window, 0u) << program.stderr_text();
    std::this_thread::sleep_for(500ms);

    close_window(display, window);

    const auto status = program.wait(30s);
    XCloseDisplay(display);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << program.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The keyboard closes the window as its close button does, whatever has the focus in the page.
TEST(Startup, CtrlWAndCtrlQCloseTheWindowWithStatusZero) {
    Display* display = open_test_display();
    if (!display) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    for (const KeySym key : {XK_w, XK_q}) {
        SCOPED_TRACE(XKeysymToString(key));
        TempDir home;
        ChildProcess program({MIRASTEL_PROGRAM}, private_home(home));
        Window window = 0;
        for (int i = 0; i < 300 && !window; ++i) {
            std::this_thread::sleep_for(50ms);
            window = find_window(display, program.pid(), "Mirastel");
        }
        ASSERT_NE(window, 0u) << program.stderr_text();
        // The sign-in view has put the keyboard focus into its token field by now.
        std::this_thread::sleep_for(1500ms);
        focus_window(display, window);
        std::this_thread::sleep_for(200ms);
        const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(display, key);
        XTestFakeKeyEvent(display, control, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XTestFakeKeyEvent(display, control, False, CurrentTime);
        XFlush(display);

        const auto status = program.wait(30s);
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        ASSERT_TRUE(WIFEXITED(*status)) << program.stderr_text();
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    XCloseDisplay(display);
}

TEST(Startup, ASecondStartOpensASecondIndependentWindow) {
    Display* display = open_test_display();
    if (!display) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    TempDir home;
    ChildProcess first({MIRASTEL_PROGRAM}, private_home(home));
    ChildProcess second({MIRASTEL_PROGRAM}, private_home(home));

    unsigned long first_window = 0, second_window = 0;
    for (int i = 0; i < 300 && !(first_window && second_window); ++i) {
        std::this_thread::sleep_for(50ms);
        first_window = find_window(display, first.pid(), "Mirastel");
        second_window = find_window(display, second.pid(), "Mirastel");
    }
    ASSERT_NE(first_window, 0u) << first.stderr_text();
    ASSERT_NE(second_window, 0u) << second.stderr_text();

    // Closing one leaves the other running.
    close_window(display, first_window);
    const auto status = first.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(second.wait(0ms).has_value()) << "the second program ended with the first";
    close_window(display, second_window);
    EXPECT_TRUE(second.wait(30s).has_value());
    XCloseDisplay(display);
}

// The well-known name of a window on `bus`, or "" while there is none.
std::string window_name_on(ActivationBus& bus) {
    auto reply =
        bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    if (!reply) return "";
    GVariantIter* names = nullptr;
    const char* name = nullptr;
    std::string found;
    g_variant_get(reply.get(), "(as)", &names);
    while (g_variant_iter_next(names, "&s", &name)) {
        if (std::string_view(name).starts_with("com.mirastel.desktop.Window.")) found = name;
    }
    g_variant_iter_free(names);
    return found;
}

// `mirastel --search TEXT` opens a window of its own when no window of its data directory is on
// the session bus, and when there is no bus at all; a second one then hands its text to it.
TEST(Startup, ASearchWithNoWindowOpenOpensOne) {
    Display* display = open_test_display();
    if (!display) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    for (const bool with_bus : {true, false}) {
        SCOPED_TRACE(with_bus ? "a bus without a window" : "no bus");
        TempDir home;
        auto env = private_home(home);
        std::optional<ActivationBus> bus;
        if (with_bus) {
            bus.emplace(env);
            env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        }
        ChildProcess program({MIRASTEL_PROGRAM, "--search", "payroll"}, env);
        Window window = 0;
        for (int i = 0; i < 300 && !window; ++i) {
            std::this_thread::sleep_for(50ms);
            window = find_window(display, program.pid(), "Mirastel");
        }
        ASSERT_NE(window, 0u) << program.stderr_text();
        if (with_bus) {
            // The window's name comes a moment after the window.
            std::string name;
            for (int i = 0; i < 100 && name.empty(); ++i) {
                name = window_name_on(*bus);
                if (name.empty()) std::this_thread::sleep_for(50ms);
            }
            ASSERT_EQ(bus->owner_pid(name.c_str()), program.pid()) << name;
            ChildProcess second({MIRASTEL_PROGRAM, "--search", "report"}, env);
            const auto status = second.wait(10s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.stderr_text();
        }
        close_window(display, window);
        const auto status = program.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.stderr_text();
    }
    XCloseDisplay(display);
}

// The window opens at the size it had when the person last closed it, clamped to the monitor;
// a damaged file means the first-start size.
TEST(Startup, TheWindowSizeIsKeptAcrossARestart) {
    Display* display = open_test_display();
    if (!display) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    TempDir home;
    const auto state_file = home / "data" / "com.mirastel.desktop" / "window-state.json";
    const int screen_width = XDisplayWidth(display, XDefaultScreen(display));
    const int screen_height = XDisplayHeight(display, XDefaultScreen(display));

    // Starts the program, optionally resizes its window, closes it and returns the size it opened at.
    const auto run = [&](std::optional<std::pair<int, int>> resize) -> std::pair<int, int> {
        ChildProcess program({MIRASTEL_PROGRAM}, private_home(home));
        Window window = 0;
        for (int i = 0; i < 300 && !window; ++i) {
            std::this_thread::sleep_for(50ms);
            window = find_window(display, program.pid(), "Mirastel");
        }
        EXPECT_NE(window, 0u) << program.stderr_text();
        if (!window) return {0, 0};
        std::this_thread::sleep_for(500ms);
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        if (resize) {
            XResizeWindow(display, window, static_cast<unsigned>(resize->first), static_cast<unsigned>(resize->second));
            XSync(display, False);
            std::this_thread::sleep_for(700ms);
        }
        close_window(display, window);
        const auto status = program.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.stderr_text();
        return {attributes.width, attributes.height};
    };

    EXPECT_EQ(run(std::pair{900, 640}), (std::pair{1100, 760})) << "the first start";
    EXPECT_EQ(run(std::nullopt), (std::pair{900, 640})) << "the size of the last run";

    // Larger than the monitor: clamped to it. Smaller than the minimum: the minimum.
    write_file(state_file, R"({"width": 90000, "height": 5000, "maximized": false})");
    const auto clamped = run(std::nullopt);
    EXPECT_LE(clamped.first, screen_width);
    EXPECT_LE(clamped.second, screen_height);
    EXPECT_GE(clamped.first, 720);
    write_file(state_file, R"({"width": 100, "height": 100, "maximized": false})");
    EXPECT_EQ(run(std::nullopt), (std::pair{720, 520}));
    // Each damage is read in the unit tests; here one, as the program meets it.
    for (const char* damaged : {R"({"width": "wide", "height": 600)"}) {
        SCOPED_TRACE(damaged);
        write_file(state_file, damaged);
        EXPECT_EQ(run(std::nullopt), (std::pair{1100, 760}));
    }
    XCloseDisplay(display);
}

// The environment a child process of `parent` named `name` was started with, NAME to value;
// empty while there is no such child.
std::map<std::string, std::string> environment_of_child(pid_t parent, const std::string& name) {
    for (const auto& [pid, its_parent] : process_parents()) {
        if (its_parent != parent) continue;
        const auto dir = std::filesystem::path("/proc") / std::to_string(pid);
        if (read_file(dir / "comm") != name + "\n") continue;
        std::ifstream environ_file(dir / "environ");
        std::map<std::string, std::string> result;
        for (std::string item; std::getline(environ_file, item, '\0');) {
            const auto equals = item.find('=');
            if (equals != std::string::npos) result[item.substr(0, equals)] = item.substr(equals + 1);
        }
        return result;
    }
    return {};
}

// The page is drawn by the CPU: the engine's processes start with the toolkit's OpenGL probe and
// the DMA-BUF buffers turned off, unless the person chose otherwise.
TEST(Startup, TheEngineDrawsWithoutTheGraphicsDriverUnlessThePersonChoseOtherwise) {
    Display* display = open_test_display();
    if (!display) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    struct Case {
        const char* dmabuf;  // the person's WEBKIT_DISABLE_DMABUF_RENDERER; empty: unset
        const char* expected_dmabuf;
    };
    for (const Case& c : {Case{"", "1"}, Case{"0", "0"}}) {
        SCOPED_TRACE(c.dmabuf);
        TempDir home;
        auto env = private_home(home);
        env["GDK_GL"] = "";
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = c.dmabuf;
        ChildProcess program({MIRASTEL_PROGRAM}, env);

        std::map<std::string, std::string> web_process;
        Window window = 0;
        for (int i = 0; i < 300 && (web_process.empty() || !window); ++i) {
            std::this_thread::sleep_for(50ms);
            if (web_process.empty()) web_process = environment_of_child(program.pid(), "WebKitWebProces");
            if (!window) window = find_window(display, program.pid(), "Mirastel");
        }
        ASSERT_FALSE(web_process.empty()) << program.stderr_text();
        EXPECT_EQ(web_process["GDK_GL"], "disable");
        EXPECT_EQ(web_process["WEBKIT_DISABLE_DMABUF_RENDERER"], c.expected_dmabuf);

        ASSERT_NE(window, 0u) << program.stderr_text();
        close_window(display, window);
        const auto status = program.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.stderr_text();
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace mirastel::test
