#pragma once
// A change of the download site as one transaction. Everything new is prepared in a staging
// folder beside the served tree (SITE/.mirastel-release/stage, never below download/), then put
// in place by renames, in the order the steps were added: a new name is renamed into place, a
// replaced one is swapped with its new version, so the old version waits in the staging folder
// until the end. Before the first rename a journal (SITE/.mirastel-release/journal.json) lists
// the steps; a run that finds one left by an interrupted run finishes it when a channel's
// manifest was already in place (the change was public), and undoes it otherwise.
//
// Thread safety: none; the caller holds the site's lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file_system.hpp"
#include "support/error.hpp"

namespace mirastel::release {

struct Step {
    std::string staged;          // relative to the site
    std::string target;          // relative to the site
    std::uint64_t identity = 0;  // of the staged file or folder: the target has it once the step is done
    bool replaces = false;       // the target existed: swapped, its old version kept at `staged`
    bool manifest = false;       // a channel's manifest (or its signature): once done, the change is public
};

struct Journal {
    std::string what;  // "publication of 0.4.0", for the messages of a later run
    std::vector<Step> steps;
};

std::string journal_text(const Journal& journal);
Result<Journal> read_journal(std::string_view text);

// What a failed undo left: one line per step that could not be put back.
struct UndoReport {
    std::vector<std::string> left;
    bool ok() const { return left.empty(); }
};

class Transaction {
public:
    Transaction(FileSystem& files, std::filesystem::path site, std::string what);

    // Makes the staging folder; fails when one is there (recover() first).
    Result<void> begin();

    // Where the new version of `target` (relative to the site) is to be written, below the
    // staging folder; its parent folders there exist. A target whose folder is not in the site
    // yet comes with that folder: the topmost missing folder becomes the step.
    Result<std::filesystem::path> put(const std::string& target, bool manifest = false);

    // Writes the journal, then renames in order. On a failure every step done is undone; the
    // error says what failed, and what the undo could not put back.
    Result<void> apply();

    // Once applied: the journal goes, then the staging folder with the replaced versions.
    Result<void> finish();

    // Undoes what is done and removes the staging folder (also before apply()).
    UndoReport abandon();

    const std::filesystem::path& site() const { return m_site; }
    std::filesystem::path stage_dir() const;

private:
    FileSystem& m_files;
    std::filesystem::path m_site;
    Journal m_journal;
    bool m_begun = false;
};

// The folder of the tool's own files in the site.
std::filesystem::path work_dir_of(const std::filesystem::path& site);

// Finishes or undoes what an interrupted run left. Returns what it did, for the person ("" when
// nothing was left); fails when it could not, with what is left.
Result<std::string> recover(FileSystem& files, const std::filesystem::path& site);

}  // namespace mirastel::release
