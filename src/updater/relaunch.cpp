#include "updater/relaunch.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/raii.hpp"
#include "support/spawn.hpp"
#include "updater/probation.hpp"
#include "updater_scripts.hpp"

namespace mirastel::updater {

namespace {

// Starts the program again with the arguments it was given after its name, inheriting the
// environment it was started with, the working directory and the standard streams. Does not
// wait for it. With `channel`, the new program gets that descriptor as its supervisor's channel.
Result<pid_t> start_again(const StartEnvironment& environment, int channel = -1, bool own_group = false) {
    auto path = started_program(environment);
    if (!path) return std::unexpected(path.error());
    return start_program(*path, environment, channel, own_group);
}

}  // namespace

Result<pid_t> start_program(const std::filesystem::path& program, const StartEnvironment& environment, int channel,
                            bool own_group) {
    // The new program is named by the path it is started from; the rest is passed on as given.
    std::vector<std::string> arguments{program.string()};
    for (std::size_t i = 1; i < environment.arguments.size(); ++i) arguments.push_back(environment.arguments[i]);
    auto argv = null_terminated_pointers(arguments);
    // The channel is always descriptor 3 in the new program.
    constexpr int kChannel = 3;
    std::vector<std::string> extra;
    if (channel >= 0) extra.push_back(std::string(kProbationFdVariable) + "=" + std::to_string(kChannel));
    auto environment_strings = started_program_environment(extra);
    auto envp = null_terminated_pointers(environment_strings);

    SpawnFileActions actions;
    if (actions.error() != 0) return fail_os(actions.error());
    if (channel >= 0) posix_spawn_file_actions_adddup2(actions.get(), channel, kChannel);
    // Only the standard streams (and the channel) are handed on, not the descriptors the
    // toolkit has open.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), channel >= 0 ? kChannel + 1 : kChannel);
    SpawnAttributes attributes;
    if (attributes.error() != 0) return fail_os(attributes.error());
    short flags = reset_child_signals(attributes);
    if (own_group) {
        posix_spawnattr_setpgroup(attributes.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(attributes.get(), flags);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return fail_os(rc);
    return pid;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string ending_text(int status) {
    if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "it exited with status " + std::to_string(WEXITSTATUS(status));
}

// Ends the new program that did not prove itself in time, with everything it started: the
// AppImage runtime leads a process group of its own, with the program as its child (the runtime's
// janitor, in a session of its own, then unmounts the image). Asked first, then forced.
void end_program(pid_t pid) {
    ::kill(-pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    bool reaped = false;
    while (Clock::now() < deadline) {
        if (!reaped && ::waitpid(pid, nullptr, WNOHANG) == pid) reaped = true;
        if (reaped && ::kill(-pid, 0) != 0) return;  // the whole group is gone
        ::usleep(50 * 1000);
    }
    ::kill(-pid, SIGKILL);
    if (!reaped)
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

// Whether a connection to `address` (a path, or an abstract name starting with '@') is accepted.
bool socket_answers(const std::string& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || address.empty() || address.size() >= sizeof(sockaddr_un::sun_path)) return false;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, address.data(), address.size());
    if (address[0] == '@') where.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) == 0;
}

bool tcp_answers(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool answered = false;
    for (const addrinfo* a = found; a && !answered; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        answered = fd && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0;
    }
    ::freeaddrinfo(found);
    return answered;
}

// Whether the display the program was started on still takes connections. When it does not,
// the person's session has ended (logged out, display server gone): a program that ends then has
// not failed, and its start says nothing about the new version.
bool display_still_there() {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
        const std::string name = wayland;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (socket_answers(name.starts_with('/') ? name : std::string(runtime ? runtime : "") + "/" + name))
            return true;
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    const std::string text = display;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = text.substr(0, colon);
    const int number = std::atoi(text.c_str() + colon + 1);
    if (host.empty() || host == "unix") {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        return socket_answers("@" + socket) || socket_answers(socket);
    }
    return tcp_answers(host, 6000 + number);
}

void log_rollback(const ProbationRecord& record, const std::string& reason) {
    std::cerr << "mirastel: update: version " << record.to << " rolled back to " << record.from << ": " << reason
              << '\n';
}

// The old process, its window gone, watches the new version's first start (see probation.hpp).
[[noreturn]] void supervise_and_exit(const StartEnvironment& environment, UpdateState& state,
                                     const ProbationRecord& record) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::cerr << "relaunch: no channel to the new version: " << os_error_text(errno) << '\n';
        relaunch_and_exit(environment, std::nullopt);
    }
    UniqueFd ours(ends[0]);
    // Descriptor 3 is the new program's end; ours must not be duplicated over it.
    UniqueFd theirs(ends[1] == 3 ? ::fcntl(ends[1], F_DUPFD_CLOEXEC, 4) : ends[1]);
    if (ends[1] == 3) ::close(ends[1]);

    const auto times = probation_times();
    const auto started_at = Clock::now();
    auto started = start_again(environment, theirs.get(), true);
    theirs = UniqueFd();
    if (!started) {
        std::cerr << "relaunch: the program could not be started again: " << started.error().message << '\n';
        std::exit(0);
    }
    const pid_t pid = *started;

    std::optional<Clock::time_point> shown_at;
    bool closing = false;
    std::string received;
    bool channel_open = true;
    // Reads what the new version has said so far, without waiting.
    const auto read_messages = [&] {
        char buffer[64];
        ssize_t n;
        while (channel_open && (n = ::recv(ours.get(), buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
            if (n == 0) {
                channel_open = false;  // every holder of the other end has closed it
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            for (auto end = received.find('\n'); end != std::string::npos; end = received.find('\n')) {
                const std::string message = received.substr(0, end + 1);
                received.erase(0, end + 1);
                if (message == kShownMessage && !shown_at) shown_at = Clock::now();
                if (message == kClosingMessage) closing = true;
            }
        }
    };
    std::string reason;
    bool transient = false;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            read_messages();            // what it said just before it ended
            if (closing) std::exit(0);  // the person closed the window: a normal end
            if (!display_still_there()) {
                // The session ended under it: no verdict on the new version, which stays and
                // finishes its probation at its next start; nothing is started on a display that
                // is gone.
                std::cerr << "mirastel: update: version " << record.to
                          << " ended with its display during its first start; it stays installed\n";
                std::exit(0);
            }
            reason = ending_text(status) +
                     (shown_at ? " before it had run long enough" : " before it had shown its window and its page");
            break;
        }
        const auto now = Clock::now();
        if (shown_at && now >= *shown_at + times.settle) {
            state.finish();
            std::exit(0);
        }
        // The limit is for getting to the first view; once shown, only the settle time counts.
        // What the new version said just before the limit still counts.
        if (!shown_at && now >= started_at + times.limit) read_messages();
        if (!shown_at && now >= started_at + times.limit) {
            end_program(pid);
            reason = "it had not shown its window and its page within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(times.limit).count()) + " s";
            // A computer that is slow today may start it tomorrow.
            transient = true;
            break;
        }
        pollfd wait_for{ours.get(), POLLIN, 0};
        if (!channel_open)
            ::usleep(50 * 1000);
        else if (::poll(&wait_for, 1, 50) > 0)
            read_messages();
    }

    // The person moved, renamed or replaced the program during its first start: nothing is put
    // over a path they changed, and the state of the switch is of no use any more.
    const auto now_at_path = FileIdentity::of(record.program);
    if (!now_at_path || (record.installed && !(*now_at_path == *record.installed))) {
        state.discard();
        std::cerr << "mirastel: update: version " << record.to << " failed its first start (" << reason
                  << "), but the program was moved or replaced meanwhile, so nothing was restored\n";
        std::exit(0);
    }
    if (auto restored = state.roll_back(record, reason, transient); !restored) {
        std::cerr << "mirastel: update: version " << record.to << " failed its first start (" << reason
                  << ") and could not be rolled back: " << restored.error().message << '\n';
        std::exit(0);
    }
    log_rollback(record, reason);
    if (auto again = start_program(record.program, environment, -1); !again)
        std::cerr << "relaunch: the program could not be started again: " << again.error().message << '\n';
    std::exit(0);
}

}  // namespace

void relaunch_and_exit(const StartEnvironment& environment, const std::optional<std::filesystem::path>& state_dir) {
    // An update that this process installed is supervised through its first start.
    if (state_dir) {
        UpdateState state(*state_dir);
        const auto record = state.record();
        const auto path = started_program(environment);
        if (record && path && record->program == *path && state.held_here())
            supervise_and_exit(environment, state, *record);
    }
    if (auto started = start_again(environment); !started)
        std::cerr << "relaunch: the program could not be started again: " << started.error().message << '\n';
    std::exit(0);
}

bridge::OperationGroup process_group(ProcessContext context) {
    auto shared = std::make_shared<const ProcessContext>(std::move(context));
    bridge::OperationGroup group;
    group.name = "process";
    group.page_script = scripts::process_namespace;

    group.operations["restart"] = [shared](const bridge::Call& call) {
        // The request is finished before the loop is asked to end: the page gets no answer,
        // and nothing is left waiting on a view that goes away.
        call.end_unanswered();
        if (shared->end_loop && shared->end_loop(true, 0)) return;
        // The loop is gone: do what main would have done after it.
        if (shared->clean_up) shared->clean_up();
        relaunch_and_exit(shared->environment, shared->state_dir);
    };

    group.operations["exit"] = [shared](const bridge::Call& call) {
        int code = 0;
        const auto& args = call.args();
        if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
            const auto& value = args["code"];
            const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT_MAX
                              : value.is_number_integer()
                                  ? value.get<std::int64_t>() >= INT_MIN && value.get<std::int64_t>() <= INT_MAX
                                  : false;
            if (!fits) {
                call.reject("invalid exit code");
                return;
            }
            code = value.get<int>();
        }
        call.end_unanswered();
        if (shared->end_loop && shared->end_loop(false, code)) return;
        if (shared->clean_up) shared->clean_up();
        std::exit(code);
    };
    return group;
}

}  // namespace mirastel::updater
