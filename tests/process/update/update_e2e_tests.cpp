// End to end: the program (built with a loopback download site and a key made for this build)
// finds an update, the person presses "Install and restart" with the keyboard, and the program
// verifies the package, replaces its AppImage in place and restarts into it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "harness/child_process.hpp"
#include "harness/command.hpp"
#include "harness/minisign_keys.hpp"
#include "harness/scoped_env.hpp"
#include "harness/signed_release.hpp"
#include "harness/temp_dir.hpp"
#include "harness/tls_site.hpp"
#include "harness/versions.hpp"
#include "harness/watch.hpp"
#include "harness/x11_windows.hpp"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace mirastel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The signature file of `bytes` by the build's update key, as the publisher serves it beside a
// manifest.
std::string manifest_signature(const std::string& bytes) {
    static std::atomic<int> count{0};
    TempDir dir("mirastel-e2e-manifest");
    const auto file = dir / ("manifest-" + std::to_string(count++) + ".json");
    write_file(file, bytes);
    run_command_or_throw({"minisign", "-S", "-W", "-s", MIRASTEL_E2E_SECRET_KEY, "-m", file.string(), "-t",
                          "timestamp:1\tfile:update-linux-x86_64.json"});
    return read_file(file.string() + ".minisig");
}

// The download site the test program was built to ask, on its fixed loopback port.
class DownloadSite {
public:
    // `signed_manifest`: what the signature file beside the manifest signs (by default the manifest).
    DownloadSite(std::string manifest, std::string package, std::chrono::milliseconds manifest_delay = 0ms,
                 std::optional<std::string> signed_manifest = std::nullopt)
        : m_server(TestCa::shared().cert_file().c_str(), TestCa::shared().key_file().c_str()) {
        const std::string signature = manifest_signature(signed_manifest.value_or(manifest));
        m_server.Get(
            "/download/latest/update-linux-x86_64.json.minisig",
            [signature](const httplib::Request&, httplib::Response& res) { res.set_content(signature, "text/plain"); });
        m_server.Get("/download/latest/update-linux-x86_64.json",
                     [=, this](const httplib::Request&, httplib::Response& res) {
                         ++m_manifests;
                         // A slow site: the answer comes late, or not before the site stops.
                         for (auto waited = 0ms; waited < manifest_delay && !m_stopping; waited += 50ms)
                             std::this_thread::sleep_for(50ms);
                         res.set_content(manifest, "application/json");
                     });
        m_server.Get("/package", [this, package](const httplib::Request&, httplib::Response& res) {
            ++m_packages;
            res.set_content(package, "application/octet-stream");
        });
        if (!m_server.bind_to_port("127.0.0.1", MIRASTEL_E2E_PORT))
            throw std::runtime_error("port " + std::to_string(MIRASTEL_E2E_PORT) + " is taken");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~DownloadSite() {
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }
    int manifests() const { return m_manifests; }
    int packages() const { return m_packages; }

private:
    httplib::SSLServer m_server;
    std::thread m_thread;
    std::atomic<int> m_manifests{0}, m_packages{0};
    std::atomic<bool> m_stopping{false};
};

std::string base64_of_signature(const fs::path& package, const std::string& secret_key) {
    const auto signature = package.string() + ".minisig";
    run_command_or_throw({"minisign", "-S", "-W", "-s", secret_key, "-m", package.string(), "-x", signature, "-t",
                          "timestamp:1\tfile:Mirastel.AppImage\tversion:" + kNextVersion});
    return base64(read_file(signature));
}

std::string manifest_for(const std::string& signature, const std::string& package) {
    return R"({"version":")" + kNextVersion +
           R"(","serial":1,"expires":"2100-01-01T00:00:00Z","notes":"Faster start","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":"https://127.0.0.1:)" +
           std::to_string(MIRASTEL_E2E_PORT) + R"(/package","signature":")" + signature + R"(","size":)" +
           std::to_string(package.size()) + R"(,"sha256":")" + sha256_hex(package) + R"("}}})";
}

// Presses keys as the person would, through the X server's test extension: with the program's
// window focused, Shift+Tab twice reaches the banner's first control and Return presses it.
void press_install_from_keyboard(Display* display, pid_t pid) {
    const auto window = find_window(display, pid, "Mirastel");
    ASSERT_NE(window, 0u) << "the program's window was not found";
    focus_window(display, window);
    std::this_thread::sleep_for(300ms);
    // The sign-in view has the focus in its token field, which comes after the banner.
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (const auto& [key, shifted] : {std::pair{XK_Tab, true}, std::pair{XK_Tab, true}, std::pair{XK_Return, false}}) {
        const KeyCode code = XKeysymToKeycode(display, key);
        if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
        XFlush(display);
        std::this_thread::sleep_for(300ms);
    }
}

