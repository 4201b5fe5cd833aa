/*
 * Launches programs as child processes, collects the stamped lines they write into a pipe, and
 * turns process memory, window pixels and samples into figures. Started forks the program and
 * keeps the pipe's read end; read_events moves lines from there into a list that event searches,
 * so an event is found only after a read has taken it in. poll_until can drive that pair, with
 * event in its condition and read_events as its step. SessionBus sets a variable in this process's
 * environment, which Started copies at launch, so the bus has to exist before the programs meant
 * to use it.
 */
#include "measure.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "harness/child_process.hpp"

namespace mirastel::bench {

std::int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double ms_between(std::int64_t from_ns, std::int64_t to_ns) {
    return static_cast<double>(to_ns - from_ns) / 1e6;
}

namespace {

// The vector is both result and work queue: with 11 a child of 10 and 12 a child of 11, it grows
// from {10} to {10, 11} to {10, 11, 12}. The loop goes by index because push_back may move the
// elements. The root stays first, which ~Started relies on.
std::vector<pid_t> tree_of(pid_t root) {
    const auto parent_of = test::process_parents();
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, parent] : parent_of)
            if (parent == tree[i]) tree.push_back(pid);
    return tree;
}

}  // namespace

// The proportional size splits each shared page among the processes mapping it, so summing over
// the tree does not count shared libraries once per process. A process that has ended by now has
// no file to read and adds nothing.
long pss_kib_of_tree(pid_t root) {
    long total = 0;
    for (const pid_t pid : tree_of(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        long value = 0;
        std::string unit;
        while (rollup >> key) {
            if (key == "Pss:") {
                rollup >> value >> unit;
                total += value;
                break;
            }
            // Skips the rest of the line, so the next word read is the key of the following line.
            rollup.ignore(1 << 12, '\n');
        }
    }
    return total;
}

Started::Started(const Launch& launch, const std::function<void(const std::filesystem::path& home)>& prepare) {
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of other programs this process starts; the child lifts it
    // for its own write end.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_events = pipe_fds[0];
    const int write_end = pipe_fds[1];

    std::map<std::string, std::string> env = launch.env;
    const auto home = m_home.path().string();
    // Set after copying launch.env, so the private directories win over entries of the same name
    // there.
    env["HOME"] = home;
    env["XDG_DATA_HOME"] = home + "/data";
    env["XDG_CACHE_HOME"] = home + "/cache";
    env["XDG_CONFIG_HOME"] = home + "/config";
    if (!launch.probe_library.empty()) {
        env["LD_PRELOAD"] = launch.probe_library;
        env["MIRASTEL_PROBE_FD"] = std::to_string(write_end);
        if (!launch.probe_script.empty()) {
            const auto script = m_home.path() / "probe.js";
            test::write_file(script, launch.probe_script);
            env["MIRASTEL_PROBE_SCRIPT"] = script.string();
        }
    }
    std::filesystem::create_directories(home + "/data");
    if (prepare) prepare(m_home.path());

    // Everything the child needs is prepared before fork: between fork and exec it only sets up
    // its descriptors.
    std::vector<std::string> assignments;
    // An inherited variable that env also sets is left out, since a name listed twice would leave
    // it to the program which value counts.
    for (char** entry = environ; *entry; ++entry) {
        const std::string assignment = *entry;
        if (!env.contains(assignment.substr(0, assignment.find('=')))) assignments.push_back(assignment);
    }
    for (const auto& [name, value] : env) assignments.push_back(name + "=" + value);
    // These pointers lead into the strings of assignments, which must not change or grow from here
    // until exec.
    std::vector<char*> envp;
    for (auto& assignment : assignments) envp.push_back(assignment.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    std::vector<std::string> argv = launch.argv;
    // The first "{HOME}" of an argument is replaced: in "--data={HOME}/x" it is found at 7, and
    // its 6 characters give way to the path.
    for (auto& arg : argv)
        if (const auto at = arg.find("{HOME}"); at != std::string::npos) arg.replace(at, 6, home);
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    // Taken before fork, so times measured from here include the cost of fork and exec.
    m_exec_ns = now_ns();
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // In a process group of its own, the program does not get a Ctrl-C typed at the
        // benchmark's terminal.
        setpgid(0, 0);
        fcntl(write_end, F_SETFD, 0);  // the probe's descriptor survives exec
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execvpe(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. A failed exec
        // shows up there only as a child that has ended.
        _exit(127);
    }
    // With the parent's copy closed, the pipe reports its end once the last process holding the
    // write end is gone.
    close(write_end);
}

Started::~Started() {
    // End the whole tree: the web engine's helper processes and the browser's own are children
    // of the started program.
    auto tree = tree_of(m_pid);
    // The list was taken before the first signal because children of an ended parent are
    // re-parented and could no longer be found from m_pid.
    for (const pid_t pid : tree) kill(pid, SIGTERM);
    // The program has 3 s to end by itself before SIGKILL; the last loop then stops waiting for
    // descendants 5 s after this point.
    const auto deadline = now_ns() + 3'000'000'000LL;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0 && now_ns() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const pid_t pid : tree) kill(pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    // Grandchildren re-parented elsewhere are gone once they no longer answer signal 0.
    while (std::any_of(tree.begin() + 1, tree.end(), [](pid_t pid) { return kill(pid, 0) == 0; }) &&
           now_ns() < deadline + 2'000'000'000LL)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(m_events);
}

// waitpid gives 0 while the child runs. The call that finds it ended also reaps it, and later
// calls fail, so the answer stays false.
bool Started::alive() {
    int status = 0;
    return waitpid(m_pid, &status, WNOHANG) == 0;
}

// Does at most one read of 4096 bytes. An unfinished line waits in m_pending: "load-st" followed
// by "arted 500\n" gives one event, stamped 500.
void Started::read_events(std::chrono::milliseconds wait) {
    pollfd fd{m_events, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    const ssize_t count = read(m_events, buffer, sizeof buffer);
    if (count <= 0) return;
    m_pending.append(buffer, static_cast<std::size_t>(count));
    for (auto end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
        const std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        // Splits at the last space because the text may hold spaces itself: "mark a b 1200"
        // becomes "mark a b" at 1200.
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        m_received.push_back({line.substr(0, space), std::stoll(line.substr(space + 1))});
    }
}

std::optional<ProbeEvent> Started::event(const std::string& prefix) const {
    for (const auto& received : m_received)
        if (received.text.starts_with(prefix)) return received;
    return std::nullopt;
}

namespace {
// Xlib's default handler ends the process on an error. A window may vanish between being listed
// and being read, and with this handler that call merely fails and the window is skipped.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}
}  // namespace

SignInPaintWatch::SignInPaintWatch() {
    m_display = XOpenDisplay(nullptr);
    if (!m_display) throw std::runtime_error("cannot open the X display (run under xvfb-run)");
    XSetErrorHandler(ignore_x_errors);
}

SignInPaintWatch::~SignInPaintWatch() {
    XCloseDisplay(static_cast<Display*>(m_display));
}

bool SignInPaintWatch::painted() {
    auto* display = static_cast<Display*>(m_display);
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return false;
    bool seen = false;
    for (unsigned int i = 0; i < count && !seen; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        // XGetImage needs a viewable window, and the size limit passes over small ones.
        if (attributes.map_state != IsViewable || attributes.width < 300 || attributes.height < 300) continue;
        // One column keeps the transfer small: 800 pixels for a 1280x800 window instead of
        // 1,024,000.
        XImage* column = XGetImage(display, children[i], attributes.width / 2, 0, 1,
                                   static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (!column) continue;
        for (int y = 0; y < attributes.height && !seen; ++y) {
            const unsigned long pixel = XGetPixel(column, 0, y);
            // Expects red, green and blue in the low 24 bits, so 0x4f46e5 splits into 79, 70 and
            // 229.
            const int red = static_cast<int>((pixel >> 16) & 0xff), green = static_cast<int>((pixel >> 8) & 0xff),
                      blue = static_cast<int>(pixel & 0xff);
            // The accent #4f46e5, allowing for rounding in a browser's colour handling.
            seen = std::abs(red - 0x4f) <= 3 && std::abs(green - 0x46) <= 3 && std::abs(blue - 0xe5) <= 3;
        }
        XDestroyImage(column);
    }
    if (children) XFree(children);
    return seen;
}

// An option given last has no value after it, so it goes to `other` like an unknown argument.
void parse_arguments(int argc, char** argv, RunOptions& options,
                     const std::function<int(const std::string& argument, const char* next)>& other,
                     const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--runs" && next) {
            options.runs = std::atoi(next);
            ++i;
        } else if (arg == "--settle-ms" && next) {
            options.settle_ms = std::atoi(next);
            ++i;
        } else if (const int used = other(arg, next); used > 0) {
            // The loop's own ++i takes the first argument, so only the extra ones are added here.
            i += used - 1;
        } else {
            std::cerr << usage << "\n";
            std::exit(2);
        }
    }
}

// The condition is tested before the clock, so success in the last step still counts even past the
// deadline. A blocking step can overrun the timeout by its own length.
bool poll_until(const std::function<bool()>& done, const std::function<void()>& step,
                std::chrono::milliseconds timeout) {
    const auto deadline = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    while (!done()) {
        if (now_ns() > deadline) return false;
        step();
    }
    return true;
}

Spread spread_of(std::vector<double> values) {
    Spread result;
    if (values.empty()) return result;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // For {1, 2, 3, 10} n is 4, so the elements at 1 and 2 give 2.5; for {1, 2, 3} the element at
    // 1 gives 2.
    result.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    result.min = values.front();
    result.max = values.back();
    result.count = n;
    return result;
}

// A median of 12.34 between 10 and 15.06 prints as "12.3 [10.0-15.1]" with one decimal; no samples
// print as "-".
std::string format(const Spread& spread, int decimals) {
    if (spread.count == 0) return "-";
    char text[96];
    std::snprintf(text, sizeof text, "%.*f [%.*f-%.*f]", decimals, spread.median, decimals, spread.min, decimals,
                  spread.max);
    return text;
}

SessionBus::SessionBus() {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_daemon = fork();
    if (m_daemon < 0) throw std::runtime_error("fork failed");
    if (m_daemon == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        // Its notes on activating the accessibility bus would come between the figures.
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
        _exit(127);
    }
    // Without this close, the read below would never see the end of the pipe if the daemon failed
    // to start, and would block for good.
    close(pipe_fds[1]);
    // Reading up to the newline also makes the constructor wait until the daemon has announced its
    // address.
    std::string address;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(pipe_fds[0]);
    if (address.empty()) {
        kill(m_daemon, SIGTERM);
        waitpid(m_daemon, nullptr, 0);
        throw std::runtime_error("dbus-daemon did not start (Debian package dbus-daemon)");
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

SessionBus::~SessionBus() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    kill(m_daemon, SIGTERM);
    waitpid(m_daemon, nullptr, 0);
}

}  // namespace mirastel::bench
