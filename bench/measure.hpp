#pragma once
// Shared pieces of the side-by-side benchmarks: starting a program in a fresh home, reading the
// events the probe reports, seeing the sign-in view on the X server, the memory of a whole
// process tree, and medians with their spread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/temp_dir.hpp"

namespace mirastel::bench {

// CLOCK_MONOTONIC in nanoseconds, the clock the probe stamps its events with.
std::int64_t now_ns();
double ms_between(std::int64_t from_ns, std::int64_t to_ns);

// One event line of the probe: its text (without the stamp) and when it happened.
struct ProbeEvent {
    std::string text;
    std::int64_t at_ns = 0;
};

struct Launch {
    std::vector<std::string> argv;           // "{HOME}" in an argument stands for the private home
    std::map<std::string, std::string> env;  // added to the benchmark's own environment
    std::string probe_library;               // preloaded when not empty
    std::string probe_script;                // the measuring script, when not empty
};

// A program started in a private HOME (with its XDG directories inside). Its whole process tree
// is ended when the object goes.
class Started {
public:
    // `prepare`, when given, is called with the private home before the program starts, to put
    // files there.
    explicit Started(const Launch& launch, const std::function<void(const std::filesystem::path& home)>& prepare = {});
    ~Started();
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return m_pid; }
    std::int64_t exec_ns() const { return m_exec_ns; }
    const std::filesystem::path& home() const { return m_home.path(); }

    // Reads what the probe has written so far, waiting at most `wait`.
    void read_events(std::chrono::milliseconds wait);
    // The first event whose text starts with `prefix`, if it came.
    std::optional<ProbeEvent> event(const std::string& prefix) const;
    bool alive();

private:
    test::TempDir m_home{"mirastel-bench"};
    pid_t m_pid = -1;
    int m_events = -1;
    std::int64_t m_exec_ns = 0;
    std::string m_pending;
    std::vector<ProbeEvent> m_received;
};

// A private session bus for the programs the benchmark starts, as every desktop session has one.
// Without any, each look-up of the bus by the toolkit or the engine first tries to launch one
// through X11 (a fork of the whole process), tens of milliseconds a desktop never pays. The
// address goes into this process's DBUS_SESSION_BUS_ADDRESS, which every program started later
// inherits; the bus ends with the object.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

private:
    pid_t m_daemon = -1;
};

// Sum of the proportional set size of `root` and all its descendants, in KiB.
long pss_kib_of_tree(pid_t root);

// Watches the X server of DISPLAY for the first window that shows the sign-in view: the accent
// colour of its "Connect" button in the column through the middle of the window.
class SignInPaintWatch {
public:
    SignInPaintWatch();
    ~SignInPaintWatch();
    SignInPaintWatch(const SignInPaintWatch&) = delete;
    SignInPaintWatch& operator=(const SignInPaintWatch&) = delete;
    bool painted();

private:
    void* m_display = nullptr;
};

// Waits until `done` holds, calling `step` (which may block for a few milliseconds) in between;
// false when `timeout` passed first.
bool poll_until(const std::function<bool()>& done, const std::function<void()>& step,
                std::chrono::milliseconds timeout);

// What every side-by-side benchmark is told on its command line.
struct RunOptions {
    int runs = 0;          // interleaved runs per program
    int settle_ms = 1500;  // how long the view is left to settle before its memory is read
};

// Reads the command line: --runs N and --settle-ms MS into `options`, any other argument through
// `other`, which is given the argument and the one after it (nullptr at the end) and returns how
// many of the two it used, 0 for one it does not know. An argument nobody knows prints `usage`
// and ends the program with status 2.
void parse_arguments(int argc, char** argv, RunOptions& options,
                     const std::function<int(const std::string& argument, const char* next)>& other, const char* usage);

struct Spread {
    double median = 0, min = 0, max = 0;
    std::size_t count = 0;
};
Spread spread_of(std::vector<double> values);
// "median [min-max]" with `decimals` decimals.
std::string format(const Spread& spread, int decimals = 1);

}  // namespace mirastel::bench
