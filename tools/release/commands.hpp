#pragma once
// The release tool's commands. Each returns the process's exit status: 0 done, 1 refused or
// failed (with a message on standard error), 2 a usage error.

#include <filesystem>
#include <string>

#include "file_system.hpp"
#include "options.hpp"
#include "site.hpp"
#include "transaction.hpp"
#include "update_keys.hpp"

namespace mirastel::release {

struct Defaults {
    std::filesystem::path pubkey;      // the keys the program is built with
    std::filesystem::path screenshot;  // the picture the AppStream metadata names
};

int publish(const Options& options, const Defaults& defaults, FileSystem& files);
int change(const Options& options, const Defaults& defaults, FileSystem& files);
int refresh(const Options& options, const Defaults& defaults, FileSystem& files);

// ---- Shared by the commands --------------------------------------------------------------------

// Prints "release: MESSAGE" and returns 1.
int refuse(const std::string& message);

// A private folder in TMPDIR, removed with everything in it.
class WorkFolder {
public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Under the site's lock: finishes or undoes what an interrupted run left, and says which.
Result<void> recover_interrupted(FileSystem& files, const std::filesystem::path& site);

// Applies a prepared transaction; on a failure says what failed and what is left.
// `nothing_done`: the message of a run whose change was undone.
int apply_or_report(Transaction& transaction, const std::string& nothing_done);

// Puts a channel's manifest in the transaction as it is served: stamped with the serial after
// `previous_serial` and an expiry `valid_days` on, signed with every key into `<manifest>.minisig`
// (the signature first), both read back and verified as an installed copy reads them.
Result<std::uint64_t> put_channel_manifest(FileSystem& files, Transaction& transaction, const std::string& channel,
                                           Json manifest, std::uint64_t previous_serial,
                                           const std::vector<UpdateKey>& keys, int valid_days,
                                           const std::filesystem::path& work);

// Completes the size and digest of the packages a manifest names from the files in `folder`
// (a release published before manifests carried them).
void complete_package_sizes(Json& manifest, FileSystem& files, const std::filesystem::path& folder);

}  // namespace mirastel::release
