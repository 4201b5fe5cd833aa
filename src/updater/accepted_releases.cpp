#include "updater/accepted_releases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bridge/bridge_api.hpp"
#include "file_steps.hpp"
#include "support/debug_log.hpp"
#include "support/raii.hpp"
#include "support/semver.hpp"

namespace mirastel::updater {

namespace fs = std::filesystem;
using bridge::Json;

namespace {

constexpr const char* kLockName = "accepted.lock";
constexpr const char* kChannels[] = {"stable", "beta"};
// A kept record is a serial and a list of versions; far more than any publisher withdraws.
constexpr std::size_t kRecordLimit = 256 * 1024;

fs::path record_path(const fs::path& state_dir, std::string_view channel) {
    return state_dir / ("accepted-" + std::string(channel) + ".json");
}

void normalise(std::vector<std::string>& versions) {
    std::ranges::sort(versions);
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
}

AcceptedRelease parse_record(const std::string& text, const fs::path& path) {
    AcceptedRelease record;
    const Json json = parse_json(text);
    const auto damaged = [&] {
        debug_log("updater", path.string() + " cannot be read; it is written again at the next accepted manifest");
        return AcceptedRelease{};
    };
    if (!json.is_object()) return damaged();
    const auto serial = json.find("serial");
    if (serial == json.end() || !serial->is_number_unsigned()) return damaged();
    record.serial = serial->get<std::uint64_t>();
    if (const auto withdrawn = json.find("withdrawn"); withdrawn != json.end()) {
        if (!withdrawn->is_array()) return damaged();
        for (const auto& entry : *withdrawn) {
            if (!entry.is_string()) return damaged();
            const auto version = semver::parse_lenient(entry.get<std::string>());
            if (!version) return damaged();
            record.withdrawn.push_back(version->to_string());
        }
    }
    normalise(record.withdrawn);
    return record;
}

Result<void> write_record(const fs::path& path, const AcceptedRelease& record) {
    const Json json = {{"serial", record.serial}, {"withdrawn", record.withdrawn}};
    const std::string text = json.dump() + "\n";
    return replace_file(path, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// Holds the lock on the records of a state directory while it lives.
class RecordLock {
public:
    static Result<RecordLock> take(const fs::path& state_dir) {
        if (auto made = make_state_directory(state_dir); !made) return std::unexpected(made.error());
        UniqueFd fd(::open((state_dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail_os(errno);
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) return fail_os(errno);
        return RecordLock(std::move(fd));
    }

private:
    explicit RecordLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;  // closing it releases the lock
};

}  // namespace

AcceptedRelease read_accepted(const fs::path& state_dir, std::string_view channel) {
    const fs::path path = record_path(state_dir, channel);
    const auto text = read_small_file(path, kRecordLimit);
    if (!text || text->size() > kRecordLimit) return {};
    return parse_record(*text, path);
}

Result<AcceptedRelease> remember_accepted(const fs::path& state_dir, std::string_view channel, std::uint64_t serial,
                                          const std::vector<std::string>& withdrawn) {
    auto lock = RecordLock::take(state_dir);
    if (!lock) return std::unexpected(lock.error());
    AcceptedRelease kept = read_accepted(state_dir, channel);
    AcceptedRelease merged = kept;
    merged.serial = std::max(kept.serial, serial);
    merged.withdrawn.insert(merged.withdrawn.end(), withdrawn.begin(), withdrawn.end());
    normalise(merged.withdrawn);
    if (merged.serial == kept.serial && merged.withdrawn == kept.withdrawn &&
        fs::exists(record_path(state_dir, channel)))
        return merged;
    if (auto written = write_record(record_path(state_dir, channel), merged); !written)
        return std::unexpected(written.error());
    return merged;
}

std::vector<std::string> withdrawn_in_any_channel(const fs::path& state_dir) {
    std::vector<std::string> all;
    for (const char* channel : kChannels) {
        auto kept = read_accepted(state_dir, channel);
        all.insert(all.end(), kept.withdrawn.begin(), kept.withdrawn.end());
    }
    normalise(all);
    return all;
}

}  // namespace mirastel::updater
