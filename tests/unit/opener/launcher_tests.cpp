/*
 * Runs the address-opening functions against fake shell scripts in a private search path, so that
 * the outcome does not depend on the openers installed on the machine. A test first installs
 * scripts that succeed, fail, linger or dump their environment, then opens an address, and last
 * reads the files the scripts left behind to learn which of them ran and with what arguments.
 * Fresh directories per case keep those records apart, so a missing record means the program did
 * not run. The Windows subsystem tests add the PowerShell route, path translation and kernel
 * detection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "fake_programs.hpp"
#include "harness/scoped_env.hpp"
#include "launch/launcher.hpp"
#include "support/spawn.hpp"

namespace mirastel::launch {
namespace {

using namespace std::chrono_literals;
using test::FakePrograms;
using test::ScopedEnv;

// The table test looks for records of these names only, so a launcher left out here could run
// unnoticed.
const char* const kAllLaunchers[] = {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open"};

struct LaunchCase {
    const char* name;
    // The map sorts by name, so the order of the entries in a row has no bearing on the order in
    // which launchers are tried.
    std::map<std::string, std::string> installed;  // program -> what it does after recording
    std::string address;
    std::optional<std::string> error;                           // none: the launch succeeds
    // A launcher without an entry must not have run at all, so a row that expects a fallback lists
    // the failed attempts too.
    std::map<std::string, std::vector<std::string>> arguments;  // expected per program that ran
};

class LaunchTable : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchTable, TriesLaunchersInOrder) {
    const auto& c = GetParam();
    FakePrograms programs;
    for (const auto& [program, then] : c.installed) programs.add(program, then);
    // The false keeps the PowerShell route out, which leaves the six desktop launchers.
    LaunchSettings settings{programs.search_path(), false};

    const auto result = open_with_launchers(c.address, settings);

    if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, *c.error);
    } else {
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // read from a successful result.
        EXPECT_TRUE(result) << result.error().message;
    }
    for (const char* program : kAllLaunchers) {
        const auto expected = c.arguments.find(program);
        if (expected == c.arguments.end()) {
            EXPECT_FALSE(programs.ran(program)) << program << " should not have run";
        } else {
            // arguments() gives an empty list for a program that never ran, so comparing with a
            // non-empty list also proves that it did run.
            EXPECT_EQ(programs.arguments(program), expected->second) << program;
        }
    }
}

// The number is the raw wait status, which holds the exit code in its second byte: exit 1 gives 1
// * 256 = 256. Death by a signal puts the signal number in the low bits instead, hence the plain 9
// in the KilledBySignal row.
const std::string kFailedXdgOpen = "Launcher \"xdg-open\" \"https://a.example/\" failed with 256";

// The rows fix three rules. Launchers are tried in turn until one succeeds, and a missing one is
// skipped. An address with a leading dash must not be taken for an option: xdg-open and gio get
// "./-version", while the kde-open family gets "--" before every address and the address
// unchanged. When nothing succeeds, the first launcher that ran and failed supplies the error,
// even if later ones could not be started; a start error is reported only when none ran.
INSTANTIATE_TEST_SUITE_P(
    Launchers, LaunchTable,
    testing::Values(
        LaunchCase{"XdgOpenTakesIt",
                   {{"xdg-open", "exit 0"}, {"gio", "exit 0"}},
                   "https://a.example/",
                   std::nullopt,
                   {{"xdg-open", {"https://a.example/"}}}},
        LaunchCase{"GioWhenXdgOpenMissing",
                   {{"gio", "exit 0"}},
                   "https://a.example/?q=1&r=2",
                   std::nullopt,
                   {{"gio", {"open", "https://a.example/?q=1&r=2"}}}},
        LaunchCase{"DashAddressGetsDotSlash",
                   {{"xdg-open", "exit 0"}},
                   "-version",
                   std::nullopt,
                   {{"xdg-open", {"./-version"}}}},
        LaunchCase{"DashAddressToGio", {{"gio", "exit 0"}}, "--help", std::nullopt, {{"gio", {"open", "./--help"}}}},
        LaunchCase{"DashAddressAfterSeparatorForKde",
                   {{"kde-open6", "exit 0"}},
                   "-version",
                   std::nullopt,
                   {{"kde-open6", {"--", "-version"}}}},
        LaunchCase{"EmptyAddressIsAnEmptyArgument", {{"xdg-open", "exit 0"}}, "", std::nullopt, {{"xdg-open", {""}}}},
        LaunchCase{"FailureThenSuccess",
                   {{"xdg-open", "exit 1"}, {"gio", "exit 0"}},
                   "https://a.example/",
                   std::nullopt,
                   {{"xdg-open", {"https://a.example/"}}, {"gio", {"open", "https://a.example/"}}}},
        // Still inside the 250 ms in which a launcher's end is awaited: its failure counts.
        LaunchCase{"FailureAfter100msThenSuccess",
                   {{"xdg-open", "sleep 0.1; exit 1"}, {"gio", "exit 0"}},
                   "https://a.example/",
                   std::nullopt,
                   {{"xdg-open", {"https://a.example/"}}, {"gio", {"open", "https://a.example/"}}}},
        LaunchCase{"FailureAfter100msAlone",
                   {{"xdg-open", "sleep 0.1; exit 1"}},
                   "https://a.example/",
                   kFailedXdgOpen,
                   {{"xdg-open", {"https://a.example/"}}}},
        LaunchCase{"AllFailingGiveTheFirstFailure",
                   {{"xdg-open", "exit 1"},
                    {"gio", "exit 2"},
                    {"gnome-open", "exit 3"},
                    {"kde-open6", "exit 4"},
                    {"kde-open5", "exit 5"},
                    {"kde-open", "exit 6"}},
                   "https://a.example/",
                   kFailedXdgOpen,
                   {{"xdg-open", {"https://a.example/"}},
                    {"gio", {"open", "https://a.example/"}},
                    {"gnome-open", {"https://a.example/"}},
                    {"kde-open6", {"--", "https://a.example/"}},
                    {"kde-open5", {"--", "https://a.example/"}},
                    {"kde-open", {"--", "https://a.example/"}}}},
        LaunchCase{"FailureOutranksLaterStartErrors",
                   {{"xdg-open", "exit 1"}},
                   "https://a.example/",
                   kFailedXdgOpen,
                   {{"xdg-open", {"https://a.example/"}}}},
        LaunchCase{"KilledBySignalShowsRawStatus",
                   {{"gnome-open", "kill -9 $$"}},
                   "https://a.example/",
                   "Launcher \"gnome-open\" \"https://a.example/\" failed with 9",
                   {{"gnome-open", {"https://a.example/"}}}},
        LaunchCase{"NoneInstalled", {}, "https://a.example/", "No such file or directory (os error 2)", {}},
        LaunchCase{"QuotesInCommandLineAreEscaped",
                   {{"xdg-open", "exit 1"}},
                   "mailto:\"x\"@a.example",
                   "Launcher \"xdg-open\" \"mailto:\\\"x\\\"@a.example\" failed with 256",
                   {{"xdg-open", {"mailto:\"x\"@a.example"}}}}),
    [](const testing::TestParamInfo<LaunchCase>& row) { return std::string(row.param.name); });

// The last launcher's start error is the one reported when nothing could be started.
TEST(Launchers, LatestStartErrorWins) {
    FakePrograms programs;
    // The other five launchers are missing and give error 2. This one, tried last, exists but
    // loses its execute permission and gives error 13, so the message shows which start error was
    // kept.
    programs.add("kde-open", "exit 0");
    std::filesystem::permissions(programs.bin() / "kde-open",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto result = open_with_launchers("https://a.example/", {programs.search_path(), false});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Permission denied (os error 13)");
}

// A launcher that is still running after 250 ms (a browser started directly) has taken the
// address; its process must be reaped once it ends rather than left as a zombie.
TEST(Launchers, StillRunningCountsAsSuccessAndIsReaped) {
    FakePrograms programs;
    const auto pid_file = programs.dir() / "pid";
    // exec replaces the shell by sleep under the same process id, so the id written to the file is
    // that of the process the launcher code started. The 0.7 s outlast the 250 ms wait with room
    // to spare.
    programs.add("xdg-open", "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 0.7");

    const auto started = std::chrono::steady_clock::now();
    const auto result = open_with_launchers("https://a.example/", {programs.search_path(), false});
    const auto waited = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_GE(waited, 250ms);
    EXPECT_FALSE(programs.ran("gio"));
    const auto pid = std::stoi(test::read_file(pid_file));
    const auto proc = "/proc/" + std::to_string(pid);
    // Has to be checked soon after the call returns, as the process has only about 450 ms of its
    // 700 left.
    EXPECT_TRUE(std::filesystem::exists(proc)) << "the launcher should still be running";

    // Gone entirely (not a zombie) once it has ended.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A zombie keeps its /proc entry until its parent collects it, so the entry vanishing proves
    // the reaping and not just the end of the process. The deadline keeps a failure from hanging
    // the test.
    while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(std::filesystem::exists(proc)) << "launcher process was not reaped";
}

TEST(Launchers, NamedProgramGetsTheAddressAlone) {
    FakePrograms programs;
    programs.add("firefox", "exit 0");
    programs.add("xdg-open", "exit 0");
    // Unlike the launchers, a named program gets a dash address unchanged, with neither "./" nor
    // "--". The working xdg-open is there to reveal an unwanted fallback.
    const auto result = open_with_program("-private", "firefox", {programs.search_path(), false});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(programs.arguments("firefox"), std::vector<std::string>{"-private"});
    EXPECT_FALSE(programs.ran("xdg-open"));
}

// What the program sets in its own environment for itself and its engine stays out of the
// programs it opens addresses with; what the person set reaches them as it was.
TEST(Launchers, OpenersGetThePersonsEnvironment) {
    FakePrograms programs;
    const auto env_file = programs.dir() / "env";
    // The form ${NAME-unset} prints "unset" only for a variable that does not exist; an empty one
    // would print as nothing and fail the comparison.
    programs.add("xdg-open", "printf '%s|%s\\n' \"${MIRASTEL_TEST_OWN-unset}\" \"${MIRASTEL_TEST_PERSON-unset}\" > '" +
                                 env_file.string() + "'");
    ScopedEnv own("MIRASTEL_TEST_OWN", std::nullopt);
    ScopedEnv person("MIRASTEL_TEST_PERSON", "person's value");
    // The default takes effect only where the variable is not set yet: the first call changes this
    // process's environment, the second leaves the person's value alone. The two assertions below
    // confirm this before the launch.
    set_own_environment_default("MIRASTEL_TEST_OWN", "program's value");
    set_own_environment_default("MIRASTEL_TEST_PERSON", "program's value");
    ASSERT_STREQ(std::getenv("MIRASTEL_TEST_OWN"), "program's value");
    ASSERT_STREQ(std::getenv("MIRASTEL_TEST_PERSON"), "person's value");

    const auto result = open_with_launchers("https://a.example/", {programs.search_path(), false});

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(test::read_file(env_file), "unset|person's value\n");
}

// An unset and an empty WSLENV both lead to the bare variable name; an existing list is kept
// behind it after a colon, so FOO/u:BAR becomes MIRASTEL_OPEN_TARGET:FOO/u:BAR.
struct WslEnvCase {
    std::optional<std::string> wslenv;
    std::string expected;
};

// Under the Windows subsystem, powershell.exe goes first; the target travels only in the
// environment, and WSLENV names the variable so that it crosses to the Windows side.
TEST(WindowsLauncher, TargetTravelsInTheEnvironment) {
    const WslEnvCase cases[] = {
        {std::nullopt, "MIRASTEL_OPEN_TARGET"},
        {"", "MIRASTEL_OPEN_TARGET"},
        {"FOO/u:BAR", "MIRASTEL_OPEN_TARGET:FOO/u:BAR"},
    };
    // Pasted into a quoted PowerShell string, this address would end the string at its first quote
    // and the rest would run as commands. That is why the script may only refer to the variable.
    const std::string address = "https://a.example/?q=';Remove-Item x;'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wslenv.value_or("(unset)"));
        FakePrograms programs;
        const auto env_file = programs.dir() / "env";
        programs.add("powershell.exe",
                     "printf '%s\\n' \"$MIRASTEL_OPEN_TARGET\" \"$WSLENV\" > '" + env_file.string() + "'");
        programs.add("xdg-open", "exit 0");
        // Set before the launch, because the child's WSLENV is built from the value found in this
        // process.
        ScopedEnv wslenv("WSLENV", c.wslenv);

        const auto result = open_with_launchers(address, {programs.search_path(), true});

        ASSERT_TRUE(result) << result.error().message;
        EXPECT_FALSE(programs.ran("xdg-open"));
        const auto args = programs.arguments("powershell.exe");
        // Stops the test before the indexing below can run past the end. Arguments are recorded
        // one per line, so a count of 4 also requires the command text to be a single line.
        ASSERT_EQ(args.size(), 4u);
        EXPECT_EQ(args[0], "-NoProfile");
        EXPECT_EQ(args[1], "-NonInteractive");
        EXPECT_EQ(args[2], "-Command");
        EXPECT_EQ(args[3].find(address), std::string::npos) << "the script must not carry the target";
        EXPECT_NE(args[3].find("$env:MIRASTEL_OPEN_TARGET"), std::string::npos);
        EXPECT_EQ(test::read_file(env_file), address + "\n" + c.expected + "\n");
    }
}

TEST(WindowsLauncher, FallsBackToDesktopLaunchers) {
    FakePrograms programs;
    // A PowerShell that starts but fails is no final error: the desktop launchers follow, and the
    // success of xdg-open decides the result.
    programs.add("powershell.exe", "exit 1");
    programs.add("xdg-open", "exit 0");
    const auto result = open_with_launchers("https://a.example/", {programs.search_path(), true});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(programs.ran("powershell.exe"));
    EXPECT_EQ(programs.arguments("xdg-open"), std::vector<std::string>{"https://a.example/"});
}

// A single letter after /mnt/ is a drive, upper-cased and given a root backslash if nothing
// follows: /mnt/d becomes D:\. Other absolute paths, /mnt/cd/x among them, go through the \\wsl$
// share of the distribution, and stay as they are when its name is unset or empty. Targets without
// a leading slash, such as web addresses and relative paths, are never changed.
TEST(WindowsLauncher, PathTranslation) {
    struct Case {
        std::string target;
        std::optional<std::string> distro;
        std::string expected;
    } const cases[] = {
        {"/mnt/c/Users/me/file.txt", "Debian", "C:\\Users\\me\\file.txt"},
        {"/mnt/d", "Debian", "D:\\"},
        {"/mnt/e/", std::nullopt, "E:\\"},
        {"/mnt/C/x", std::nullopt, "C:\\x"},
        {"/mnt/cd/x", "Debian", "\\\\wsl$\\Debian\\mnt\\cd\\x"},
        {"/mnt/", "Debian", "\\\\wsl$\\Debian\\mnt\\"},
        {"/home/me/a b.txt", "Ubuntu-22.04", "\\\\wsl$\\Ubuntu-22.04\\home\\me\\a b.txt"},
        {"/home/me", std::nullopt, "/home/me"},
        {"/home/me", "", "/home/me"},
        {"https://a.example/mnt/c", "Debian", "https://a.example/mnt/c"},
        {"mailto:me@a.example", "Debian", "mailto:me@a.example"},
        {"relative/path", "Debian", "relative/path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_target(c.target, c.distro), c.expected) << c.target;
    }
}

// Both spellings, "microsoft" and "Microsoft", must be recognised within a longer release string.
// An empty or unreadable file means an ordinary kernel and raises no error.
TEST(WindowsLauncher, DetectionFromKernelRelease) {
    test::TempDir dir;
    struct Case {
        const char* release;
        bool expected;
    } const cases[] = {
        {"5.15.133.1-microsoft-standard-WSL2\n", true},
        {"4.4.0-19041-Microsoft\n", true},
        {"6.1.0-13-amd64\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "osrelease", c.release);
        EXPECT_EQ(kernel_release_is_windows_subsystem(dir / "osrelease"), c.expected) << c.release;
    }
    EXPECT_FALSE(kernel_release_is_windows_subsystem(dir / "missing"));
}

}  // namespace
}  // namespace mirastel::launch
