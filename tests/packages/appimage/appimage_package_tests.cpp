// The AppImage that scripts/package.sh wrote (MIRASTEL_PACKAGES_DIR names the folder): thin, its
// program stamped APP and bringing no shared library of its own, fit for every distribution the
// README names, and started on this machine through FUSE and without it, its window opening each
// time, the desktop's own proxy module loading beside it, and nothing left behind when it closes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "desktop/installation_kind.hpp"
#include "harness/child_process.hpp"
#include "harness/command.hpp"
#include "harness/temp_dir.hpp"
#include "harness/watch.hpp"
#include "harness/x11_windows.hpp"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>

namespace mirastel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path appimage_package() {
    const char* dir = std::getenv("MIRASTEL_PACKAGES_DIR");
    if (!dir || !*dir) throw std::runtime_error("MIRASTEL_PACKAGES_DIR must name the folder scripts/package.sh wrote");
    const std::regex name(R"(Mirastel-[0-9].*-x86_64\.AppImage)");
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (std::regex_match(entry.path().filename().string(), name)) found.push_back(entry.path());
    if (found.size() != 1) throw std::runtime_error("expected one AppImage in " + std::string(dir));
    return found.front();
}

TEST(AppImagePackage, IsThinItsProgramIsStampedAndItBringsNoSharedLibrary) {
    const auto appimage = appimage_package();
    EXPECT_LE(fs::file_size(appimage), 1'500'000u);

    TempDir dir("mirastel-appimage-package");
    const auto extracted = run_command(
        {"/bin/sh", "-c", "cd \"$0\" && \"$1\" --appimage-extract", dir.path().string(), appimage.string()});
    ASSERT_EQ(extracted.exit_status, 0) << extracted.output;
    const auto root = dir / "squashfs-root";
    for (const char* file : {"AppRun", ".DirIcon", "com.mirastel.desktop.desktop", "com.mirastel.desktop.png"})
        EXPECT_TRUE(fs::exists(root / file)) << file;

    // The program is stripped, link-time optimised and exports none of its own functions (an
    // exported function can be neither dropped nor inlined away).
    const auto program_path = (root / "usr/bin/mirastel").string();
    EXPECT_LE(fs::file_size(program_path), 1'300'000u);
    const auto exported = run_command({"nm", "-D", "--defined-only", program_path});
    ASSERT_EQ(exported.exit_status, 0) << exported.output;
    EXPECT_EQ(exported.output.find("mirastel"), std::string::npos) << exported.output;

    const std::string program = read_file(program_path);
    const std::string stamped = std::string(desktop::kMarkerPrefix) + "APP";
    EXPECT_NE(program.find(stamped), std::string::npos) << "the program is not stamped APP";

    // It brings no shared library: every library the program needs comes from the system, and
    // nothing leads the dynamic linker into the image. libsodium is linked in, libsecret opened
    // from the system when the keyring is asked, and the updater's HTTP is the web engine's.
    std::vector<std::string> libraries_inside;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".so") || name.find(".so.") != std::string::npos)
            libraries_inside.push_back(entry.path().string());
    }
    EXPECT_EQ(libraries_inside, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root / "usr/lib"));
    const auto libraries = run_command({"ldd", program_path});
    EXPECT_EQ(libraries.output.find("not found"), std::string::npos) << libraries.output;
    EXPECT_EQ(libraries.output.find(root.string()), std::string::npos) << libraries.output;
    const auto dynamic = run_command({"readelf", "-d", program_path});
    EXPECT_EQ(dynamic.output.find("runpath"), std::string::npos) << dynamic.output;
    EXPECT_EQ(dynamic.output.find("rpath"), std::string::npos) << dynamic.output;
    for (const char* library : {"libsoup-3.0.so.0", "libwebkit2gtk-4.1.so.0"})
        EXPECT_NE(dynamic.output.find(std::string("Shared library: [") + library + "]"), std::string::npos) << library;
    for (const char* library : {"libsodium", "libsecret", "libcurl", "libgcrypt"})
        EXPECT_EQ(dynamic.output.find(std::string("Shared library: [") + library), std::string::npos) << library;
}

// No ELF file in it needs a newer C or C++ library than the oldest named distribution has, and
// every library it needs is bundled or one that they all provide; the check names each file and
// library that breaks a rule.
TEST(AppImagePackage, RunsOnEveryDistributionTheReadmeNames) {
    const auto check =
        run_command({MIRASTEL_SOURCE_DIR "/packaging/appimage/check-portability.sh", appimage_package().string()});
    EXPECT_EQ(check.exit_status, 0) << check.output;
}

TEST(AppImagePackage, OpensItsWindowThroughFuseAndWithout) {
    _XDisplay* display = open_test_display();
    if (!display) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    const auto appimage = appimage_package();
    for (const char* extract : {"", "1"}) {
        SCOPED_TRACE(extract[0] ? "extracted" : "through FUSE");
        TempDir dir("mirastel-appimage-run");
        const auto tmp = dir / "tmp";
        fs::create_directories(tmp);
        // The first update check asks the desktop's proxy resolver: GIO's libproxy module (that
        // of desktops other than GNOME) is loaded into the program then, and must find the
        // system's libraries, not copies of the AppImage's.
        ChildProcess process({appimage.string()},
                             {{"HOME", (dir / "home").string()},
                              {"TMPDIR", tmp.string()},
                              {"APPIMAGE_EXTRACT_AND_RUN", extract},
                              {"NO_AT_BRIDGE", "1"},
                              {"GIO_USE_PROXY_RESOLVER", "libproxy"},
                              {"http_proxy", ""},
                              {"https_proxy", ""},
                              {"HTTPS_PROXY", ""},
                              {"all_proxy", ""},
                              {"ALL_PROXY", ""},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
        pid_t program = 0;
        ASSERT_TRUE(wait_for([&] { return (program = process_running_from(tmp)) != 0; }, 20s)) << process.stderr_text();
        EXPECT_EQ(mounted_below(tmp), extract[0] == '\0');
        unsigned long window = 0;
        ASSERT_TRUE(wait_for([&] { return (window = find_window(display, program, "Mirastel")) != 0; }, 30s))
            << process.stderr_text();
        const auto proxy_module_loaded = [&] {
            return read_file("/proc/" + std::to_string(program) + "/maps").find("/gio/modules/libgiolibproxy.so") !=
                   std::string::npos;
        };
        if (fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libgiolibproxy.so")) {
            EXPECT_TRUE(wait_for(proxy_module_loaded, 20s)) << process.stderr_text();
            const std::string errors = process.stderr_text();
            EXPECT_EQ(errors.find("undefined symbol"), std::string::npos) << errors;
            EXPECT_EQ(errors.find("Failed to load module"), std::string::npos) << errors;
        }
        close_window(display, window);
        const auto status = process.wait(20s);
        ASSERT_TRUE(status.has_value()) << "the AppImage did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << process.stderr_text();
        EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary folder was left behind";
        EXPECT_FALSE(mounted_below(tmp)) << "a mount was left behind";
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace mirastel::test
