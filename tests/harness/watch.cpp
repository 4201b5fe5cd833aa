#include "harness/watch.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace mirastel::test {

namespace fs = std::filesystem;

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool mounted_below(const fs::path& dir) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);)
        if (line.find(" " + dir.string() + "/") != std::string::npos) return true;
    return false;
}

pid_t process_running_from(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().starts_with(dir.string() + "/")) return std::stoi(name);
    }
    return 0;
}

}  // namespace mirastel::test