struct Installation {
    TempDir dir{"mirastel-e2e"};
    fs::path appimage = dir / "Mirastel.AppImage";
    fs::path marker = dir / "restarted-with.txt";

    Installation() {
        fs::create_directories(dir / "tmp");
        fs::copy_file(MIRASTEL_E2E_PROGRAM, appimage);
        fs::permissions(appimage, fs::perms(0755));
    }
    std::map<std::string, std::string> environment() const {
        return {{"HOME", (dir / "home").string()},
                {"XDG_DATA_HOME", (dir / "home/data").string()},
                {"XDG_CACHE_HOME", (dir / "home/cache").string()},
                {"APPIMAGE", appimage.string()},
                {"TMPDIR", (dir / "tmp").string()},
                {"SSL_CERT_FILE", TestCa::shared().ca_file().string()},
                {"MIRASTEL_E2E_MARKER", marker.string()},
                {"MIRASTEL_UPDATE_SETTLE_SECONDS", "1"},
                {"NO_AT_BRIDGE", "1"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
    }
};

class UpdateEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        m_display = open_test_display();
        if (!m_display) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
        int event_base, error_base, major, minor;
        if (!XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor))
            GTEST_SKIP() << "the X server has no XTest extension";
    }
    void TearDown() override {
        if (m_display) XCloseDisplay(m_display);
    }
    Display* m_display = nullptr;
};

// The new release here is a small program that records its arguments and exits without a
// window: it never proves itself, so the old program is put back and started again.
TEST_F(UpdateEndToEnd, InstallsTheVerifiedUpdateRestartsIntoItAndTakesBackOneThatDoesNotStart) {
    Installation installation;
    const auto package_path = installation.dir / "new-release";
    fs::copy_file(MIRASTEL_E2E_MARKER_PROGRAM, package_path);
    const auto package = read_file(package_path);
    DownloadSite site(manifest_for(base64_of_signature(package_path, MIRASTEL_E2E_SECRET_KEY), package), package);

    ChildProcess program({installation.appimage.string(), "--kept-argument"}, installation.environment());
    // The page asks for updates in silence five seconds after start and offers the update.
    ASSERT_TRUE(wait_for([&] { return site.manifests() > 0; }, 40s)) << program.stderr_text();
    std::this_thread::sleep_for(2s);
    press_install_from_keyboard(m_display, program.pid());

    const auto status = program.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not restart: " << program.stderr_text();
    ASSERT_TRUE(WIFEXITED(*status)) << program.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(site.packages(), 1);

    // The new release was started from the AppImage path with the program's arguments.
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(installation.marker) && fs::file_size(installation.marker) > 0; }, 10s));
    EXPECT_EQ(read_file(installation.marker), installation.appimage.string() + "\n--kept-argument\n");
    // It ended without a window, so the path holds the old program again, with its bits, and
    // the old program runs again; the rollback says so in one line.
    EXPECT_EQ(read_file(installation.appimage), read_file(MIRASTEL_E2E_PROGRAM));
    EXPECT_EQ(fs::status(installation.appimage).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_NE(program.stderr_text().find("update: version " + kNextVersion + " rolled back to " + kVersion +
                                         ": it exited with status 0"),
              std::string::npos)
        << program.stderr_text();
    pid_t again = 0;
    EXPECT_TRUE(wait_for([&] { return (again = process_running_from(installation.dir.path())) != 0; }, 10s));
    if (again != 0) {
        kill(again, SIGTERM);
        EXPECT_TRUE(wait_for([&] { return kill(again, 0) != 0; }, 10s));
    }
    // The private temporary directory of the installation is gone.
    EXPECT_TRUE(fs::is_empty(installation.dir / "tmp"));
}

TEST_F(UpdateEndToEnd, LeavesTheProgramAloneWhenThePackageIsSignedByAnotherKey) {
    Installation installation;
    const auto original = read_file(installation.appimage);
    const auto package_path = installation.dir / "new-release";
    fs::copy_file(MIRASTEL_E2E_MARKER_PROGRAM, package_path);
    MinisignKeys stranger;
    const auto package = read_file(package_path);
    DownloadSite site(manifest_for(stranger.sign(package, "timestamp:1\tversion:" + kNextVersion), package), package);

    ChildProcess program({installation.appimage.string()}, installation.environment());
    ASSERT_TRUE(wait_for([&] { return site.manifests() > 0; }, 40s)) << program.stderr_text();
    std::this_thread::sleep_for(2s);
    press_install_from_keyboard(m_display, program.pid());
    ASSERT_TRUE(wait_for([&] { return site.packages() > 0; }, 20s)) << program.stderr_text();
    std::this_thread::sleep_for(2s);

    EXPECT_FALSE(program.wait(0ms).has_value()) << "the program ended: " << program.stderr_text();
    EXPECT_EQ(read_file(installation.appimage), original);
    EXPECT_FALSE(fs::exists(installation.marker));
}

