// Writes the installation-kind code into a built executable: finds the one marker field that
// still carries the placeholder code and overwrites its code bytes in place. The file keeps its
// size, its mode and every other byte.
//
//   stamp_kind <executable> <CODE>     CODE: three upper-case letters, e.g. DEB, RPM, APP

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/installation_kind.hpp"

namespace {

using mirastel::desktop::kMarkerCodeLength;
using mirastel::desktop::kMarkerPrefix;
using mirastel::desktop::kPlaceholderCode;

int fail(const std::string& message) {
    std::cerr << "stamp_kind: " << message << "\n";
    return 1;
}

bool valid_code(const std::string& code) {
    if (code.size() != kMarkerCodeLength) return false;
    for (const char c : code) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

bool read_whole_file(const std::string& path, std::string& contents) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return n == 0;
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: stamp_kind <executable> <CODE>");
    const std::string path = argv[1];
    const std::string code = argv[2];
    if (!valid_code(code)) return fail("the code must be three upper-case letters, got \"" + code + "\"");

    std::string contents;
    if (!read_whole_file(path, contents)) return fail(path + ": cannot read: " + std::strerror(errno));

    // Assembled at run time, so that this tool's own file does not carry the text it looks for.
    const std::string placeholder = std::string(kMarkerPrefix) + std::string(kPlaceholderCode);
    std::vector<std::size_t> found;
    for (auto at = contents.find(placeholder); at != std::string::npos; at = contents.find(placeholder, at + 1)) {
        found.push_back(at);
    }
    if (found.empty())
        return fail(path + ": no unstamped installation-kind marker " + placeholder +
                    " found (already stamped, or not a Mirastel executable)");
    if (found.size() > 1)
        return fail(path + ": the unstamped installation-kind marker occurs " + std::to_string(found.size()) +
                    " times; expected exactly once");

    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(path + ": cannot open for writing: " + std::strerror(errno));
    const auto offset = static_cast<off_t>(found.front() + kMarkerPrefix.size());
    const ssize_t written = ::pwrite(fd, code.data(), code.size(), offset);
    const int write_errno = errno;
    if (::close(fd) != 0 && written >= 0) return fail(path + ": cannot write: " + std::strerror(errno));
    if (written < 0) return fail(path + ": cannot write: " + std::strerror(write_errno));
    if (static_cast<std::size_t>(written) != code.size()) return fail(path + ": short write");
    std::cout << path << ": installation kind code " << code << " written at offset " << offset << "\n";
    return 0;
}
