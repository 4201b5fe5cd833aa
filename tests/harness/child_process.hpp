#pragma once
// Runs the built program (or any executable) as a child process, for tests at process level.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirastel::test {

class ChildProcess {
public:
    // Starts `argv` with the current environment changed by `env` (an empty value unsets the
    // variable). Standard error is captured; standard output goes to /dev/null.
    ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Waits for the end; the raw wait status, or none on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // What the child wrote to standard error so far.
    std::string stderr_text();

private:
    pid_t m_pid = -1;
    int m_stderr = -1;
    std::string m_captured;
    std::optional<int> m_status;
};

// The parent of every running process, read from /proc/<pid>/stat.
std::map<pid_t, pid_t> process_parents();

}  // namespace mirastel::test
