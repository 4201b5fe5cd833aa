#pragma once
// What this installation keeps of the signed release information it has accepted, per release
// channel: the highest serial, and every version an accepted manifest withdrew. A manifest with a
// lower serial (an old one served again) is not acted upon, and a version once seen withdrawn is
// never offered again, whatever a later manifest says.
//
// Kept in the update state directory as "accepted-<channel>.json" (mode 0600), written whole: a
// new file flushed and renamed into place. Several windows may accept manifests at once: every
// change is made under a lock ("accepted.lock") on what is on disk then, keeping the higher
// serial and the union of the withdrawn versions, so no window's knowledge is lost.
//
// Thread safety: every function may be called from any thread and any process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mirastel::updater {

struct AcceptedRelease {
    std::uint64_t serial = 0;            // 0: no manifest accepted yet
    std::vector<std::string> withdrawn;  // canonical versions, sorted, each once
};

// What is kept for `channel` ("stable" or "beta"); nothing kept, or a file that cannot be read,
// reads as no manifest accepted yet.
AcceptedRelease read_accepted(const std::filesystem::path& state_dir, std::string_view channel);

// Adds an accepted manifest's serial and withdrawn versions to what is kept for `channel`, and
// returns what is kept now (the higher serial, the union of the withdrawn versions).
Result<AcceptedRelease> remember_accepted(const std::filesystem::path& state_dir, std::string_view channel,
                                          std::uint64_t serial, const std::vector<std::string>& withdrawn);

// The versions withdrawn in any channel's accepted manifests.
std::vector<std::string> withdrawn_in_any_channel(const std::filesystem::path& state_dir);

}  // namespace mirastel::updater
