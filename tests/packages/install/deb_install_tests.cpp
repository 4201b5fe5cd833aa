// The Debian package installed for real (as root, with dpkg), started the way a desktop starts it
// (the desktop entry's Exec line), and removed again so that the machine is left as found. The
// package must have been built to ask the loopback download site of this test (test.sh does so).

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "harness/child_process.hpp"
#include "harness/command.hpp"
#include "harness/temp_dir.hpp"
#include "harness/tls_site.hpp"
#include "harness/watch.hpp"
#include "harness/x11_windows.hpp"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace mirastel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " must be set (see scripts/test.sh)");
    return value;
}

fs::path deb_package() {
    const std::regex name(R"(mirastel_[0-9][^_]*_amd64\.deb)");
    for (const auto& entry : fs::directory_iterator(environment_value("MIRASTEL_PACKAGES_DIR")))
        if (std::regex_match(entry.path().filename().string(), name)) return entry.path();
    throw std::runtime_error("no .deb package in MIRASTEL_PACKAGES_DIR");
}

// Installs the package on construction and removes it again on destruction, whatever happens
// in between.
class InstalledPackage {
public:
    explicit InstalledPackage(const fs::path& package) {
        auto installed = run_command({"dpkg", "-i", package.string()});
        if (installed.exit_status != 0) {
            // Missing dependencies: let apt bring them, as a person would.
            installed = run_command({"apt-get", "-f", "install", "-y", "--no-install-recommends"});
        }
        if (installed.exit_status != 0) throw std::runtime_error("the package did not install: " + installed.output);
    }
    ~InstalledPackage() { run_command({"dpkg", "--purge", "mirastel"}); }
    InstalledPackage(const InstalledPackage&) = delete;
    InstalledPackage& operator=(const InstalledPackage&) = delete;
};

// The command line of the desktop entry's Exec key (it has no field codes or quoting).
std::vector<std::string> exec_line(const fs::path& entry) {
    std::istringstream lines(read_file(entry));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Exec=", 0) != 0) continue;
        std::istringstream words(line.substr(5));
        std::vector<std::string> argv;
        for (std::string word; words >> word;) argv.push_back(word);
        return argv;
    }
    throw std::runtime_error("the desktop entry has no Exec line");
}

std::string window_class(Display* display, unsigned long window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return "";
    const std::string name = hint.res_class ? hint.res_class : "";
    const std::string instance = hint.res_name ? hint.res_name : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return instance + "/" + name;
}

void press(Display* display, KeySym key, bool shift = false) {
    const KeyCode code = XKeysymToKeycode(display, key);
    const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(display, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shift_code, False, CurrentTime);
    XFlush(display);
    std::this_thread::sleep_for(300ms);
}