// The published manifest edited without the key: an older release offered in place of the
// running one, which it claims was withdrawn. The program asks for the pair twice, believes
// neither, and downloads nothing.
TEST_F(UpdateEndToEnd, AManifestEditedWithoutTheKeyDownloadsNothing) {
    Installation installation;
    const auto package_path = installation.dir / "old-release";
    fs::copy_file(MIRASTEL_E2E_MARKER_PROGRAM, package_path);
    const auto package = read_file(package_path);
    const std::string genuine = manifest_for(base64_of_signature(package_path, MIRASTEL_E2E_SECRET_KEY), package);
    std::string edited = genuine;
    const std::string offered = R"("version":")" + kNextVersion + R"(")";
    edited.replace(edited.find(offered), offered.size(), R"("version":"0.1.0","withdrawn":[")" + kVersion + R"("])");
    DownloadSite site(edited, package, 0ms, genuine);

    ChildProcess program({installation.appimage.string()}, installation.environment());
    ASSERT_TRUE(wait_for([&] { return site.manifests() >= 2; }, 40s)) << program.stderr_text();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(site.manifests(), 2);
    EXPECT_EQ(site.packages(), 0);
    EXPECT_FALSE(program.wait(0ms).has_value()) << "the program ended: " << program.stderr_text();
    EXPECT_EQ(read_file(installation.appimage), read_file(MIRASTEL_E2E_PROGRAM));
    kill(program.pid(), SIGTERM);
    program.wait(10s);
}

TEST_F(UpdateEndToEnd, ClosingTheWindowDuringACheckStillEndsWithStatusZero) {
    Installation installation;
    DownloadSite site(manifest_for("unused", ""), "", 60s);
    ChildProcess program({installation.appimage.string()}, installation.environment());
    ASSERT_TRUE(wait_for([&] { return site.manifests() > 0; }, 40s)) << program.stderr_text();

    // The check is waiting for the site when the person closes the window.
    const auto window = find_window(m_display, program.pid(), "Mirastel");
    ASSERT_NE(window, 0u);
    close_window(m_display, window);

    const auto status = program.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << program.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(read_file(installation.appimage), read_file(MIRASTEL_E2E_PROGRAM));
}

// ---- A real AppImage updating itself from a site written by the release tool ----------------------
// Built where the AppImage runtime and a program of a second version can be built (tests/CMakeLists.txt).
#ifdef MIRASTEL_E2E_NEXT_PROGRAM

// The download site as any static web server serves it: the folder the release tool wrote, on the
// port the test programs were built to ask. Records the User-Agent of every manifest request:
// the updater names the running program's version there.
class StaticSite {
public:
    explicit StaticSite(const fs::path& root)
        : m_server(TestCa::shared().cert_file().c_str(), TestCa::shared().key_file().c_str()) {
        m_server.set_mount_point("/", root.string());
        m_server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(m_mutex);
            if (req.path.ends_with(".json")) m_manifest_agents.push_back(req.get_header_value("User-Agent"));
            // What the program sent, without what the server adds of its own (the peer's address).
            std::string sent = req.method + " " + req.target;
            for (const auto& [name, value] : req.headers)
                if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) sent += "\n" + name + ": " + value;
            m_requests.push_back(std::move(sent));
        });
        if (!m_server.bind_to_port("127.0.0.1", MIRASTEL_E2E_PORT))
            throw std::runtime_error("port " + std::to_string(MIRASTEL_E2E_PORT) + " is taken");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~StaticSite() {
        m_server.stop();
        m_thread.join();
    }
    bool manifest_asked_by(const std::string& agent) const { return manifests_asked_by(agent) > 0; }
    long manifests_asked_by(const std::string& agent) const {
        std::lock_guard lock(m_mutex);
        return std::ranges::count(m_manifest_agents, agent);
    }
    // Every request as sent: method, address and headers.
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    httplib::SSLServer m_server;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_manifest_agents;
    std::vector<std::string> m_requests;
};

