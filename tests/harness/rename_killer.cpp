#include "harness/rename_killer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace mirastel::test {
namespace {

std::string read_string(pid_t pid, unsigned long long address) {
    std::string text;
    while (text.size() < 4096) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
        if (errno != 0) break;
        const auto* bytes = reinterpret_cast<const char*>(&word);
        for (std::size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0') return text;
            text += bytes[i];
        }
    }
    return text;
}

}  // namespace

TracedRun run_killing_before_rename(const std::vector<std::string>& argv,
                                    const std::function<bool(std::size_t, const std::string&)>& kill_before) {
    const int output = memfd_create("traced-output", MFD_CLOEXEC);
    if (output < 0) throw std::runtime_error("memfd_create failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        raise(SIGSTOP);
        std::vector<std::string> strings = argv;
        std::vector<char*> args;
        for (auto& a : strings) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    TracedRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
    int deliver = 0;
    while (true) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
        deliver = 0;
        if (waitpid(pid, &status, 0) < 0) break;
        if (WIFEXITED(status)) {
            run.exit_status = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
            if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
            const auto number = info.entry.nr;
            unsigned long long target = 0;
            if (number == SYS_rename)
                target = info.entry.args[1];
            else if (number == SYS_renameat || number == SYS_renameat2)
                target = info.entry.args[3];
            else
                continue;
            run.renames.push_back(read_string(pid, target));
            if (kill_before(run.renames.size(), run.renames.back())) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                run.killed = true;
                break;
            }
        } else if (signal == SIGTRAP) {
            // The stop after execve (an event, not a signal to deliver).
        } else {
            deliver = signal;
        }
    }
    std::string text;
    char buffer[4096];
    lseek(output, 0, SEEK_SET);
    ssize_t n = 0;
    while ((n = read(output, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(output);
    run.output = std::move(text);
    return run;
}

}  // namespace mirastel::test