TEST(DebianPackage, InstalledProgramStartsFromItsDesktopEntryAndPointsToTheDownloadPage) {
    if (geteuid() != 0) FAIL() << "installing a package needs root; skip this test with ctest -LE install";
    Display* display = open_test_display();
    ASSERT_NE(display, nullptr) << "needs a display: run under xvfb-run -a";
    const int port = std::stoi(environment_value("MIRASTEL_PACKAGES_SITE_PORT"));

    // A newer release is offered, with an entry for Debian installations, signed with the update
    // key the packages were built to trust.
    const std::string manifest =
        R"({"version":"99.0.0","serial":1,"expires":"2100-01-01T00:00:00Z","notes":"",)"
        R"("pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64-deb":{"url":"https://127.0.0.1:)" +
        std::to_string(port) + R"(/package.deb","signature":"unused","size":1,"sha256":")" + std::string(64, '0') +
        R"("}}})";
    TempDir signing("mirastel-deb-manifest");
    write_file(signing / "update.json", manifest);
    run_command_or_throw({"minisign", "-S", "-W", "-s", environment_value("MIRASTEL_PACKAGES_UPDATE_KEY"), "-m",
                          (signing / "update.json").string(), "-t", "timestamp:1"});
    const std::string signature = read_file(signing / "update.json.minisig");
    TlsSite site(
        [&](httplib::Server& server) {
            server.Get("/download/latest/update-linux-x86_64.json",
                       [&](const httplib::Request&, httplib::Response& res) {
                           res.set_content(manifest, "application/json");
                       });
            server.Get(
                "/download/latest/update-linux-x86_64.json.minisig",
                [&](const httplib::Request&, httplib::Response& res) { res.set_content(signature, "text/plain"); });
        },
        true, SiteCertificate::trusted, port);

    InstalledPackage installed(deb_package());
    const fs::path entry = "/usr/share/applications/com.mirastel.desktop.desktop";
    ASSERT_TRUE(fs::exists(entry));
    const auto argv = exec_line(entry);
    ASSERT_EQ(argv, std::vector<std::string>{"mirastel"});

    // The browser is a stand-in that notes the address it was asked to open.
    TempDir dir("mirastel-deb");
    const auto opened = dir / "opened.txt";
    write_file(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + opened.string() + "\"\n");
    fs::permissions(dir / "bin/xdg-open", fs::perms(0755));
    // As a desktop does, the program named on the Exec line is looked up on the PATH.
    const std::string path = (dir / "bin").string() + ":/usr/bin:/bin";
    auto command = argv;
    gchar* found = g_find_program_in_path(argv.front().c_str());
    ASSERT_NE(found, nullptr) << argv.front() << " is not on the PATH";
    command.front() = found;
    g_free(found);
    EXPECT_EQ(command.front(), "/usr/bin/mirastel");
    ChildProcess program(command, {{"PATH", path},
                                   {"HOME", (dir / "home").string()},
                                   {"XDG_DATA_HOME", ""},
                                   {"SSL_CERT_FILE", TestCa::shared().ca_file().string()},
                                   {"NO_AT_BRIDGE", "1"},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});

    unsigned long window = 0;
    ASSERT_TRUE(wait_for([&] { return (window = find_window(display, program.pid(), "Mirastel")) != 0; }, 30s))
        << program.stderr_text();
    // The desktop matches the window to its entry by the window's class.
    EXPECT_EQ(window_class(display, window), "mirastel/Mirastel");

    // The page checks for updates five seconds after start and offers the release. For a
    // Debian installation the banner's first button is "Download": it opens the download page
    // instead of installing anything.
    ASSERT_TRUE(wait_for([&] { return !site.requests().empty(); }, 40s)) << program.stderr_text();
    std::this_thread::sleep_for(2s);
    // A picture of the offer to look at, when MIRASTEL_SCREENSHOT_DIR names a folder.
    if (const char* pictures = std::getenv("MIRASTEL_SCREENSHOT_DIR"))
        run_command({"import", "-window", "root", (fs::path(pictures) / "deb-banner.png").string()});
    focus_window(display, window);
    std::this_thread::sleep_for(300ms);
    // The sign-in view has the focus in its token field; the banner's "Later" and "Download" come
    // before it.
    press(display, XK_Tab, true);
    press(display, XK_Tab, true);
    press(display, XK_Return);
    ASSERT_TRUE(wait_for([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }, 10s))
        << program.stderr_text();
    EXPECT_EQ(read_file(opened), "https://mirastel.com/download/\n");
    // Nothing but the release information is fetched: the manifest and its signature.
    std::vector<std::string> fetched;
    for (const auto& request : site.requests()) fetched.push_back(request.path);
    EXPECT_EQ(fetched, (std::vector<std::string>{"/download/latest/update-linux-x86_64.json",
                                                 "/download/latest/update-linux-x86_64.json.minisig"}));

    kill(program.pid(), SIGTERM);
    program.wait(10s);
    XCloseDisplay(display);
}

}  // namespace
}  // namespace mirastel::test