// An install tree of `program` as cmake --install lays it out, made into an AppImage by the
// project's own assembly script.
void build_appimage(const fs::path& program, const fs::path& work, const fs::path& output) {
    const auto tree = work / ("tree-" + output.filename().string());
    const std::string id = "com.mirastel.desktop";
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "share/applications");
    fs::create_directories(tree / "share/icons/hicolor/256x256/apps");
    run_command_or_throw({"strip", "-o", (tree / "bin/mirastel").string(), program.string()});
    fs::copy_file(fs::path(MIRASTEL_SOURCE_DIR) / "packaging" / (id + ".desktop"),
                  tree / "share/applications" / (id + ".desktop"));
    fs::copy_file(fs::path(MIRASTEL_BINARY_DIR) / "packaging/icons/hicolor/256x256/apps" / (id + ".png"),
                  tree / "share/icons/hicolor/256x256/apps" / (id + ".png"));
    run_command_or_throw({std::string(MIRASTEL_SOURCE_DIR) + "/packaging/appimage/build-appimage.sh", "--tree",
                          tree.string(), "--runtime", MIRASTEL_APPIMAGE_RUNTIME, "--stamper", MIRASTEL_STAMP_KIND,
                          output.string()});
}

TEST_F(UpdateEndToEnd, AnAppImageUpdatesItselfFromAPublishedRelease) {
    TempDir work("mirastel-appimage-e2e");
    const auto installed = work / "Applications/Mirastel.AppImage";
    const auto tmp = work / "tmp";
    fs::create_directories(tmp);
    fs::create_directories(work / "dist");
    build_appimage(MIRASTEL_E2E_PROGRAM, work.path(), installed);
    const auto next = work / "dist" / ("Mirastel-" + kNextVersion + "-x86_64.AppImage");
    build_appimage(MIRASTEL_E2E_NEXT_PROGRAM, work.path(), next);

    const ScopedEnv release_tool("MIRASTEL_RELEASE_TOOL", MIRASTEL_RELEASE_TOOL);
    const auto published =
        run_command({std::string(MIRASTEL_SOURCE_DIR) + "/scripts/release.sh", "--key", MIRASTEL_E2E_SECRET_KEY,
                     "--pubkey", MIRASTEL_E2E_PUBLIC_KEY, "--site", (work / "site").string(), "--base-url",
                     "https://127.0.0.1:" + std::to_string(MIRASTEL_E2E_PORT), "--notes", "Faster start",
                     (work / "dist").string()});
    ASSERT_EQ(published.exit_status, 0) << published.output;
    StaticSite site(work / "site");

    const std::map<std::string, std::string> environment = {
        {"HOME", (work / "home").string()},
        {"XDG_DATA_HOME", (work / "home/data").string()},
        {"XDG_CACHE_HOME", (work / "home/cache").string()},
        {"TMPDIR", tmp.string()},
        {"APPIMAGE", ""},
        {"APPDIR", ""},
        {"APPIMAGE_EXTRACT_AND_RUN", ""},
        {"SSL_CERT_FILE", TestCa::shared().ca_file().string()},
        {"NO_AT_BRIDGE", "1"},
        {"MIRASTEL_UPDATE_SETTLE_SECONDS", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work / "no-bus").string()}};
    ChildProcess old_version({installed.string()}, environment);
    ASSERT_TRUE(wait_for([&] { return site.manifest_asked_by("mirastel-updater/" + kVersion); }, 40s))
        << old_version.stderr_text();
    ASSERT_TRUE(mounted_below(tmp)) << "the AppImage did not run through FUSE";
    std::this_thread::sleep_for(2s);
    press_install_from_keyboard(m_display, process_running_from(tmp));

    // The old version replaces its own file while it runs from the mounted image, restarts from
    // the AppImage path and stays behind without a window until the new version has proven
    // itself; then it ends, and its runtime unmounts and passes the status 0 on.
    const auto status = old_version.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not restart: " << old_version.stderr_text();
    ASSERT_TRUE(WIFEXITED(*status)) << old_version.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << old_version.stderr_text();
    EXPECT_EQ(read_file(installed), read_file(next));
    // Proven: the previous program is no longer kept, and nothing was rolled back.
    EXPECT_FALSE(fs::exists(work / "home/data/com.mirastel.desktop/update/previous"));
    EXPECT_EQ(old_version.stderr_text().find("rolled back"), std::string::npos) << old_version.stderr_text();

    // The restarted process is the new version: it asks for updates as that version, from a new mount.
    EXPECT_TRUE(wait_for([&] { return site.manifest_asked_by("mirastel-updater/" + kNextVersion); }, 40s))
        << "the restarted program did not ask as " + kNextVersion;
    pid_t restarted = 0;
    ASSERT_TRUE(wait_for([&] { return (restarted = process_running_from(tmp)) != 0; }, 10s));
    unsigned long window = 0;
    ASSERT_TRUE(wait_for([&] { return (window = find_window(m_display, restarted, "Mirastel")) != 0; }, 20s));
    close_window(m_display, window);
    EXPECT_TRUE(wait_for([&] { return kill(restarted, 0) != 0; }, 20s)) << "the restarted program did not end";

    // Nothing mounted and nothing left in the temporary folders: neither the runtimes' mounts nor
    // the updater's private folder with the backup of the old file.
    EXPECT_TRUE(wait_for([&] { return fs::is_empty(tmp) && !mounted_below(tmp); }, 10s))
        << "left in " << tmp << ": "
        << (fs::is_empty(tmp) ? "a mount" : fs::begin(fs::directory_iterator(tmp))->path().string());
    // The folder of the AppImage holds the new file only, no backup of the old one.
    EXPECT_EQ(std::distance(fs::directory_iterator(work / "Applications"), fs::directory_iterator()), 1);
}
// ---- First starts on probation: bad releases are rolled back, kills leave a program that starts ----

