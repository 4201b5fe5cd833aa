#pragma once
// The first start of an installed update, on probation until it has proven itself.
//
// An installation keeps the program it replaced in the update state directory (the data
// directory's "update" folder), together with a record of the switch, and takes the state's lock,
// which the installing process holds until the new version has proven itself: one probation at a
// time per installation, whichever window installs. At the restart the old process stays behind
// without a window as the supervisor of the new one: the new version proves itself when its
// window is shown and its app-local page has loaded and shown a first view of its own, and it is
// still running a little later. If it ends before that, or has not shown that first view within
// the probation limit, the supervisor puts the previous program back at the same path in one
// rename, remembers the version as rolled back (with the reason), and starts the previous
// program again.
//
// Why a kill at any moment leaves a program that starts: the path holds one complete program at
// every instant (each change is one rename), and the previous program stays in the state
// directory until the new version has proven itself. Killing the new version is an exit before
// proof, which the supervisor answers with a rollback. Killing the supervisor leaves the new
// version running unsupervised; it finishes its own probation (removes the previous copy once it
// has proven itself). A supervisor killed during a rollback leaves either the new program (with
// the previous copy still kept) or the previous one at the path; a start of the previous version
// clears what is left of the record.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace mirastel::updater {

// Which file a path names: a file moved or copied over the path is another file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    static std::optional<FileIdentity> of(const std::filesystem::path& path);
    bool operator==(const FileIdentity&) const = default;
};

// The switch recorded by an installation, read back by the supervisor and the new version.
struct ProbationRecord {
    std::filesystem::path program;                         // the path that was replaced, byte for byte
    std::string from;                                      // the version that was replaced
    std::string to;                                        // the version installed
    std::optional<FileIdentity> installed = std::nullopt;  // the new program's file
};

// A version that was rolled back on this computer, and why.
struct RollBack {
    std::string version;     // the version that did not prove itself
    std::string restored;    // the version put back
    std::string reason;      // "it exited with status 1 before ...", as the supervisor's line says
    bool transient = false;  // a cause that may pass (a slow start): the block ends after a day
    std::int64_t at = 0;     // seconds since the epoch
    bool told = false;       // the restored version has said so on screen
};

// The update state of one installation: the previous program an installation keeps, the record
// of the switch, the lock that makes one probation at a time, and the memory of a rolled-back
// version. The installation, the supervisor, the new version's own first start and the check
// all go through it.
class UpdateState {
public:
    explicit UpdateState(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    const std::filesystem::path& dir() const { return m_dir; }

    // Opens a probation for an installation over `program`, about to be replaced by the file
    // `installed` (the new program, not yet at the path): takes the lock, which this process holds
    // from now on, keeps `program` (with its bits) as the previous program and records the switch.
    // Durable before it returns. Refused while another window's probation is open.
    Result<void> begin(const std::filesystem::path& program, const std::string& from, const std::string& to,
                       const std::optional<FileIdentity>& installed);
    // The installation did not happen after all: the previous copy and the record go, the lock too.
    void abandon();

    // The recorded switch, if there is one with a previous program kept.
    std::optional<ProbationRecord> record() const;
    // True when this process opened the probation and still holds its lock.
    bool held_here() const;

    // The new version has proven itself: the previous program and the record go, and the memory
    // of a rolled-back version, which an installed newer version makes moot. Releases the lock.
    void finish();
    // The switch is stale (the previous version runs from the path again, or the person changed
    // the path): forgets the previous copy and the record. Releases the lock.
    void discard();

    // Puts the previous program back at the recorded path in one rename and remembers the new
    // version as rolled back for `reason`. The previous copy and the record are gone afterwards.
    Result<void> roll_back(const ProbationRecord& record, const std::string& reason, bool transient);

    // The last rollback on this computer, if any.
    std::optional<RollBack> last_rollback() const;
    // The version not to offer: rolled back here, unless the cause was transient and a day has
    // passed since.
    std::optional<std::string> blocked_version() const;
    // Notes that the person has been told of the last rollback; true when they had not been yet.
    bool tell_rollback();
    // Forgets the rollback of `version` ("Try again").
    void forget_rollback(const std::string& version);

private:
    std::filesystem::path m_dir;
};

// The update state directory inside the data directory.
std::filesystem::path update_state_directory(const std::filesystem::path& data_dir);

// The version that was rolled back on this computer and is not offered (UpdateState::blocked_version).
std::optional<std::string> rolled_back_version(const std::filesystem::path& state_dir);

// How long the new version has to show its first view, and how long it must keep running after
// that. MIRASTEL_UPDATE_PROBATION_SECONDS and MIRASTEL_UPDATE_SETTLE_SECONDS replace the defaults
// of 60 and 3 seconds.
struct ProbationTimes {
    std::chrono::milliseconds limit{60000};
    std::chrono::milliseconds settle{3000};
};
ProbationTimes probation_times();

// The environment variable that hands the new version its end of the supervisor's channel.
inline constexpr const char* kProbationFdVariable = "MIRASTEL_PROBATION_FD";

// What the new version tells its supervisor, one line each.
inline constexpr std::string_view kShownMessage = "shown\n";      // window, page and first view shown
inline constexpr std::string_view kClosingMessage = "closing\n";  // the person closed the window

// Sends `message` on the channel; false when the supervisor is gone.
bool tell_supervisor(int fd, std::string_view message);

// Takes the channel from the environment (and removes the variable, so that nothing the program
// starts inherits it). -1 when the program was not started by a supervisor. Call while the
// process has a single thread.
int take_probation_channel();

}  // namespace mirastel::updater
