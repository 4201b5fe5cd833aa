/*
 * Carries out the file operations through POSIX calls and turns their failures into errors that
 * name the path; the queries answer with none, false or an empty list instead. New files, links
 * and renames refuse a target that exists, and swapping two names is a separate call. The class
 * holds no state, so one shared instance serves the process.
 */
#include "file_system.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace mirastel::release {
namespace {

namespace fs = std::filesystem;

// The error number comes as an argument, so callers read errno before the strings built here can
// change it.
std::unexpected<Error> fail_at(const fs::path& path, int errnum) {
    return fail(path.string() + ": " + os_error_text(errnum));
}

class PosixFileSystem final : public FileSystem {
public:
    Result<void> write_file(const fs::path& path, std::string_view contents) override {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return fail_at(path, errno);
        std::size_t done = 0;
        int error = 0;
        // write may take less than it was given: of 10000 bytes, a first call that takes 4096
        // leaves 5904 for the next turn. EINTR repeats the same range.
        while (done < contents.size()) {
            const auto n = write(fd, contents.data() + done, contents.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The umask cuts the mode given to open (0644 under main's 077 becomes 0600), so it is set
        // again here. The first error is the one reported, and the descriptor is closed either
        // way.
        if (error == 0 && fchmod(fd, 0644) != 0) error = errno;
        if (error == 0 && fsync(fd) != 0) error = errno;
        if (close(fd) != 0 && error == 0) error = errno;
        if (error != 0) return fail_at(path, error);
        return {};
    }

    Result<std::string> read_file(const fs::path& path) override {
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail_at(path, errno ? errno : ENOENT);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // An empty file sets the failure bit on buffer, not on in, so this test lets it through as
        // an empty string.
        if (in.bad()) return fail_at(path, EIO);
        return buffer.str();
    }

    Result<void> make_dir(const fs::path& path) override {
        if (mkdir(path.c_str(), 0755) != 0) return fail_at(path, errno);
        if (chmod(path.c_str(), 0755) != 0) return fail_at(path, errno);
        return {};
    }

    Result<void> link_or_copy(const fs::path& from, const fs::path& to) override {
        if (link(from.c_str(), to.c_str()) == 0) return {};
        // With these three a copy can still work, for instance across devices; any other error,
        // such as an existing target, is final. The copy goes through write_file, so it refuses an
        // existing name too.
        if (errno != EXDEV && errno != EPERM && errno != EMLINK) return fail_at(to, errno);
        auto contents = read_file(from);
        if (!contents) return std::unexpected(contents.error());
        return write_file(to, *contents);
    }

    Result<void> rename_new(const fs::path& from, const fs::path& to) override {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail_at(to, errno);
        return {};
    }

    Result<void> exchange(const fs::path& a, const fs::path& b) override {
        if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno == EINVAL || errno == ENOSYS)
                return fail(b.string() + ": the file system cannot swap two names at once (renameat2 " +
                            "RENAME_EXCHANGE), which replacing a published file needs");
            return fail_at(b, errno);
        }
        return {};
    }

    Result<void> remove_file(const fs::path& path) override {
        if (unlink(path.c_str()) != 0) return fail_at(path, errno);
        return {};
    }

    Result<void> remove_empty_dir(const fs::path& path) override {
        if (rmdir(path.c_str()) != 0) return fail_at(path, errno);
        return {};
    }

    Result<void> remove_tree(const fs::path& path) override {
        std::error_code error;
        // A path that does not exist is no error for remove_all.
        fs::remove_all(path, error);
        if (error) return fail(path.string() + ": " + error.message());
        return {};
    }

    Result<void> sync(const fs::path& path) override {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail_at(path, errno);
        const int rc = fsync(fd);
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close(fd);
        if (rc != 0) return fail_at(path, error);
        return {};
    }

    std::optional<std::uint64_t> identity(const fs::path& path) override {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) return std::nullopt;
        // Inode numbers are unique within one file system, so compare identities of names on the
        // same one.
        return static_cast<std::uint64_t>(status.st_ino);
    }

    bool is_dir(const fs::path& path) override {
        std::error_code error;
        // symlink_status does not follow links, so a link to a folder counts as no folder.
        return fs::is_directory(fs::symlink_status(path, error));
    }

    std::vector<std::string> list_dir(const fs::path& path) override {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(path, error)) names.push_back(entry.path().filename().string());
        return names;
    }
};

}  // namespace

FileSystem& real_file_system() {
    static PosixFileSystem instance;
    return instance;
}

}  // namespace mirastel::release
