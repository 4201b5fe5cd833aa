// The AppImage that scripts/package.sh wrote (MIRASTEL_PACKAGES_DIR names the folder): thin, its
// program stamped APP and finding its bundled libraries, fit for every distribution the README
// names, and started on this machine through FUSE and without it, its window opening each time
// and nothing left behind when it closes.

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

TEST(AppImagePackage, IsThinAndItsProgramIsStampedAndFindsItsLibraries) {
    const auto appimage = appimage_package();
    EXPECT_LE(fs::file_size(appimage), 5u * 1024 * 1024);

    TempDir dir("mirastel-appimage-package");
    const auto extracted = run_command(
        {"/bin/sh", "-c", "cd \"$0\" && \"$1\" --appimage-extract", dir.path().string(), appimage.string()});
    ASSERT_EQ(extracted.exit_status, 0) << extracted.output;
    const auto root = dir / "squashfs-root";
    for (const char* file : {"AppRun", ".DirIcon", "com.mirastel.desktop.desktop", "com.mirastel.desktop.png"})
        EXPECT_TRUE(fs::exists(root / file)) << file;

    const std::string program = read_file(root / "usr/bin/mirastel");
    const std::string stamped = std::string(desktop::kMarkerPrefix) + "APP";
    EXPECT_NE(program.find(stamped), std::string::npos) << "the program is not stamped APP";

    // The bundled libraries are found beside the program, the rest on the system.
    const auto libraries = run_command({"ldd", (root / "usr/bin/mirastel").string()});
    EXPECT_EQ(libraries.output.find("not found"), std::string::npos) << libraries.output;
    for (const char* bundled : {"libsodium.so"}) {
        const std::regex line(std::string(bundled) + R"([^ ]* => )" + root.string() + "/usr/bin/../lib/");
        EXPECT_TRUE(std::regex_search(libraries.output, line)) << bundled << "\n" << libraries.output;
    }
    // libcurl is opened by its soname when the program first makes a request: the program's
    // RUNPATH leads to the bundled copy, which finds its own bundled neighbours and the rest on
    // the system.
    const auto runpath = run_command({"readelf", "-d", (root / "usr/bin/mirastel").string()});
    EXPECT_NE(runpath.output.find("Library runpath: [$ORIGIN/../lib]"), std::string::npos) << runpath.output;
    const auto curl = root / "usr/lib/libcurl.so.4";
    ASSERT_TRUE(fs::exists(curl));
    const auto curl_libraries = run_command({"ldd", curl.string()});
    EXPECT_EQ(curl_libraries.output.find("not found"), std::string::npos) << curl_libraries.output;
    const std::regex bundled_ldap(R"(libldap[^ ]* => )" + root.string() + "/usr/lib/");
    EXPECT_TRUE(std::regex_search(curl_libraries.output, bundled_ldap)) << curl_libraries.output;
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
        ChildProcess process({appimage.string()},
                             {{"HOME", (dir / "home").string()},
                              {"TMPDIR", tmp.string()},
                              {"APPIMAGE_EXTRACT_AND_RUN", extract},
                              {"NO_AT_BRIDGE", "1"},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
        pid_t program = 0;
        ASSERT_TRUE(wait_for([&] { return (program = process_running_from(tmp)) != 0; }, 20s)) << process.stderr_text();
        EXPECT_EQ(mounted_below(tmp), extract[0] == '\0');
        unsigned long window = 0;
        ASSERT_TRUE(wait_for([&] { return (window = find_window(display, program, "Mirastel")) != 0; }, 30s))
            << process.stderr_text();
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
