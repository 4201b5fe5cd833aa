#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <system_error>

#include "file_steps.hpp"
#include "support/raii.hpp"
#include "updater/probation.hpp"

namespace mirastel::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidFormat = "invalid updater binary format";
constexpr const char* kNotSameMount = "temp directory is not on the same mount point as the app";
constexpr const char* kNoBinary = "binary for the current target not found in the archive";
constexpr const char* kOtherMachine = "the updater binary is not a 64-bit x86-64 executable";
constexpr const char* kManagedBySystem =
    "the app is installed by the system's package manager and must be updated with it";
constexpr const char* kNewName = "new_app.AppImage";

enum class Format { elf, tar_gz };

std::optional<Format> package_format(std::span<const unsigned char> package) {
    if (package.size() > 52 && package[0] == 0x7F && package[1] == 'E' && package[2] == 'L' && package[3] == 'F')
        return Format::elf;
    if (package.size() > 2 && package[0] == 0x1F && package[1] == 0x8B && package[2] == 0x08) return Format::tar_gz;
    return std::nullopt;
}

// The program must run on this computer: a signed package for another processor, installed,
// would leave a program that never starts again. The ELF identification and header fields are
// read at their fixed offsets: class (4), data encoding (5), type (16) and machine (18).
bool runs_here(std::span<const unsigned char> head) {
    constexpr unsigned char kClass64 = 2, kLittleEndian = 1;
    constexpr unsigned kExecutable = 2, kSharedObject = 3, kX86_64 = 62;
    if (head.size() < 20 || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return false;
    if (head[4] != kClass64 || head[5] != kLittleEndian) return false;
    const unsigned type = head[16] | (head[17] << 8);
    const unsigned machine = head[18] | (head[19] << 8);
    // Position-independent programs are shared objects by type.
    return (type == kExecutable || type == kSharedObject) && machine == kX86_64;
}

Result<void> check_runs_here(const fs::path& program) {
    UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_os(errno);
    unsigned char head[20] = {};
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (!runs_here(std::span<const unsigned char>(head, got))) return fail(kOtherMachine);
    return {};
}

Result<UniqueFd> create_new_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail_os(errno);
    return fd;
}

// Gives the file its bits, flushes it to disk and closes it; only then may it be renamed.
Result<void> finish_file(UniqueFd& fd, mode_t bits) {
    if (::fchmod(fd.get(), bits) != 0) return fail_os(errno);
    if (::fsync(fd.get()) != 0) return fail_os(errno);
    if (fd.close() != 0) return fail_os(errno);
    return {};
}

using Notify = std::function<void(InstallStep)>;

Result<void> write_program(std::span<const unsigned char> package, const fs::path& target, mode_t bits,
                           const Notify& notify) {
    auto fd = create_new_file(target);
    if (!fd) return std::unexpected(fd.error());
    const std::size_t half = package.size() / 2;
    if (auto r = write_all(fd->get(), package.data(), half); !r) return r;
    notify(InstallStep::partly_written);
    if (auto r = write_all(fd->get(), package.data() + half, package.size() - half); !r) return r;
    return finish_file(*fd, bits);
}

bool is_program_entry(archive_entry* entry) {
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) return false;
    const char* name = archive_entry_pathname(entry);
    return name && fs::path(name).filename().extension() == ".AppImage";
}

Result<void> extract_entry(archive* reader, archive_entry* entry, const fs::path& target, const Notify& notify) {
    auto fd = create_new_file(target);
    if (!fd) return std::unexpected(fd.error());
    for (bool first = true;; first = false) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            const char* text = archive_error_string(reader);
            return fail(text ? text : "the archive entry could not be read");
        }
        // Sparse entries arrive with holes between blocks; the offsets place each block.
        if (::lseek(fd->get(), offset, SEEK_SET) < 0) return fail_os(errno);
        if (auto w = write_all(fd->get(), static_cast<const unsigned char*>(block), size); !w) return w;
        if (first) notify(InstallStep::partly_written);
    }
    // A sparse entry may end in a hole that no block covers.
    if (archive_entry_size_is_set(entry) && ::ftruncate(fd->get(), archive_entry_size(entry)) != 0)
        return fail_os(errno);
    if (archive_entry_mtime_is_set(entry)) {
        const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
        if (::futimens(fd->get(), times) != 0) return fail_os(errno);
    }
    // Permission bits only: a set-user-id or set-group-id bit recorded in the archive must not
    // reach the installed program.
    return finish_file(*fd, archive_entry_perm(entry) & 0777);
}

// Writes the first entry whose file name has the extension "AppImage" to `target`.
Result<void> extract_program(std::span<const unsigned char> package, const fs::path& target, const Notify& notify) {
    Handle<archive, archive_read_free> reader(archive_read_new());
    if (!reader) return fail_os(ENOMEM);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) return fail(kNoBinary);
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) break;
        if (r == ARCHIVE_RETRY || !is_program_entry(entry)) continue;
        return extract_entry(reader.get(), entry, target, notify);
    }
    return fail(kNoBinary);
}