// An AppImage of `program`, built once for all the tests of this file (building takes seconds).
fs::path built_appimage(const char* program) {
    static TempDir built("mirastel-built-appimages");
    static std::map<std::string, fs::path> images;
    auto& image = images[program];
    if (image.empty()) {
        image = built / (std::to_string(images.size()) + ".AppImage");
        build_appimage(program, built.path(), image);
    }
    return image;
}

// An installed AppImage of this build's version and the download site that the release tool writes releases to.
class AppImageInstallation {
public:
    explicit AppImageInstallation(const char* installed_program = MIRASTEL_E2E_PROGRAM) {
        fs::create_directories(m_tmp);
        fs::create_directories(m_installed.parent_path());
        fs::copy_file(built_appimage(installed_program), m_installed);
        fs::permissions(m_installed, fs::perms(0755));
        m_original = read_file(m_installed);
        // Served from before the first release: the server mounts only a folder that exists.
        fs::create_directories(m_work / "site");
        m_site.emplace(m_work / "site");
    }
    const fs::path& path() const { return m_installed; }
    const fs::path& tmp() const { return m_tmp; }
    const std::string& original() const { return m_original; }
    const StaticSite& site() const { return *m_site; }
    const fs::path& work() const { return m_work.path(); }
    fs::path state_dir() const { return m_work / "home/data/com.mirastel.desktop/update"; }

    // Publishes `program` as release `version`; returns the published AppImage's bytes.
    std::string publish(const char* program, const std::string& version) {
        const auto dist = m_work / ("dist-" + version);
        fs::create_directories(dist);
        const auto image = dist / ("Mirastel-" + version + "-x86_64.AppImage");
        fs::copy_file(built_appimage(program), image);
        fs::permissions(image, fs::perms(0755));
        const ScopedEnv release_tool("MIRASTEL_RELEASE_TOOL", MIRASTEL_RELEASE_TOOL);
        const auto published =
            run_command({std::string(MIRASTEL_SOURCE_DIR) + "/scripts/release.sh", "--key", MIRASTEL_E2E_SECRET_KEY,
                         "--pubkey", MIRASTEL_E2E_PUBLIC_KEY, "--site", (m_work / "site").string(), "--base-url",
                         "https://127.0.0.1:" + std::to_string(MIRASTEL_E2E_PORT), dist.string()});
        if (published.exit_status != 0) throw std::runtime_error(published.output);
        return read_file(image);
    }

    // The probation limit is short, and "a little later" is one second (settle), unless given.
    std::map<std::string, std::string> environment(const std::string& settle = "1") const {
        return {{"HOME", (m_work / "home").string()},
                {"XDG_DATA_HOME", (m_work / "home/data").string()},
                {"XDG_CACHE_HOME", (m_work / "home/cache").string()},
                {"TMPDIR", m_tmp.string()},
                {"APPIMAGE", ""},
                {"APPDIR", ""},
                {"APPIMAGE_EXTRACT_AND_RUN", ""},
                {"SSL_CERT_FILE", TestCa::shared().ca_file().string()},
                {"NO_AT_BRIDGE", "1"},
                {"MIRASTEL_LOG", "debug"},
                {"MIRASTEL_UPDATE_PROBATION_SECONDS", "30"},
                {"MIRASTEL_UPDATE_SETTLE_SECONDS", settle},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_work / "no-bus").string()}};
    }

private:
    TempDir m_work{"mirastel-probation-e2e"};
    fs::path m_installed = m_work / "Applications/Mirastel.AppImage";
    fs::path m_tmp = m_work / "tmp";
    std::string m_original;
    std::optional<StaticSite> m_site;
};

