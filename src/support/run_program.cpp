#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>

#include "support/spawn.hpp"

namespace mirastel {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

std::string last_line_of(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto start = text.rfind('\n');
    return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

}  // namespace

std::string ProgramOutput::last_line() const {
    auto line = last_line_of(err);
    return line.empty() ? last_line_of(out) : line;
}

Result<ProgramOutput> run_program(const ProgramRun& run) {
    if (run.argv.empty()) return fail("no program to run");
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) return fail_os(errno);

    SpawnFileActions actions;
    if (actions.error() != 0) return fail_os(actions.error());
    posix_spawn_file_actions_adddup2(actions.get(), in.read, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.write, 1);
    posix_spawn_file_actions_adddup2(actions.get(), err.write, 2);
    if (!run.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(actions.get(), run.working_directory.c_str());
    SpawnAttributes attributes;
    if (attributes.error() != 0) return fail_os(attributes.error());
    posix_spawnattr_setflags(attributes.get(), reset_child_signals(attributes));

    auto argv_strings = run.argv;
    auto env_strings = started_program_environment(run.extra_environment);
    auto argv = null_terminated_pointers(argv_strings);
    auto envp = null_terminated_pointers(env_strings);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, argv_strings[0].c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return fail("cannot run " + run.argv[0] + ": " + os_error_text(rc));
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);

    // Our end of standard input must not stop us when the program exits without reading it.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);

    // Written without blocking: a full pipe must not stop us reading what the program writes.
    if (in.write >= 0) fcntl(in.write, F_SETFL, fcntl(in.write, F_GETFL) | O_NONBLOCK);
    ProgramOutput result;
    std::size_t written = 0;
    if (run.input.empty()) close_fd(in.write);
    std::array<char, 65536> buffer;
    while (in.write >= 0 || out.read >= 0 || err.read >= 0) {
        std::array<pollfd, 3> fds{{{in.write, POLLOUT, 0}, {out.read, POLLIN, 0}, {err.read, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in.write >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const auto n = write(in.write, run.input.data() + written, run.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A program that stops reading takes no more input.
            if (n < 0 && errno != EINTR && errno != EAGAIN) written = run.input.size();
            if (written >= run.input.size()) close_fd(in.write);
        }
        for (auto [index, fd, text] : {std::tuple{1, &out.read, &result.out}, std::tuple{2, &err.read, &result.err}}) {
            if (*fd < 0 || !(fds[index].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            const auto n = read(*fd, buffer.data(), buffer.size());
            if (n > 0)
                text->append(buffer.data(), static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(*fd);
        }
    }
    sigaction(SIGPIPE, &previous, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace mirastel
