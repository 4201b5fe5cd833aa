/*
 * Changes several places of a site as one change that a later run can complete or take back after
 * a crash. The order is begin(), put() and the writing of the files, apply(), then finish() or
 * abandon(). Files are prepared in a staging folder inside the site, a journal of the steps is
 * written, and each staged entry is then renamed or exchanged into place. No progress is stored:
 * whether a step was made is read from the identity of what lies at its target, which is also how
 * recover() judges a journal it finds.
 */
#include "transaction.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirastel::release {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kJournal = "journal.json";

// Relies on an entry keeping its identity through a rename: the step is made once the target has
// the identity that apply() read from the staged entry. An absent target counts as not made.
bool done(FileSystem& files, const fs::path& site, const Step& step) {
    const auto now = files.identity(site / step.target);
    return now && *now == step.identity;
}

// An exchange leaves the replaced version at the staged path, where undo_step() finds it.
// Repeating one that was already made would bring the old version back, so recover() asks done()
// first.
Result<void> redo(FileSystem& files, const fs::path& site, const Step& step) {
    const auto staged = site / step.staged;
    const auto target = site / step.target;
    auto renamed = step.replaces ? files.exchange(staged, target) : files.rename_new(staged, target);
    if (!renamed) return renamed;
    // Each rename reaches the disk before the next, so that a crash keeps their order.
    return files.sync(target.parent_path());
}

// An exchange is its own reverse, so the same call restores the old version; an entry that
// replaced nothing moves back to staging.
Result<void> undo_step(FileSystem& files, const fs::path& site, const Step& step) {
    const auto staged = site / step.staged;
    const auto target = site / step.target;
    auto renamed = step.replaces ? files.exchange(staged, target) : files.rename_new(target, staged);
    if (!renamed) return renamed;
    return files.sync(target.parent_path());
}

// Goes backwards through the steps: if the first two of three were made, the third is skipped,
// then the second and the first are undone. A failure is noted and the rest still tried, so a
// repeated call has only the remaining steps to undo.
UndoReport undo_all(FileSystem& files, const fs::path& site, const Journal& journal) {
    UndoReport report;
    for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
        if (!done(files, site, *step)) continue;
        if (auto undone = undo_step(files, site, *step); !undone)
            report.left.push_back(step->target + " is still the new version (" + undone.error().message + ")");
    }
    return report;
}

Result<void> remove_work(FileSystem& files, const fs::path& site) {
    const auto work = work_dir_of(site);
    if (files.identity(work / kJournal)) {
        // The journal goes first and its removal is synced, so a crash while the tree is being
        // deleted leaves a folder that recover() simply clears, not a journal naming staged
        // entries that are gone.
        if (auto removed = files.remove_file(work / kJournal); !removed) return removed;
        if (auto synced = files.sync(work); !synced) return synced;
    }
    return files.remove_tree(work);
}

std::string left_text(const UndoReport& report, const fs::path& site) {
    std::string text;
    for (const auto& line : report.left) text += "\n  " + line;
    return text + "\n  the journal " + (work_dir_of(site) / kJournal).string() +
           " stays: the next run of the release tool tries again";
}

}  // namespace

// Inside the site, because a rename cannot cross file systems. put() spells the name out again in
// its staged paths, so both must change together.
fs::path work_dir_of(const fs::path& site) {
    return site / ".mirastel-release";
}

std::string journal_text(const Journal& journal) {
    Json steps = Json::array();
    for (const auto& step : journal.steps)
        steps.push_back({{"staged", step.staged},
                         {"target", step.target},
                         {"identity", step.identity},
                         {"replaces", step.replaces},
                         {"manifest", step.manifest}});
    return Json({{"what", journal.what}, {"steps", steps}}).dump(2) + "\n";
}