// The processes of the program running from an AppImage mount below `tmp`, other than `except`.
pid_t program_other_than(const fs::path& tmp, pid_t except) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == except) continue;
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().starts_with(tmp.string() + "/")) return std::stoi(name);
    }
    return 0;
}

// Ends the program started from the AppImage as the person would: closes its window.
void close_program(Display* display, pid_t pid) {
    unsigned long window = 0;
    ASSERT_TRUE(wait_for([&] { return (window = find_window(display, pid, "Mirastel")) != 0; }, 20s));
    close_window(display, window);
    ASSERT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }, 20s)) << "the program did not end";
}

class ProbationEndToEnd : public UpdateEndToEnd, public testing::WithParamInterface<const char*> {};

// This build installs a bad next version and is put back; that version is not offered again, a
// later fix of it is and proves itself.
TEST_P(ProbationEndToEnd, ABadReleaseIsRolledBackAndSkippedUntilANewerOneProvesItself) {
    AppImageInstallation installation;
    installation.publish(GetParam(), kNextVersion);
    const auto& site = installation.site();

    ChildProcess old_version({installation.path().string(), "--kept-argument"}, installation.environment());
    ASSERT_TRUE(wait_for([&] { return site.manifest_asked_by("mirastel-updater/" + kVersion); }, 40s))
        << old_version.stderr_text();
    std::this_thread::sleep_for(2s);
    press_install_from_keyboard(m_display, process_running_from(installation.tmp()));

    // The old process supervises the new version's start, puts the old file back, starts it and
    // ends with status 0.
    const auto status = old_version.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the supervisor did not end: " << old_version.stderr_text();
    ASSERT_TRUE(WIFEXITED(*status)) << old_version.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << old_version.stderr_text();
    EXPECT_EQ(read_file(installation.path()), installation.original());
    EXPECT_EQ(fs::status(installation.path()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_NE(old_version.stderr_text().find("mirastel: update: version " + kNextVersion + " rolled back to " +
                                             kVersion + ": "),
              std::string::npos)
        << old_version.stderr_text();

    // The old version runs again; its check finds the bad version and offers nothing, and says why.
    ASSERT_TRUE(wait_for([&] { return site.manifests_asked_by("mirastel-updater/" + kVersion) >= 2; }, 40s))
        << old_version.stderr_text();
    ASSERT_TRUE(wait_for(
        [&] {
            return old_version.stderr_text().find("version " + kNextVersion + " is not offered") != std::string::npos;
        },
        10s))
        << old_version.stderr_text();
    const pid_t restarted = process_running_from(installation.tmp());
    ASSERT_NE(restarted, 0);
    EXPECT_FALSE(fs::exists(installation.state_dir() / "previous"));
    close_program(m_display, restarted);

    // The later fix is offered, installed, proves itself, and leaves no previous copy behind.
    const auto later = installation.publish(MIRASTEL_E2E_LATER_PROGRAM, kLaterVersion);
    ChildProcess again({installation.path().string()}, installation.environment());
    ASSERT_TRUE(wait_for([&] { return site.manifests_asked_by("mirastel-updater/" + kVersion) >= 3; }, 40s))
        << again.stderr_text();
    std::this_thread::sleep_for(2s);
    press_install_from_keyboard(m_display, process_running_from(installation.tmp()));
    const auto proven = again.wait(60s);
    ASSERT_TRUE(proven.has_value()) << "the supervisor did not end: " << again.stderr_text();
    EXPECT_TRUE(WIFEXITED(*proven) && WEXITSTATUS(*proven) == 0) << again.stderr_text();
    EXPECT_EQ(read_file(installation.path()), later);
    EXPECT_EQ(again.stderr_text().find("rolled back"), std::string::npos) << again.stderr_text();
    EXPECT_FALSE(fs::exists(installation.state_dir() / "previous"));
    ASSERT_TRUE(wait_for([&] { return site.manifest_asked_by("mirastel-updater/" + kLaterVersion); }, 40s));
    close_program(m_display, process_running_from(installation.tmp()));
}

INSTANTIATE_TEST_SUITE_P(BadReleases, ProbationEndToEnd,
                         testing::Values(MIRASTEL_E2E_FAILING_START_PROGRAM, MIRASTEL_E2E_CRASH_AFTER_WINDOW_PROGRAM),
                         [](const auto& instance) {
                             return instance.index == 0 ? "CannotStart" : "CrashesAfterItsWindow";
                         });

// Installs the next version (good) from a running copy of this build and returns the supervisor (the old process) once
// the new version runs; `settle` is how long the new version must keep running after its first view.
struct Switch {
    std::unique_ptr<ChildProcess> old_version;
    pid_t supervisor = 0;
    pid_t new_version = 0;
};
Switch start_switch(Display* display, AppImageInstallation& installation, const std::string& settle) {
    Switch s;
    s.old_version = std::make_unique<ChildProcess>(std::vector<std::string>{installation.path().string()},
                                                   installation.environment(settle));
    if (!wait_for([&] { return installation.site().manifest_asked_by("mirastel-updater/" + kVersion); }, 40s)) return s;
    std::this_thread::sleep_for(2s);
    s.supervisor = process_running_from(installation.tmp());
    press_install_from_keyboard(display, s.supervisor);
    wait_for([&] { return (s.new_version = program_other_than(installation.tmp(), s.supervisor)) != 0; }, 30s);
    return s;
}

// A person who closes the new version's window before it has proven itself ends it normally.
TEST_F(UpdateEndToEnd, ClosingTheNewVersionsWindowDuringProbationIsNoRollback) {
    AppImageInstallation installation;
    const auto next = installation.publish(MIRASTEL_E2E_NEXT_PROGRAM, kNextVersion);
    auto s = start_switch(m_display, installation, "60");
    ASSERT_NE(s.new_version, 0) << s.old_version->stderr_text();
    close_program(m_display, s.new_version);
    const auto status = s.old_version->wait(20s);
    ASSERT_TRUE(status.has_value()) << "the supervisor did not end: " << s.old_version->stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << s.old_version->stderr_text();
    EXPECT_EQ(read_file(installation.path()), next);
    EXPECT_EQ(s.old_version->stderr_text().find("rolled back"), std::string::npos) << s.old_version->stderr_text();
    EXPECT_EQ(program_other_than(installation.tmp(), 0), 0) << "a program still runs";
}

// Killing the supervisor or the new version at a moment of the probation leaves a program that
// starts at the AppImage path: the new one when it goes on to prove itself, else the old one.
TEST_F(UpdateEndToEnd, AKillAtAnyMomentOfTheProbationLeavesAProgramThatStarts) {
    enum class Victim { supervisor, new_version };
    enum class Moment { just_started, window_shown };
    struct Case {
        const char* what;
        Victim victim;
        Moment moment;
        std::string version_after;
    } cases[] = {
        {"supervisor, new version just started", Victim::supervisor, Moment::just_started, kNextVersion},
        {"supervisor, new version's window shown", Victim::supervisor, Moment::window_shown, kNextVersion},
        {"new version, just started", Victim::new_version, Moment::just_started, kVersion},
        {"new version, window shown", Victim::new_version, Moment::window_shown, kVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppImageInstallation installation;
        const auto next = installation.publish(MIRASTEL_E2E_NEXT_PROGRAM, kNextVersion);
        auto s = start_switch(m_display, installation, "4");
        ASSERT_NE(s.new_version, 0) << s.old_version->stderr_text();
        if (c.moment == Moment::window_shown) {
            ASSERT_TRUE(wait_for([&] { return find_window(m_display, s.new_version, "Mirastel") != 0; }, 20s));
        }
        kill(c.victim == Victim::supervisor ? s.supervisor : s.new_version, SIGKILL);
        s.old_version->wait(60s);

        // Whatever runs now is left to settle; then the program at the path must start.
        std::this_thread::sleep_for(6s);
        for (pid_t left; (left = program_other_than(installation.tmp(), 0)) != 0;) {
            kill(left, SIGTERM);
            wait_for([&] { return kill(left, 0) != 0; }, 10s);
        }
        EXPECT_EQ(read_file(installation.path()), c.version_after == kNextVersion ? next : installation.original());
        const std::string agent = "mirastel-updater/" + c.version_after;
        const auto asked_before = installation.site().manifests_asked_by(agent);
        ChildProcess program({installation.path().string()}, installation.environment());
        EXPECT_TRUE(wait_for([&] { return installation.site().manifests_asked_by(agent) > asked_before; }, 40s))
            << program.stderr_text();
        if (c.version_after == kNextVersion) {
            EXPECT_FALSE(fs::exists(installation.state_dir() / "previous")) << "the proven version left a copy";
        }
        if (const pid_t running = process_running_from(installation.tmp())) close_program(m_display, running);
    }
}

// The publisher withdraws the next version: a copy running it is offered this build's version,
// the one before it, and goes back to it through the verified download, the installation and the
// supervised first start.
TEST_F(UpdateEndToEnd, AWithdrawnReleaseIsReplacedByTheVersionBeforeIt) {
    AppImageInstallation installation(MIRASTEL_E2E_NEXT_PROGRAM);
    const auto before = installation.publish(MIRASTEL_E2E_PROGRAM, kVersion);
    installation.publish(MIRASTEL_E2E_NEXT_PROGRAM, kNextVersion);
    // The signed manifest from before the withdrawal, which a stale cache may serve again later.
    const auto manifest = installation.work() / "site/download/latest/update-linux-x86_64.json";
    const auto before_withdrawal = read_file(manifest);
    const auto before_withdrawal_signature = read_file(manifest.string() + ".minisig");
    const ScopedEnv release_tool("MIRASTEL_RELEASE_TOOL", MIRASTEL_RELEASE_TOOL);
    const auto withdrawn = run_command({std::string(MIRASTEL_SOURCE_DIR) + "/scripts/release.sh", "--key",
                                        MIRASTEL_E2E_SECRET_KEY, "--pubkey", MIRASTEL_E2E_PUBLIC_KEY, "--site",
                                        (installation.work() / "site").string(), "--withdraw", kNextVersion});
    ASSERT_EQ(withdrawn.exit_status, 0) << withdrawn.output;
    const auto& site = installation.site();

    ChildProcess old_version({installation.path().string()}, installation.environment());
    ASSERT_TRUE(wait_for([&] { return site.manifest_asked_by("mirastel-updater/" + kNextVersion); }, 40s))
        << old_version.stderr_text();
    ASSERT_TRUE(wait_for(
        [&] {
            return old_version.stderr_text().find("the running version " + kNextVersion +
                                                  " was withdrawn by its publisher; version " + kVersion +
                                                  " replaces it") != std::string::npos;
        },
        10s))
        << old_version.stderr_text();
    std::this_thread::sleep_for(1s);
    press_install_from_keyboard(m_display, process_running_from(installation.tmp()));

    const auto status = old_version.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the supervisor did not end: " << old_version.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << old_version.stderr_text();
    EXPECT_EQ(read_file(installation.path()), before);
    EXPECT_EQ(old_version.stderr_text().find("rolled back"), std::string::npos) << old_version.stderr_text();
    EXPECT_FALSE(fs::exists(installation.state_dir() / "previous"));
    // This build's version runs and is offered nothing: the manifest offers it, and the withdrawn
    // version is never offered again.
    ASSERT_TRUE(wait_for([&] { return site.manifest_asked_by("mirastel-updater/" + kVersion); }, 40s));
    close_program(m_display, process_running_from(installation.tmp()));

    // The requests name no installation: the addresses and headers of the manifest and of its
    // signature file are those of any copy of the same version.
    std::map<std::string, std::string> first;  // by the request line
    for (const auto& request : site.requests()) {
        if (request.find(".json") == std::string::npos) continue;
        const auto line = request.substr(0, request.find('\n'));
        EXPECT_TRUE(line == "GET /download/latest/update-linux-x86_64.json" ||
                    line == "GET /download/latest/update-linux-x86_64.json.minisig")
            << request;
        EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
        // The two versions that run here (this build's and the next) name the same agent.
        std::string same_agent = request;
        for (const auto& version : {kVersion, kNextVersion}) {
            const std::string agent = "mirastel-updater/" + version;
            for (auto at = same_agent.find(agent); at != std::string::npos; at = same_agent.find(agent, at))
                same_agent.replace(at, agent.size(), "AGENT");
        }
        first.try_emplace(line, same_agent);
        EXPECT_EQ(same_agent, first.at(line));
    }
    EXPECT_EQ(first.size(), 2u);

    // The manifest from before the withdrawal served again, genuinely signed, offers the
    // withdrawn version to this copy: an older serial than the one it accepted, not acted upon.
    write_file(manifest, before_withdrawal);
    write_file(manifest.string() + ".minisig", before_withdrawal_signature);
    const auto asked = site.manifests_asked_by("mirastel-updater/" + kVersion);
    ChildProcess replayed({installation.path().string()}, installation.environment());
    ASSERT_TRUE(wait_for([&] { return site.manifests_asked_by("mirastel-updater/" + kVersion) > asked; }, 40s))
        << replayed.stderr_text();
    EXPECT_TRUE(wait_for(
        [&] { return replayed.stderr_text().find("is not acted upon: its serial") != std::string::npos; }, 10s))
        << replayed.stderr_text();
    EXPECT_EQ(replayed.stderr_text().find("offered at"), std::string::npos) << replayed.stderr_text();
    EXPECT_EQ(read_file(installation.path()), before);
    close_program(m_display, process_running_from(installation.tmp()));
}
#endif  // MIRASTEL_E2E_NEXT_PROGRAM

}  // namespace
}  // namespace mirastel::test
