#pragma once
// The first start of an installed update, on probation until it has proven itself.
//
// An installation keeps the program it replaced in the update state directory (the data
// directory's "update" folder), together with a record of the switch. At the restart the old
// process stays behind without a window as the supervisor of the new one: the new version proves
// itself when its window is shown, its page has loaded and shown its first view, and it is still
// running a little later. If it ends before that, or has not done so within the probation limit,
// the supervisor puts the previous program back at the same path in one rename, remembers the
// version as rolled back, and starts the previous program again.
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
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace mirastel::updater {

// The switch recorded by an installation, read back by the supervisor and the new version.
struct ProbationRecord {
    std::filesystem::path program;  // the path that was replaced
    std::string from;               // the version that was replaced
    std::string to;                 // the version installed
};

// The update state directory inside the data directory.
std::filesystem::path update_state_directory(const std::filesystem::path& data_dir);

// Keeps `program` (the file about to be replaced, with its permission bits) as the previous
// program in `state_dir` and records the switch from `from` to `to`. Durable before it returns.
Result<void> keep_previous_program(const std::filesystem::path& state_dir, const std::filesystem::path& program,
                                   const std::string& from, const std::string& to);

// The recorded switch, if there is one with a previous program kept.
std::optional<ProbationRecord> read_probation(const std::filesystem::path& state_dir);

// Removes the previous program and the record: the switch did not happen, or is forgotten.
void discard_previous_program(const std::filesystem::path& state_dir);

// The new version has proven itself: removes the previous program and the record, and the
// memory of a rolled-back version, which an installed newer version makes moot.
void finish_probation(const std::filesystem::path& state_dir);

// Puts the previous program back at the recorded path in one rename and remembers `to` as
// rolled back. The previous copy and the record are gone afterwards.
Result<void> roll_back(const std::filesystem::path& state_dir, const ProbationRecord& record);

// The version that was rolled back on this computer, if any.
std::optional<std::string> rolled_back_version(const std::filesystem::path& state_dir);

// How long the new version has to prove itself, and how long it must keep running after its
// first view has been shown. MIRASTEL_UPDATE_PROBATION_SECONDS and MIRASTEL_UPDATE_SETTLE_SECONDS
// replace the defaults of 60 and 3 seconds.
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
