/*
 * Keeps the on-disk state of an update while the new version is on trial, together with the lock
 * that marks which process opened the trial. UpdateState::begin takes the lock, keeps the current
 * program and writes the record; finish, discard or a successful roll_back removes the record and
 * releases the lock. The lock table belongs to the process rather than to an object, so another
 * UpdateState for the same directory sees the same lock. The memory of a rolled-back version is a
 * separate file that outlives the trial and decides which version stays blocked. The last
 * functions serve the new program, which reports to its supervisor over an inherited socket.
 */
#include "updater/probation.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "file_steps.hpp"
#include "support/json.hpp"
#include "support/raii.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace mirastel::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPreviousName = "previous";
constexpr const char* kRecordName = "probation.json";
constexpr const char* kRolledBackName = "rolled-back";
constexpr const char* kLockName = "lock";
// Applies only to rollbacks marked transient; the others have no expiry in blocked_version.
constexpr std::int64_t kTransientBlockSeconds = 24 * 60 * 60;

constexpr const char* kProbationOpen =
    "Mirastel is already being updated from another window. Close this window and start Mirastel again.";

// The locks this process holds, by state directory: held from an installation until its
// probation ends, or until the process ends (the kernel releases a lock with its last descriptor).
std::mutex g_locks_mutex;
// The key is the directory's string as given, not normalised. The descriptors are plain ints owned
// by this map, so an entry must be closed before it is erased.
std::map<std::string, int> g_locks;

// Does nothing when this process holds no lock for the directory. The lock file itself stays on
// disk: deleting it would let two processes lock two different files under one name.
void release_lock(const fs::path& dir) {
    std::lock_guard guard(g_locks_mutex);
    const auto held = g_locks.find(dir.string());
    if (held == g_locks.end()) return;
    ::close(held->second);  // closing the only descriptor releases the lock
    g_locks.erase(held);
}

std::string base64_of(const std::string& bytes) {
    // The encoded length counts the terminating NUL: 4 bytes give 8 characters plus 1, so 9 here
    // and 8 after the resize.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::string megabytes_needed(std::uintmax_t bytes) {
    // Rounds up, so 1 byte is reported as 1 MB and 1048577 bytes as 2.
    return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024));
}

// Writes `text` to `path` through a finished temporary file and one rename.
Result<void> write_small_file(const fs::path& path, const std::string& text) {
    // The temporary file sits beside its target, so the rename stays within one file system and
    // readers see either the old text or the whole new one.
    const fs::path part = path.string() + ".part";
    {
        UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) return fail_os(errno);
        if (auto written = write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
            !written)
            return written;
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file. A write error may also surface only at close.
        if (::fsync(fd.get()) != 0 || fd.close() != 0) return fail_os(errno);
    }
    if (::rename(part.c_str(), path.c_str()) != 0) return fail_os(errno);
    sync_directory(path.parent_path());
    return {};
}

// An empty file gives an empty string, while nullopt means that the file could not be opened.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    // Removing a file that does not exist is not an error here, so only real failures are logged.
    fs::remove(path, ec);
    if (ec) log_line("could not remove " + path.string() + ": " + os_error_text(ec.value()));
}

std::chrono::milliseconds seconds_from_environment(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // The whole text must be a number from 0 to 86400, which also keeps the conversion below in
    // range. "2.5" gives 2500 ms, while "5s", "nan" and "-1" give the fallback.
    if (*end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return fallback;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Copies `from` to a new file `to` with `bits`, flushed to disk. A full disk is said in words.
Result<void> copy_program(const fs::path& from, const fs::path& to, mode_t bits) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail_os(errno);
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) return fail_os(errno);
    ::unlink(to.c_str());
    // The old name is unlinked rather than truncated because it may be a hard link to a program,
    // whose contents truncation would destroy. The new file stays private until its contents are
    // complete.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return fail_os(errno);
    // Handles every failure once the new file exists: the partial file is removed, and only a full
    // disk or an exceeded quota gets its own wording. The error is passed by value because unlink
    // may change errno.
    const auto disk_full = [&](int error) {
        ::unlink(to.c_str());
        if (error == ENOSPC || error == EDQUOT)
            return fail("Not enough disk space to keep the current version (" +
                        megabytes_needed(static_cast<std::uintmax_t>(status.st_size)) + " MB needed).");
        return fail_os(error);
    };
    std::string buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return disk_full(errno);
        if (n == 0) break;
        if (auto written = write_all(out.get(), reinterpret_cast<const unsigned char*>(buffer.data()),
                                     static_cast<std::size_t>(n));
            !written)
            return disk_full(errno);
    }
    // The bits are set before the flush so that they reach the disk with the contents. The chain
    // stops at the first failure, leaving that step's errno for the message.
    if (::fchmod(out.get(), bits) != 0 || ::fsync(out.get()) != 0 || out.close() != 0) return disk_full(errno);
    return {};
}

