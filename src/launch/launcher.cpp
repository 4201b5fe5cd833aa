/*
 * Opening an address means building a list of launcher commands and trying them in order until one
 * exits with status 0 or outlives a short watch. For each attempt a waiter thread is started
 * first, then the child is spawned, then the calling thread polls it. A child still running is
 * handed to the waiter through a shared slot and reaped there, so the caller need not wait for a
 * long-lived program. A start error or a failing exit moves on to the next launcher.
 */
#include "launch/launcher.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "support/spawn.hpp"

namespace mirastel::launch {
namespace {

constexpr std::int64_t kAcceptAfterNs = 250'000'000;
constexpr std::int64_t kPollNs = 10'000'000;
constexpr std::size_t kWaiterStackSize = 64 * 1024;

// One launcher: the program (looked up on the search path), its arguments, and variables
// added to the environment it inherits ("NAME=value").
struct Launcher {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

struct LauncherRow {
    const char* program;
    const char* leading;  // a fixed first argument, or null
    bool separator;       // "--" before the address
};

// Order is preference, as run_launchers stops at the first accepted row. For the address "a:b" the
// gio row gives "gio open a:b" and the kde-open row gives "kde-open -- a:b".
constexpr LauncherRow kLauncherTable[] = {
    {"xdg-open", nullptr, false}, {"gio", "open", false},       {"gnome-open", nullptr, false},
    {"kde-open6", nullptr, true}, {"kde-open5", nullptr, true}, {"kde-open", nullptr, true},
};

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// WSLENV lists, separated by colons, the variables passed on to Windows programs, so the target's
// variable must be named there or the script would not see it. An existing list is kept behind it:
// "A:B" becomes "MIRASTEL_OPEN_TARGET:A:B". In the script, -LiteralPath keeps characters such as
// "[" in a file name from acting as wildcards.
Launcher windows_launcher(std::string_view address) {
    const std::string variable = kWindowsTargetVariable;
    // The target reaches the script only through the environment, never inside the script
    // text, so that no address can change what the script does.
    const std::string script = "$ErrorActionPreference = 'Stop'; $target = $env:" + variable +
                               "; if (Test-Path -LiteralPath $target) { Invoke-Item -LiteralPath $target }"
                               " else { Start-Process -FilePath $target }";
    const auto previous = environment_value("WSLENV");
    const std::string wslenv = previous && !previous->empty() ? variable + ":" + *previous : variable;
    return Launcher{
        "powershell.exe",
        {"-NoProfile", "-NonInteractive", "-Command", script},
        {variable + "=" + windows_target(address, environment_value("WSL_DISTRO_NAME")), "WSLENV=" + wslenv},
    };
}

// The launcher's command line for error texts: program and arguments, each in double quotes.
std::string command_line(const Launcher& launcher) {
    auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    std::string line = quoted(launcher.program);
    for (const auto& argument : launcher.arguments) line += " " + quoted(argument);
    return line;
}

// Standard input, output and error on the null device.
int detach_standard_streams(SpawnFileActions& actions) {
    if (actions.error() != 0) return actions.error();
    const int flags[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd) {
        const int rc = posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags[fd], 0);
        if (rc != 0) return rc;
    }
    return 0;
}

// Returns the child's pid, which the caller must then reap. A program name with a slash is started
// as given, with no search.
Result<pid_t> spawn(const Launcher& launcher, const std::optional<std::string>& search_path) {
    SpawnFileActions actions;
    if (const int rc = detach_standard_streams(actions); rc != 0) return fail_os(rc);

    std::vector<std::string> argv_strings{launcher.program};
    argv_strings.insert(argv_strings.end(), launcher.arguments.begin(), launcher.arguments.end());
    auto argv = null_terminated_pointers(argv_strings);
    auto env_strings = started_program_environment(launcher.environment);
    auto envp = null_terminated_pointers(env_strings);

    pid_t pid = 0;
    if (!search_path || launcher.program.find('/') != std::string::npos) {
        const int rc =
            search_path
                ? posix_spawn(&pid, launcher.program.c_str(), actions.get(), nullptr, argv.data(), envp.data())
                : posix_spawnp(&pid, launcher.program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
        if (rc != 0) return fail_os(rc);
        return pid;
    }

    // The same search as posix_spawnp, over the given path instead of the process's own.
    bool denied = false;
    std::string_view rest = *search_path;
    while (true) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        // An empty entry means the current directory: "/usr/bin::/opt" tries /usr/bin/gio, ./gio
        // and /opt/gio. argv[0] stays the program name as given.
        const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + launcher.program;
        const int rc = posix_spawn(&pid, candidate.c_str(), actions.get(), nullptr, argv.data(), envp.data());
        if (rc == 0) return pid;
        // A later directory may hold a usable file, so the search goes on, but the refusal is
        // remembered and reported in place of ENOENT if nothing starts. Errors other than a
        // missing file or directory end the search.
        if (rc == EACCES) {
            denied = true;
        } else if (rc != ENOENT && rc != ENOTDIR) {
            return fail_os(rc);
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return fail_os(denied ? EACCES : ENOENT);
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Sleeps until `deadline_ns` on the monotonic clock; an interrupted sleep resumes.
void sleep_until_ns(std::int64_t deadline_ns) {
    const timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000),
                            static_cast<long>(deadline_ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// The raw wait status once the child has exited; none when it is still running after the
// acceptance time.
Result<std::optional<int>> watch(pid_t pid) {
    const std::int64_t deadline = monotonic_ns() + kAcceptAfterNs;
    while (true) {
        int status = 0;
        // Checked before the time, so a child that exits during the last sleep is still seen: that
        // sleep is cut to end at the deadline, and waitpid runs once more before the watch gives
        // up. A returned status means the child is already reaped.
        const pid_t rc = waitpid(pid, &status, WNOHANG);
        if (rc == pid) return status;
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        const std::int64_t now = monotonic_ns();
        if (now >= deadline) return std::optional<int>();
        sleep_until_ns(std::min(now + kPollNs, deadline));
    }
}

// A channel with room for one child process, from a launch attempt to its waiter thread.
struct ChildSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<pid_t> child;
    bool closed = false;
};

void* waiter_main(void* raw) {
    // Thread names are limited to 15 characters; this is "open-launcher-wait" cut to fit.
    pthread_setname_np(pthread_self(), "open-launcher-w");
    // Takes over the heap-allocated pointer from start_waiter, so the slot lives as long as this
    // thread even when the handle has gone first.
    const std::unique_ptr<std::shared_ptr<ChildSlot>> owned(static_cast<std::shared_ptr<ChildSlot>*>(raw));
    ChildSlot& slot = **owned;
    std::optional<pid_t> child;
    {
        std::unique_lock lock(slot.mutex);
        // Waiting on the flag, not on the signal alone, covers a close that came before this
        // thread got here, as well as spurious wakeups.
        slot.changed.wait(lock, [&] { return slot.closed; });
        child = slot.child;
    }
    if (child) {
        while (waitpid(*child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return nullptr;
}

// The sending end: hands over one child, or nothing when it goes out of scope unused.
class WaiterHandle {
public:
    explicit WaiterHandle(std::shared_ptr<ChildSlot> slot) : m_slot(std::move(slot)) {}
    // Releases a waiter that got no child, as after a failed spawn; without this the thread would
    // wait forever. After send the slot is already closed and this changes nothing.
    ~WaiterHandle() { close(std::nullopt); }
    WaiterHandle(const WaiterHandle&) = delete;
    WaiterHandle& operator=(const WaiterHandle&) = delete;
    WaiterHandle(WaiterHandle&&) = default;
    WaiterHandle& operator=(WaiterHandle&&) = delete;

    void send(pid_t child) { close(child); }

private:
    void close(std::optional<pid_t> child) {
        if (!m_slot) return;
        {
            std::lock_guard lock(m_slot->mutex);
            if (m_slot->closed) return;
            m_slot->child = child;
            m_slot->closed = true;
        }
        m_slot->changed.notify_one();
    }
    std::shared_ptr<ChildSlot> m_slot;
};

// Starts a detached waiter thread with a small stack.
Result<WaiterHandle> start_waiter() {
    auto slot = std::make_shared<ChildSlot>();
    pthread_attr_t attributes;
    if (const int rc = pthread_attr_init(&attributes); rc != 0) return fail_os(rc);
    int rc = pthread_attr_setstacksize(&attributes, kWaiterStackSize);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (rc == 0) {
        // The thread gets its own shared_ptr on the heap, because the local one may be gone before
        // waiter_main runs. That function frees it; if no thread was created, it is freed here.
        auto* argument = new std::shared_ptr<ChildSlot>(slot);
        pthread_t thread;
        rc = pthread_create(&thread, &attributes, waiter_main, argument);
        if (rc != 0) delete argument;
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0) return fail_os(rc);
    return WaiterHandle(std::move(slot));
}

// The first launcher that ran and failed outranks start errors, of which the latest is kept. If
// xdg-open exits with 3 and the other programs are not installed, the error names xdg-open, not a
// missing file.
Result<void> run_launchers(const std::vector<Launcher>& launchers, const LaunchSettings& settings) {
    std::optional<Error> first_failure;
    std::optional<Error> latest_start_error;
    for (const auto& launcher : launchers) {
        // The waiter comes before the child: if no thread can be had, nothing has been started
        // that would need reaping.
        auto waiter = start_waiter();
        if (!waiter) {
            latest_start_error = waiter.error();
            continue;
        }
        const auto pid = spawn(launcher, settings.search_path);
        if (!pid) {
            latest_start_error = pid.error();
            continue;
        }
        const auto state = watch(*pid);
        if (!state) return std::unexpected(state.error());
        // Tests whether a status is present, not its value; an exit with 0 is handled below. Only
        // an unreaped child may go to the waiter, since the system can reuse a reaped pid.
        if (!*state) {
            waiter->send(*pid);
            return {};
        }
        const int status = **state;
        if (status == 0) return {};
        if (!first_failure) {
            // The number is the raw wait status, not the exit code: exit code 3 shows as 768 (3 *
            // 256), death by signal 9 as 9.
            first_failure = Error{"Launcher " + command_line(launcher) + " failed with " + std::to_string(status)};
        }
    }
    if (first_failure) return std::unexpected(*first_failure);
    if (latest_start_error) return std::unexpected(*latest_start_error);
    return fail("No launcher is available to open the address");
}

// The launchers for `address`, in the order they are tried. `windows_subsystem` puts the
// Windows-side launcher first; it reads WSL_DISTRO_NAME and WSLENV from the environment.
std::vector<Launcher> launchers_for(std::string_view address, bool windows_subsystem) {
    std::vector<Launcher> launchers;
    if (windows_subsystem) launchers.push_back(windows_launcher(address));
    // Programs that take no "--" would read an address starting with "-" as an option.
    const std::string guarded = address.starts_with('-') ? "./" + std::string(address) : std::string(address);
    for (const auto& row : kLauncherTable) {
        Launcher launcher{row.program, {}, {}};
        if (row.leading) launcher.arguments.emplace_back(row.leading);
        // After "--" the address goes as it is; the other programs get the guarded form, so "-x"
        // reaches xdg-open as "./-x".
        if (row.separator) {
            launcher.arguments.emplace_back("--");
            launcher.arguments.emplace_back(address);
        } else {
            launcher.arguments.push_back(guarded);
        }
        launchers.push_back(std::move(launcher));
    }
    return launchers;
}

// The answer for /proc/sys/kernel/osrelease, computed on first use and kept.
bool running_under_windows_subsystem() {
    static const bool answer = kernel_release_is_windows_subsystem("/proc/sys/kernel/osrelease");
    return answer;
}

}  // namespace

Result<void> open_with_launchers(std::string_view address, const LaunchSettings& settings) {
    const bool windows = settings.windows_subsystem ? *settings.windows_subsystem : running_under_windows_subsystem();
    return run_launchers(launchers_for(address, windows), settings);
}

Result<void> open_with_program(std::string_view address, const std::string& program, const LaunchSettings& settings) {
    // A list of one gets the acceptance rule and errors of run_launchers; of the settings, only
    // the search path has an effect here.
    return run_launchers({Launcher{program, {std::string(address)}, {}}}, settings);
}

bool kernel_release_is_windows_subsystem(const std::filesystem::path& osrelease) {
    std::ifstream in(osrelease);
    std::string release;
    // Only the first line is read; a file that is empty or cannot be opened gives false.
    if (!in || !std::getline(in, release)) return false;
    std::transform(release.begin(), release.end(), release.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return release.find("microsoft") != std::string::npos;
}

std::string windows_target(std::string_view target, const std::optional<std::string>& distro) {
    if (!target.starts_with('/')) return std::string(target);
    auto backslashes = [](std::string_view text) {
        std::string out(text);
        std::replace(out.begin(), out.end(), '/', '\\');
        return out;
    };
    constexpr std::string_view mount = "/mnt/";
    // The drive must be a single letter that ends the path or is followed by a slash: "/mnt/c" and
    // "/mnt/c/a" qualify, while "/mnt/cd/a" falls through to the distribution form.
    if (target.starts_with(mount) && target.size() > mount.size() && is_ascii_letter(target[mount.size()]) &&
        (target.size() == mount.size() + 1 || target[mount.size() + 1] == '/')) {
        const char letter = target[mount.size()];
        const char drive = letter >= 'a' ? static_cast<char>(letter - 'a' + 'A') : letter;
        // Skips "/mnt/", the letter and the slash, 7 characters in all. "/mnt/c" has only 6 and
        // substr throws for a start past the end, hence the min; it gives "C:\", and "/mnt/c/a/b"
        // gives "C:\a\b".
        const auto rest = target.substr(std::min(target.size(), mount.size() + 2));
        return std::string(1, drive) + ":\\" + backslashes(rest);
    }
    // The target's own leading slash becomes the separator after the name: "/home/a" with
    // distribution "D" gives "\\wsl$\D\home\a".
    if (distro && !distro->empty()) return "\\\\wsl$\\" + *distro + backslashes(target);
    return std::string(target);
}

}  // namespace mirastel::launch