// One bad entry refuses the whole journal, before recover() has renamed anything on the strength
// of it.
Result<Journal> read_journal(std::string_view text) {
    const auto json = Json::parse(text, nullptr, false);
    const auto bad = [] { return fail("the journal cannot be read"); };
    if (!json.is_object() || !json.contains("what") || !json["what"].is_string() || !json.contains("steps") ||
        !json["steps"].is_array())
        return bad();
    Journal journal{json["what"].get<std::string>(), {}};
    for (const auto& entry : json["steps"]) {
        if (!entry.is_object()) return bad();
        for (const char* member : {"staged", "target"})
            if (!entry.contains(member) || !entry[member].is_string()) return bad();
        if (!entry.contains("identity") || !entry["identity"].is_number_unsigned()) return bad();
        for (const char* member : {"replaces", "manifest"})
            if (!entry.contains(member) || !entry[member].is_boolean()) return bad();
        // The names are tested in normal form below: "download/../../x" becomes "../x" and is
        // refused, while "a/../b" becomes "b" and passes.
        Step step{entry["staged"].get<std::string>(), entry["target"].get<std::string>(),
                  entry["identity"].get<std::uint64_t>(), entry["replaces"].get<bool>(), entry["manifest"].get<bool>()};
        // Names inside the site only.
        for (const auto& name : {step.staged, step.target})
            if (name.empty() || name.starts_with("/") || fs::path(name).lexically_normal().string().starts_with(".."))
                return bad();
        journal.steps.push_back(std::move(step));
    }
    return journal;
}

Transaction::Transaction(FileSystem& files, fs::path site, std::string what)
    : m_files(files), m_site(std::move(site)), m_journal{std::move(what), {}} {}

fs::path Transaction::stage_dir() const {
    return work_dir_of(m_site) / "stage";
}

Result<void> Transaction::begin() {
    if (auto made = m_files.make_dir(work_dir_of(m_site)); !made) return made;
    // Set between the two calls, so that abandon() clears the work folder even when the staging
    // folder cannot be made.
    m_begun = true;
    return m_files.make_dir(stage_dir());
}

// Returns the path where the caller writes what is to appear at `target`. With download/ present
// and download/1.2.0/ absent, "download/1.2.0/a.deb" makes a step for "download/1.2.0", staged as
// stage/0, and returns stage/0/a.deb, so the new folder appears whole in one rename.
Result<fs::path> Transaction::put(const std::string& target, bool manifest) {
    // The topmost folder of the target that the site does not have yet.
    fs::path relative(target);
    fs::path step_target;
    for (const auto& part : relative) {
        step_target /= part;
        if (!m_files.identity(m_site / step_target)) break;
    }
    if (step_target != relative && m_files.identity(m_site / step_target) && !m_files.is_dir(m_site / step_target))
        return fail((m_site / step_target).string() + " is not a folder");
    // Another file below the same new folder joins its step instead of adding one; the step count
    // therefore grows with each staged name and keeps those names distinct.
    const auto existing = std::ranges::find(m_journal.steps, step_target.string(), &Step::target);
    Step* step = nullptr;
    if (existing != m_journal.steps.end()) {
        step = &*existing;
    } else {
        const auto staged = fs::path(".mirastel-release/stage") / std::to_string(m_journal.steps.size());
        m_journal.steps.push_back(
            {staged.string(), step_target.string(), 0, m_files.identity(m_site / step_target).has_value(), false});
        step = &m_journal.steps.back();
        if (step_target != relative)
            if (auto made = m_files.make_dir(m_site / staged); !made) return std::unexpected(made.error());
    }
    // One manifest marks the whole step, and files joining later do not clear the mark.
    step->manifest = step->manifest || manifest;
    auto path = m_site / step->staged;
    if (step_target == relative) return path;
    // The folders below the step's one, in the staging folder.
    for (const auto& part : relative.lexically_relative(step_target).parent_path()) {
        path /= part;
        if (!m_files.identity(path))
            if (auto made = m_files.make_dir(path); !made) return std::unexpected(made.error());
    }
    return path / relative.filename();
}