// Puts `previous` at `program` in one rename. Where the two are on different file systems, a
// copy is first made in a private directory on the program's file system, as an installation
// makes its new file.
Result<void> put_back(const fs::path& previous, const fs::path& program) {
    if (::rename(previous.c_str(), program.c_str()) == 0) return {};
    // Only a rename across file systems can be helped by copying; any other error is final.
    if (errno != EXDEV) return fail_os(errno);
    struct stat kept {};
    if (::stat(previous.c_str(), &kept) != 0) return fail_os(errno);
    struct stat target_dir {};
    const fs::path parent = program.parent_path().empty() ? fs::path(".") : program.parent_path();
    if (::stat(parent.c_str(), &target_dir) != 0) return fail_os(errno);
    std::optional<Error> last;
    for (const auto& location : temporary_locations(program)) {
        auto made = make_private_directory(location);
        if (!made) continue;
        const PrivateDirectory dir(std::move(*made));
        struct stat dir_status {};
        // The staging directory must be on the same device as the program's directory, or the last
        // rename would fail with EXDEV again.
        if (::stat(dir.path().c_str(), &dir_status) != 0 || dir_status.st_dev != target_dir.st_dev) continue;
        const fs::path staged = dir.path() / kBackupName;
        // The mask keeps the ordinary permission bits and drops set-user-ID, set-group-ID and
        // sticky.
        auto copied = copy_program(previous, staged, kept.st_mode & 0777);
        if (copied && ::rename(staged.c_str(), program.c_str()) != 0) copied = fail_os(errno);
        if (copied) {
            // The direct rename above consumes the kept copy, but this path only read it, so it
            // has to be removed separately.
            remove_quietly(previous);
            return {};
        }
        last = copied.error();
    }
    // The last copy or rename error is more telling than the general text, which is left for when
    // no location was usable.
    if (last) return std::unexpected(*last);
    return fail("temp directory is not on the same mount point as the app");
}

// Takes the state's lock for this process without waiting; false when another process holds it.
Result<bool> take_lock(const fs::path& dir) {
    std::lock_guard guard(g_locks_mutex);
    if (g_locks.contains(dir.string())) return false;  // this process has a probation open already
    const fs::path path = dir / kLockName;
    // Close-on-exec matters for the lock: a started program that inherited this descriptor would
    // keep the lock alive after this process let go of it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail_os(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        return fail_os(error);
    }
    g_locks.emplace(dir.string(), fd);
    return true;
}

Json identity_json(const FileIdentity& identity) {
    return {{"device", static_cast<std::uint64_t>(identity.device)},
            {"inode", static_cast<std::uint64_t>(identity.inode)}};
}

std::optional<FileIdentity> identity_from(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto device = json.find("device");
    const auto inode = json.find("inode");
    // Missing, negative or non-integer numbers give no identity at all rather than half of one.
    if (device == json.end() || inode == json.end() || !device->is_number_unsigned() || !inode->is_number_unsigned())
        return std::nullopt;
    return FileIdentity{static_cast<dev_t>(device->get<std::uint64_t>()),
                        static_cast<ino_t>(inode->get<std::uint64_t>())};
}

