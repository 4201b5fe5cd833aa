#include "updater/probation.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "file_steps.hpp"
#include "support/json.hpp"
#include "support/raii.hpp"
#include "updater/install.hpp"

namespace mirastel::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPreviousName = "previous";
constexpr const char* kRecordName = "probation.json";
constexpr const char* kRolledBackName = "rolled-back";

Result<void> sync_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_os(errno);
    if (::fsync(fd.get()) != 0) return fail_os(errno);
    return {};
}

// Writes `text` to `path` through a finished temporary file and one rename.
Result<void> write_small_file(const fs::path& path, const std::string& text) {
    const fs::path part = path.string() + ".part";
    {
        UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) return fail_os(errno);
        if (auto written = write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
            !written)
            return written;
        if (::fsync(fd.get()) != 0 || fd.close() != 0) return fail_os(errno);
    }
    if (::rename(part.c_str(), path.c_str()) != 0) return fail_os(errno);
    sync_directory(path.parent_path());
    return {};
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) log_line("could not remove " + path.string() + ": " + os_error_text(ec.value()));
}

std::chrono::milliseconds seconds_from_environment(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return fallback;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Copies `from` to a new file `to` with `bits`, flushed to disk.
Result<void> copy_program(const fs::path& from, const fs::path& to, mode_t bits) {
    std::error_code ec;
    fs::remove(to, ec);
    if (!fs::copy_file(from, to, ec)) return fail_os(ec.value());
    if (::chmod(to.c_str(), bits) != 0) return fail_os(errno);
    return sync_file(to);
}

// Puts `previous` at `program` in one rename. Where the two are on different file systems, a
// copy is first made in a private directory on the program's file system, as an installation
// makes its new file.
Result<void> put_back(const fs::path& previous, const fs::path& program) {
    if (::rename(previous.c_str(), program.c_str()) == 0) return {};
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
        if (::stat(dir.path().c_str(), &dir_status) != 0 || dir_status.st_dev != target_dir.st_dev) continue;
        const fs::path staged = dir.path() / kBackupName;
        auto copied = copy_program(previous, staged, kept.st_mode & 0777);
        if (copied && ::rename(staged.c_str(), program.c_str()) != 0) copied = fail_os(errno);
        if (copied) {
            remove_quietly(previous);
            return {};
        }
        last = copied.error();
    }
    if (last) return std::unexpected(*last);
    return fail("temp directory is not on the same mount point as the app");
}

}  // namespace

fs::path update_state_directory(const fs::path& data_dir) {
    return data_dir / "update";
}

Result<void> keep_previous_program(const fs::path& state_dir, const fs::path& program, const std::string& from,
                                   const std::string& to) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) return fail_os(ec.value());
    ::chmod(state_dir.c_str(), 0700);
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) return fail_os(errno);

    // A hard link keeps the very file with its bits at no cost; elsewhere a copy with the bits.
    const fs::path previous = state_dir / kPreviousName;
    const fs::path part = state_dir / (std::string(kPreviousName) + ".part");
    fs::remove(part, ec);
    if (::link(program.c_str(), part.c_str()) != 0) {
        if (auto copied = copy_program(program, part, status.st_mode & 0777); !copied) {
            fs::remove(part, ec);
            return copied;
        }
    }
    if (::rename(part.c_str(), previous.c_str()) != 0) return fail_os(errno);
    const Json record = {{"program", program.string()}, {"from", from}, {"to", to}};
    return write_small_file(state_dir / kRecordName, record.dump() + "\n");
}

std::optional<ProbationRecord> read_probation(const fs::path& state_dir) {
    const auto text = read_small_file(state_dir / kRecordName);
    if (!text) return std::nullopt;
    const auto json = Json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    ProbationRecord record;
    for (auto [name, field] : {std::pair{"from", &record.from}, std::pair{"to", &record.to}}) {
        const auto it = json.find(name);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    const auto program = json.find("program");
    if (program == json.end() || !program->is_string()) return std::nullopt;
    record.program = program->get<std::string>();
    if (!fs::exists(state_dir / kPreviousName)) return std::nullopt;
    return record;
}

void discard_previous_program(const fs::path& state_dir) {
    std::error_code ec;
    if (fs::exists(state_dir / kRecordName, ec)) remove_quietly(state_dir / kRecordName);
    if (fs::exists(state_dir / kPreviousName, ec)) remove_quietly(state_dir / kPreviousName);
    sync_directory(state_dir);
}

void finish_probation(const fs::path& state_dir) {
    discard_previous_program(state_dir);
    std::error_code ec;
    if (fs::exists(state_dir / kRolledBackName, ec)) remove_quietly(state_dir / kRolledBackName);
    sync_directory(state_dir);
}

Result<void> roll_back(const fs::path& state_dir, const ProbationRecord& record) {
    // Remembered first: whatever happens next, the version that failed is not offered again.
    if (auto remembered = write_small_file(state_dir / kRolledBackName, record.to + "\n"); !remembered)
        log_line("could not remember the rolled-back version: " + remembered.error().message);
    if (auto restored = put_back(state_dir / kPreviousName, record.program); !restored) return restored;
    sync_directory(record.program.parent_path().empty() ? fs::path(".") : record.program.parent_path());
    remove_quietly(state_dir / kRecordName);
    sync_directory(state_dir);
    return {};
}

std::optional<std::string> rolled_back_version(const fs::path& state_dir) {
    auto text = read_small_file(state_dir / kRolledBackName);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

ProbationTimes probation_times() {
    ProbationTimes times;
    times.limit = seconds_from_environment("MIRASTEL_UPDATE_PROBATION_SECONDS", times.limit);
    times.settle = seconds_from_environment("MIRASTEL_UPDATE_SETTLE_SECONDS", times.settle);
    return times;
}

bool tell_supervisor(int fd, std::string_view message) {
    if (fd < 0) return false;
    while (true) {
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(message.size());
    }
}

int take_probation_channel() {
    const char* text = std::getenv(kProbationFdVariable);
    if (!text) return -1;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    const bool well_formed = *end == '\0' && end != text && fd >= 3 && fd <= 1 << 20;
    ::unsetenv(kProbationFdVariable);
    if (!well_formed) return -1;
    struct stat status {};
    if (::fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) return -1;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

}  // namespace mirastel::updater
