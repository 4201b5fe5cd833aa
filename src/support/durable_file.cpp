/*
 * Changes small files through direct POSIX calls and returns each failure as an Error built from
 * errno. Replacing and removing both finish with the folder sync, so an error from either can mean
 * the change is visible but not confirmed on disk.
 */
#include "support/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/raii.hpp"

namespace mirastel {
namespace {

Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        // A write may take only part: if 4 of 10 bytes went out, the next pass sends the other 6.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<void> sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail_os(errno);
    if (::fsync(fd.get()) != 0) return fail_os(errno);
    return {};
}

Result<void> replace_file_durably(const std::filesystem::path& dir, const std::string& name, std::string_view text) {
    std::string temporary = (dir / ("." + name + ".XXXXXX")).string();
    // mkstemp makes the file with mode 0600, whatever the umask.
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return fail_os(errno);
    auto written = write_all(fd.get(), text);
    // The contents must be synced before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (written && ::fsync(fd.get()) != 0) written = fail_os(errno);
    if (written && fd.close() != 0) written = fail_os(errno);
    if (written && ::rename(temporary.c_str(), (dir / name).c_str()) != 0) written = fail_os(errno);
    // The error text was built before this unlink, which may change errno.
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    return sync_directory(dir);
}

Result<void> remove_file_durably(const std::filesystem::path& dir, const std::string& name) {
    if (::unlink((dir / name).c_str()) != 0) {
        if (errno == ENOENT) return {};
        return fail_os(errno);
    }
    return sync_directory(dir);
}

Result<void> prepare_private_directory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return fail_os(errno);
}

}  // namespace mirastel