std::optional<std::string> string_member(const Json& json, const char* name) {
    const auto it = json.find(name);
    // A member of the wrong type counts as absent, so a damaged file cannot cause a conversion
    // error here.
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const fs::path& path) {
    // stat follows symbolic links, so the identity is that of the file a link points to.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

fs::path update_state_directory(const fs::path& data_dir) {
    return data_dir / "update";
}

// Opens a trial before the new version is put in place. The kept program comes first and the
// record last, because the record is what makes the trial count: a stop in between leaves a copy
// that record() ignores. On success the lock stays held; a failure after it was taken gives it
// back.
Result<void> UpdateState::begin(const fs::path& program, const std::string& from, const std::string& to,
                                const std::optional<FileIdentity>& installed) {
    std::error_code ec;
    fs::create_directories(m_dir, ec);
    if (ec) return fail_os(ec.value());
    ::chmod(m_dir.c_str(), 0700);
    auto locked = take_lock(m_dir);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return fail(kProbationOpen);
    // A record whose supervisor is gone: the program at the path settles it at its first view,
    // and until then the previous copy is the version proven last.
    if (record()) {
        release_lock(m_dir);
        return fail(kProbationOpen);
    }
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) {
        // Saved first, since releasing the lock closes a descriptor and may change errno.
        const int error = errno;
        release_lock(m_dir);
        return fail_os(error);
    }

    // A hard link keeps the very file with its bits at no cost; elsewhere a copy with the bits.
    const fs::path previous = m_dir / kPreviousName;
    const fs::path part = m_dir / (std::string(kPreviousName) + ".part");
    // link refuses an existing name, so a leftover from an interrupted attempt would force the
    // slower copy.
    fs::remove(part, ec);
    Result<void> kept;
    // A link shares its contents with the program, so the new version must replace the path by a
    // rename; writing into the file in place would change the kept version too.
    if (::link(program.c_str(), part.c_str()) != 0) kept = copy_program(program, part, status.st_mode & 0777);
    if (kept && ::rename(part.c_str(), previous.c_str()) != 0) kept = fail_os(errno);
    if (kept) {
        // The path is kept as bytes: a folder name need not be UTF-8.
        Json record = {{"program_bytes", base64_of(program.string())}, {"from", from}, {"to", to}};
        if (installed) record["installed"] = identity_json(*installed);
        kept = write_small_file(m_dir / kRecordName, record.dump() + "\n");
    }
    if (!kept) {
        fs::remove(part, ec);
        abandon();
    }
    return kept;
}

// The record goes before the copy, so an interruption never leaves a record pointing at a missing
// copy. The rolled-back memory is left alone, and the lock is released last, once the removals are
// done.
void UpdateState::abandon() {
    std::error_code ec;
    if (fs::exists(m_dir / kRecordName, ec)) remove_quietly(m_dir / kRecordName);
    if (fs::exists(m_dir / kPreviousName, ec)) remove_quietly(m_dir / kPreviousName);
    sync_directory(m_dir);
    release_lock(m_dir);
}

// Gives a record only when a rollback could use it: the versions and the program's path must be
// readable and the kept copy must exist. Anything less counts as no trial, so begin can overwrite
// a damaged record instead of being blocked by it.
std::optional<ProbationRecord> UpdateState::record() const {
    const auto text = read_small_file(m_dir / kRecordName);
    if (!text) return std::nullopt;
    const auto json = parse_json(*text);
    if (!json.is_object()) return std::nullopt;
    ProbationRecord record;
    const auto from = string_member(json, "from");
    const auto to = string_member(json, "to");
    if (!from || !to) return std::nullopt;
    record.from = *from;
    record.to = *to;
    if (const auto bytes = string_member(json, "program_bytes")) {
        auto decoded = decode_base64(*bytes);
        if (!decoded) return std::nullopt;
        record.program = std::string(decoded->begin(), decoded->end());
    } else if (const auto program = string_member(json, "program")) {
        record.program = *program;  // written by an earlier version
    } else {
        return std::nullopt;
    }
    // An unreadable identity leaves the field empty, and the supervisor then skips its check for a
    // replaced program.
    if (const auto installed = json.find("installed"); installed != json.end())
        record.installed = identity_from(*installed);
    std::error_code ec;
    if (!fs::exists(m_dir / kPreviousName, ec)) return std::nullopt;
    return record;
}

// True only in the process whose begin opened the trial; relaunch_and_exit relies on this to
// supervise its own installation and not a record left by another process.
bool UpdateState::held_here() const {
    std::lock_guard guard(g_locks_mutex);
    return g_locks.contains(m_dir.string());
}

// The new version has proven itself, so an earlier rollback is forgotten along with the trial and
// no longer blocks a version.
void UpdateState::finish() {
    discard();
    std::error_code ec;
    if (fs::exists(m_dir / kRolledBackName, ec)) remove_quietly(m_dir / kRolledBackName);
    sync_directory(m_dir);
}

// Ends the trial without a verdict: a remembered rollback stays in force, unlike in finish.
void UpdateState::discard() {
    abandon();
}

// If the restore fails, the record and the lock stay, so the trial is not taken as settled. A
// failure to write the memory is only logged, because bringing back the working version matters
// more.
Result<void> UpdateState::roll_back(const ProbationRecord& record, const std::string& reason, bool transient) {
    // Remembered first: whatever happens next, the version that failed is not offered again.
    const Json memory = {{"version", record.to},
                         {"restored", record.from},
                         {"reason", reason},
                         {"transient", transient},
                         {"at", static_cast<std::int64_t>(std::time(nullptr))}};
    if (auto remembered = write_small_file(m_dir / kRolledBackName, memory.dump() + "\n"); !remembered)
        log_line("could not remember the rolled-back version: " + remembered.error().message);
    if (auto restored = put_back(m_dir / kPreviousName, record.program); !restored) return restored;
    // The restored name must be on disk before the record goes; otherwise a power loss could bring
    // back the failed version with no trace of its trial.
    sync_directory(record.program.parent_path().empty() ? fs::path(".") : record.program.parent_path());
    remove_quietly(m_dir / kRecordName);
    sync_directory(m_dir);
    release_lock(m_dir);
    return {};
}