Result<void> Transaction::apply() {
    for (auto& step : m_journal.steps) {
        // Read only now, when the entries are complete: one deleted and created anew after this
        // would no longer be recognised by done().
        const auto identity = m_files.identity(m_site / step.staged);
        if (!identity) return fail((m_site / step.staged).string() + " was not prepared");
        step.identity = *identity;
    }
    const auto work = work_dir_of(m_site);
    const auto fail_undone = [&](const Error& error) -> Result<void> {
        const auto report = abandon();
        if (!report.ok())
            return fail(error.message + "; undoing the change failed, and these are left:" + left_text(report, m_site));
        return std::unexpected(error);
    };
    // The staged files and folders reach the disk before the journal that names them.
    for (const auto& step : m_journal.steps)
        if (auto synced = m_files.sync(m_site / step.staged); !synced) return fail_undone(synced.error());
    if (auto synced = m_files.sync(stage_dir()); !synced) return fail_undone(synced.error());
    // Written under another name first, so a crash in the middle leaves no journal.json and
    // recover() treats the run as not started.
    if (auto written = m_files.write_file(work / "journal.new", journal_text(m_journal)); !written)
        return fail_undone(written.error());
    if (auto renamed = m_files.rename_new(work / "journal.new", work / kJournal); !renamed)
        return fail_undone(renamed.error());
    // The journal's name has to be on disk before the first rename; otherwise a crash could leave
    // a changed site with no record of how to restore it.
    if (auto synced = m_files.sync(work); !synced) return fail_undone(synced.error());
    // Steps run in the order put() first created them, so whatever must become visible last has to
    // be put last.
    for (const auto& step : m_journal.steps)
        if (auto renamed = redo(m_files, m_site, step); !renamed) return fail_undone(renamed.error());
    return {};
}

Result<void> Transaction::finish() {
    // Cleared before the removal: the change stands even if clearing up fails, and a later
    // abandon() does nothing.
    m_begun = false;
    return remove_work(m_files, m_site);
}

UndoReport Transaction::abandon() {
    if (!m_begun) return {};
    auto report = undo_all(m_files, m_site, m_journal);
    // If a step could not be undone, the flag, the journal and the staged versions stay, so that
    // another abandon() or recover() can try again.
    if (report.ok()) {
        m_begun = false;
        if (auto removed = remove_work(m_files, m_site); !removed)
            report.left.push_back("the staging folder " + stage_dir().string() + " (" + removed.error().message + ")");
    }
    return report;
}

Result<std::string> recover(FileSystem& files, const fs::path& site) {
    const auto work = work_dir_of(site);
    if (!files.identity(work)) return std::string();
    const auto journal_file = work / kJournal;
    if (!files.identity(journal_file)) {
        // Killed before its first rename: nothing of it is in the site.
        if (auto removed = remove_work(files, site); !removed)
            return fail("cannot remove what an interrupted run prepared: " + removed.error().message);
        return "removed what an interrupted run had prepared in " + work.string() + "; it had not changed the site";
    }
    auto text = files.read_file(journal_file);
    if (!text) return std::unexpected(text.error());
    auto journal = read_journal(*text);
    if (!journal) return fail(journal_file.string() + ": " + journal.error().message);
    // One manifest in place means clients may have seen the release, so it is completed rather
    // than withdrawn. A journal without a manifest step is undone however far it got.
    const bool public_already =
        std::ranges::any_of(journal->steps, [&](const Step& step) { return step.manifest && done(files, site, step); });
    if (public_already) {
        for (const auto& step : journal->steps) {
            if (done(files, site, step)) continue;
            if (auto renamed = redo(files, site, step); !renamed)
                return fail("cannot finish the interrupted " + journal->what + ": " + renamed.error().message +
                            "\n  the journal " + journal_file.string() + " stays: the next run tries again");
        }
        if (auto removed = remove_work(files, site); !removed) return std::unexpected(removed.error());
        return "finished the interrupted " + journal->what + ", which was already public";
    }
    const auto report = undo_all(files, site, *journal);
    if (!report.ok())
        return fail("cannot undo the interrupted " + journal->what + "; these are left:" + left_text(report, site));
    if (auto removed = remove_work(files, site); !removed) return std::unexpected(removed.error());
    return "undid the interrupted " + journal->what + ": the site is as it was before it";
}

}  // namespace mirastel::release