std::optional<fs::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> temporary_locations(const fs::path& file_to_replace) {
    std::vector<fs::path> locations;
    const char* tmpdir = std::getenv("TMPDIR");
    locations.emplace_back(tmpdir ? tmpdir : "/tmp");
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && *cache == '/')
        locations.emplace_back(cache);
    else if (auto home = home_directory())
        locations.push_back(*home / ".cache");
    const fs::path parent = file_to_replace.parent_path();
    locations.push_back(parent.empty() ? fs::path(".") : parent);
    return locations;
}

Result<void> install_update(std::span<const unsigned char> package, const InstallRequest& request) {
    if (request.bundle_type == "deb" || request.bundle_type == "rpm") return fail(kManagedBySystem);
    const fs::path& file = request.file_to_replace;
    struct stat original {};
    if (::stat(file.c_str(), &original) != 0) return fail_os(errno);
    // Another window's update is at the path: keeping it as the previous program would lose the
    // version this window runs, which is the one proven last.
    if (request.started_from && !(FileIdentity{original.st_dev, original.st_ino} == *request.started_from))
        return fail(kUpdatedElsewhere);
    const auto format = package_format(package);
    if (!format) return fail(kInvalidFormat);
    if (*format == Format::elf && !runs_here(package)) return fail(kOtherMachine);

    const auto locations = temporary_locations(file);
    // Why the program's own directory refused a private directory, when it did: that is the
    // real reason (no write permission, read-only file system) if every other place is elsewhere.
    std::optional<int> own_directory_refusal;
    // Why the last location that could hold a private directory could not keep a backup there.
    std::optional<int> last_refusal;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        const fs::path& location = locations[i];
        auto made = make_private_directory(location);
        if (!made) {
            log_line("skipped temporary location " + location.string() + ": " + os_error_text(made.error()));
            if (i + 1 == locations.size() && (made.error() == EACCES || made.error() == EROFS))
                own_directory_refusal = made.error();
            continue;
        }
        PrivateDirectory dir(std::move(*made));
        const Notify notify = [&](InstallStep step) {
            if (request.on_step) request.on_step(step, dir.path());
        };
        struct stat dir_status {};
        if (::stat(dir.path().c_str(), &dir_status) != 0 || dir_status.st_dev != original.st_dev) {
            log_line("skipped temporary location " + location.string() + ": another file system");
            continue;
        }
        if (::chmod(dir.path().c_str(), 0700) != 0) return fail_os(errno);
        notify(InstallStep::directory_made);

        struct stat current {};
        if (::stat(file.c_str(), &current) != 0) return fail_os(errno);
        // Permission bits only: the new program takes no set-user-id or set-group-id bit over.
        const mode_t bits = current.st_mode & 0777;

        // The old program stays reachable through the backup until the new one is in place.
        const fs::path backup = dir.path() / kBackupName;
        if (::link(file.c_str(), backup.c_str()) != 0) {
            if (errno == EXDEV) {
                log_line("skipped temporary location " + location.string() + ": another mount");
                continue;
            }
            // File systems without hard links, or links refused for a file of another owner.
            // A copy that fails too (no space left here) leaves this location to the next one.
            std::error_code ec;
            if (!fs::copy_file(file, backup, ec)) {
                log_line("skipped temporary location " + location.string() +
                         ": no backup copy: " + os_error_text(ec.value()));
                last_refusal = ec.value();
                continue;
            }
        }
        notify(InstallStep::backup_kept);

        const fs::path fresh = dir.path() / kNewName;
        auto written = *format == Format::elf ? write_program(package, fresh, bits, notify)
                                              : extract_program(package, fresh, notify);
        if (!written) return written;
        if (*format == Format::tar_gz)
            if (auto checked = check_runs_here(fresh); !checked) return checked;
        notify(InstallStep::written);

        // The program being replaced stays until the new one has proven itself at its start, and
        // no other window may open a probation until then.
        std::optional<UpdateState> state;
        if (request.state_dir) {
            state.emplace(*request.state_dir);
            if (auto kept = state->begin(file, request.from_version, request.to_version, FileIdentity::of(fresh));
                !kept)
                return kept;
        }

        if (::rename(fresh.c_str(), file.c_str()) != 0) {
            const int error = errno;
            if (state) state->abandon();
            if (error == EXDEV) {
                log_line("skipped temporary location " + location.string() + ": another mount");
                continue;
            }
            return fail_os(error);
        }
        notify(InstallStep::replaced);
        sync_directory(file.parent_path());
        return {};
    }
    if (own_directory_refusal) return fail_os(*own_directory_refusal);
    if (last_refusal) return fail_os(*last_refusal);
    return fail(kNotSameMount);
}

}  // namespace mirastel::updater