std::optional<RollBack> UpdateState::last_rollback() const {
    auto text = read_small_file(m_dir / kRolledBackName);
    if (!text) return std::nullopt;
    RollBack rollback;
    const auto json = parse_json(*text);
    // The older form is not a JSON object, so it falls through to the plain-text reading below. In
    // the newer form only the version is required; the other members fall back to defaults.
    if (json.is_object()) {
        const auto version = string_member(json, "version");
        if (!version || version->empty()) return std::nullopt;
        rollback.version = *version;
        rollback.restored = string_member(json, "restored").value_or("");
        rollback.reason = string_member(json, "reason").value_or("");
        if (const auto it = json.find("transient"); it != json.end() && it->is_boolean())
            rollback.transient = it->get<bool>();
        if (const auto it = json.find("at"); it != json.end() && it->is_number_integer())
            rollback.at = it->get<std::int64_t>();
        if (const auto it = json.find("told"); it != json.end() && it->is_boolean()) rollback.told = it->get<bool>();
        return rollback;
    }
    // An earlier version wrote the version alone, on one line.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    rollback.version = *text;
    rollback.told = true;  // from before the notice existed
    return rollback;
}

std::optional<std::string> UpdateState::blocked_version() const {
    const auto rollback = last_rollback();
    if (!rollback) return std::nullopt;
    // With a transient rollback at 1000000, the version is still blocked at 1086399 and offered
    // again from 1086400. If the clock was set back, the difference is negative and the block
    // holds.
    if (rollback->transient && std::time(nullptr) - rollback->at >= kTransientBlockSeconds) return std::nullopt;
    return rollback->version;
}

// Returns true when the caller should show the notice, and marks it as told beforehand. If the
// mark cannot be written the notice is still due, so it may appear a second time.
bool UpdateState::tell_rollback() {
    const auto rollback = last_rollback();
    if (!rollback || rollback->told) return false;
    const Json memory = {{"version", rollback->version}, {"restored", rollback->restored},
                         {"reason", rollback->reason},   {"transient", rollback->transient},
                         {"at", rollback->at},           {"told", true}};
    if (auto written = write_small_file(m_dir / kRolledBackName, memory.dump() + "\n"); !written)
        log_line("could not note the rollback as told: " + written.error().message);
    return true;
}

void UpdateState::forget_rollback(const std::string& version) {
    const auto rollback = last_rollback();
    // A memory of a different version is kept, so that one stays blocked.
    if (!rollback || rollback->version != version) return;
    remove_quietly(m_dir / kRolledBackName);
    sync_directory(m_dir);
}

std::optional<std::string> rolled_back_version(const fs::path& state_dir) {
    return UpdateState(state_dir).blocked_version();
}

ProbationTimes probation_times() {
    ProbationTimes times;
    times.limit = seconds_from_environment("MIRASTEL_UPDATE_PROBATION_SECONDS", times.limit);
    // Zero is accepted: the supervisor then approves the new version as soon as it sees that it
    // was shown.
    times.settle = seconds_from_environment("MIRASTEL_UPDATE_SETTLE_SECONDS", times.settle);
    return times;
}

// A negative descriptor means there is no supervisor to tell. MSG_NOSIGNAL turns a vanished
// supervisor into a false result instead of a fatal SIGPIPE. The supervisor splits its input at
// newlines, so the message must bring its own.
bool tell_supervisor(int fd, std::string_view message) {
    if (fd < 0) return false;
    while (true) {
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(message.size());
    }
}

// Works once per process: the variable is removed after reading, so later calls and programs
// started afterwards do not find it.
int take_probation_channel() {
    const char* text = std::getenv(kProbationFdVariable);
    if (!text) return -1;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    // Descriptors 0 to 2 are the standard streams, so "3" is the lowest accepted; "", "3x" and "2"
    // are refused. The upper bound of 1048576 lets the value fit an int.
    const bool well_formed = *end == '\0' && end != text && fd >= 3 && fd <= 1 << 20;
    ::unsetenv(kProbationFdVariable);
    if (!well_formed) return -1;
    struct stat status {};
    // A number alone proves nothing, as the descriptor may be closed or be something else, so it
    // must be an open socket. Close-on-exec then keeps child programs from holding this end open,
    // which would hide its closing from the supervisor.
    if (::fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

}  // namespace mirastel::updater
