// The release tool's transactions through a file system that fails where a test says: a change
// that fails at any operation leaves the site as it was, a failed undo is reported with what is
// left, and a run interrupted after any rename is finished or undone by recover().

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "file_system.hpp"
#include "harness/temp_dir.hpp"
#include "transaction.hpp"

namespace mirastel::release {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

enum class Operation { write, make_dir, rename_new, exchange, sync, remove };

const char* name_of(Operation operation) {
    switch (operation) {
        case Operation::write:
            return "write_file";
        case Operation::make_dir:
            return "make_dir";
        case Operation::rename_new:
            return "rename_new";
        case Operation::exchange:
            return "exchange";
        case Operation::sync:
            return "sync";
        case Operation::remove:
            return "remove";
    }
    return "";
}

// The real file system, but the n-th call of one operation fails; with `stay_broken`, every
// call after it fails too (a crash: nothing more reaches the disk).
class FaultyFileSystem final : public FileSystem {
public:
    Operation failing = Operation::write;
    int fail_at = 0;  // 0: never
    bool stay_broken = false;
    std::map<Operation, int> calls;
    bool failed = false;

    Result<void> write_file(const fs::path& p, std::string_view c) override {
        return check(Operation::write, [&] { return m_real.write_file(p, c); });
    }
    Result<std::string> read_file(const fs::path& p) override { return m_real.read_file(p); }
    Result<void> make_dir(const fs::path& p) override {
        return check(Operation::make_dir, [&] { return m_real.make_dir(p); });
    }
    Result<void> link_or_copy(const fs::path& a, const fs::path& b) override {
        return check(Operation::write, [&] { return m_real.link_or_copy(a, b); });
    }
    Result<void> rename_new(const fs::path& a, const fs::path& b) override {
        return check(Operation::rename_new, [&] { return m_real.rename_new(a, b); });
    }
    Result<void> exchange(const fs::path& a, const fs::path& b) override {
        return check(Operation::exchange, [&] { return m_real.exchange(a, b); });
    }
    Result<void> remove_file(const fs::path& p) override {
        return check(Operation::remove, [&] { return m_real.remove_file(p); });
    }
    Result<void> remove_empty_dir(const fs::path& p) override {
        return check(Operation::remove, [&] { return m_real.remove_empty_dir(p); });
    }
    Result<void> remove_tree(const fs::path& p) override {
        return check(Operation::remove, [&] { return m_real.remove_tree(p); });
    }
    Result<void> sync(const fs::path& p) override {
        return check(Operation::sync, [&] { return m_real.sync(p); });
    }
    std::optional<std::uint64_t> identity(const fs::path& p) override { return m_real.identity(p); }
    bool is_dir(const fs::path& p) override { return m_real.is_dir(p); }
    std::vector<std::string> list_dir(const fs::path& p) override { return m_real.list_dir(p); }

private:
    Result<void> check(Operation operation, const std::function<Result<void>()>& real) {
        if (failed && stay_broken) return fail("crashed");
        if (operation == failing && ++calls[operation] == fail_at) {
            failed = true;
            return fail(std::string("injected failure of ") + name_of(operation));
        }
        return real();
    }
    FileSystem& m_real = real_file_system();
};

// Every path below `dir` with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files[entry.path().lexically_relative(dir).string()] = entry.is_directory() ? "<dir>" : read_file(entry.path());
    return files;
}

class SiteTransaction : public testing::Test {
protected:
    void SetUp() override {
        write_file(site() / "download/latest/update-linux-x86_64.json", "old stable manifest");
        write_file(site() / "download/screenshot.png", "old picture");
        write_file(site() / "download/apt/dists/stable/Release", "old release");
        write_file(site() / "download/0.3.0/package", "0.3.0");
    }

    fs::path site() const { return m_dir / "site"; }

    // A release: a new version folder, a swapped repository folder, a replaced picture, the
    // stable manifest replaced and the beta channel's folder new, in that order.
    Result<void> change(FileSystem& files, Transaction& transaction) {
        const auto write = [&](const std::string& target, const std::string& text, bool manifest) -> Result<void> {
            auto path = transaction.put(target, manifest);
            if (!path) return std::unexpected(path.error());
            return files.write_file(*path, text);
        };
        if (auto begun = transaction.begin(); !begun) return begun;
        auto folder = transaction.put("download/0.4.0");
        if (!folder) return std::unexpected(folder.error());
        if (auto made = files.make_dir(*folder); !made) return made;
        if (auto written = files.write_file(*folder / "package", "0.4.0"); !written) return written;
        auto apt = transaction.put("download/apt");
        if (!apt) return std::unexpected(apt.error());
        for (const auto& dir : {*apt, *apt / "dists", *apt / "dists/stable"})
            if (auto made = files.make_dir(dir); !made) return made;
        if (auto written = files.write_file(*apt / "dists/stable/Release", "new release"); !written) return written;
        if (auto written = write("download/screenshot.png", "new picture", false); !written) return written;
        if (auto written = write("download/latest/update-linux-x86_64.json", "new stable manifest", true); !written)
            return written;
        if (auto written = write("download/beta/update-linux-x86_64.json", "new beta manifest", true); !written)
            return written;
        return transaction.apply();
    }

    // The site after the change, made once on a copy with the real file system.
    std::map<std::string, std::string> changed_site() {
        const auto copy = m_dir / "changed";
        fs::copy(site(), copy, fs::copy_options::recursive);
        Transaction transaction(real_file_system(), copy, "publication of 0.4.0");
        EXPECT_TRUE(change(real_file_system(), transaction));
        EXPECT_TRUE(transaction.finish());
        return snapshot(copy);
    }

    test::TempDir m_dir{"mirastel-transaction"};
};

TEST_F(SiteTransaction, AppliedInOrderAndLeavesNoStagingFolder) {
    const auto before = snapshot(site());
    const auto after = changed_site();
    EXPECT_EQ(after.at("download/0.4.0/package"), "0.4.0");
    EXPECT_EQ(after.at("download/apt/dists/stable/Release"), "new release");
    EXPECT_EQ(after.at("download/beta/update-linux-x86_64.json"), "new beta manifest");
    EXPECT_EQ(after.at("download/0.3.0/package"), "0.3.0");
    EXPECT_FALSE(after.contains(".mirastel-release"));
    EXPECT_NE(before, after);
}

// Any operation failing at any point, while staging or while renaming, leaves the site byte for
// byte as it was, and a later run has nothing to recover.
TEST_F(SiteTransaction, AFailureAtAnyOperationLeavesTheSiteAsItWas) {
    const auto before = snapshot(site());
    for (const auto operation :
         {Operation::write, Operation::make_dir, Operation::rename_new, Operation::exchange, Operation::sync}) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(name_of(operation)) + " #" + std::to_string(at));
            FaultyFileSystem files;
            files.failing = operation;
            files.fail_at = at;
            Transaction transaction(files, site(), "publication of 0.4.0");
            const auto result = change(files, transaction);
            if (!files.failed) {
                // Past the last call of this operation: the change went through; undo it for the next case.
                ASSERT_TRUE(result) << result.error().message;
                ASSERT_GT(at, 1) << "the change never calls " << name_of(operation);
                fs::remove_all(site());
                SetUp();
                break;
            }
            EXPECT_FALSE(result);
            if (result) continue;
            EXPECT_NE(result.error().message.find("injected failure"), std::string::npos) << result.error().message;
            EXPECT_EQ(transaction.abandon().left, std::vector<std::string>());
            EXPECT_EQ(snapshot(site()), before);
            const auto recovered = recover(real_file_system(), site());
            ASSERT_TRUE(recovered);
            EXPECT_EQ(*recovered, "");
        }
    }
}

// An undo that fails is a failure that names what is left, and the journal stays for the next
// run, which then undoes the change.
TEST_F(SiteTransaction, AFailedUndoIsReportedAndLeftForTheNextRun) {
    const auto before = snapshot(site());
    FaultyFileSystem files;
    // The second exchange is the screenshot; from there nothing works, the undo included.
    files.failing = Operation::exchange;
    files.fail_at = 2;
    files.stay_broken = true;
    Transaction transaction(files, site(), "publication of 0.4.0");
    const auto result = change(files, transaction);
    ASSERT_FALSE(result);
    const auto& message = result.error().message;
    EXPECT_NE(message.find("undoing the change failed"), std::string::npos) << message;
    EXPECT_NE(message.find("download/apt is still the new version"), std::string::npos) << message;
    EXPECT_NE(message.find("download/0.4.0 is still the new version"), std::string::npos) << message;
    EXPECT_NE(message.find("journal.json stays"), std::string::npos) << message;
    EXPECT_TRUE(fs::exists(site() / ".mirastel-release/journal.json"));

    const auto recovered = recover(real_file_system(), site());
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(*recovered, "undid the interrupted publication of 0.4.0: the site is as it was before it");
    EXPECT_EQ(snapshot(site()), before);
}

// A run that stops for good after any number of renames (a kill, a power loss): the next run
// undoes it while no manifest is in place, and finishes it once one is.
TEST_F(SiteTransaction, ARunStoppedAfterAnyRenameIsFinishedOrUndone) {
    const auto before = snapshot(site());
    const auto after = changed_site();
    // The renames of the change: the journal's, then one per step.
    struct Stop {
        Operation operation;
        int at;
        bool finished;
    };
    const Stop stops[] = {
        {Operation::rename_new, 1, false},  // the journal
        {Operation::rename_new, 2, false},  // the version folder
        {Operation::exchange, 1, false},    // the repository
        {Operation::exchange, 2, false},    // the screenshot
        {Operation::exchange, 3, false},    // the stable manifest
        {Operation::rename_new, 3, true},   // the beta folder, after the stable manifest
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(std::string(name_of(stop.operation)) + " #" + std::to_string(stop.at));
        fs::remove_all(site());
        SetUp();
        FaultyFileSystem files;
        files.failing = stop.operation;
        files.fail_at = stop.at;
        files.stay_broken = true;
        Transaction transaction(files, site(), "publication of 0.4.0");
        ASSERT_FALSE(change(files, transaction));
        const auto recovered = recover(real_file_system(), site());
        ASSERT_TRUE(recovered) << recovered.error().message;
        if (stop.finished) {
            EXPECT_EQ(*recovered, "finished the interrupted publication of 0.4.0, which was already public");
            EXPECT_EQ(snapshot(site()), after);
        } else {
            EXPECT_NE(
                recovered->find(stop.at == 1 && stop.operation == Operation::rename_new ? "removed what" : "undid"),
                std::string::npos)
                << *recovered;
            EXPECT_EQ(snapshot(site()), before);
        }
    }
}

// A journal is read only as the tool writes it: names inside the site, every member typed.
TEST(Journal, ReadsBackWhatIsWrittenAndRefusesOtherText) {
    const Journal journal{"withdrawal of 0.3.0",
                          {{".mirastel-release/stage/0", "download/latest/update-linux-x86_64.json", 42, true, true},
                           {".mirastel-release/stage/1", "download/0.4.0", 7, false, false}}};
    const auto read = read_journal(journal_text(journal));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->what, journal.what);
    ASSERT_EQ(read->steps.size(), 2u);
    EXPECT_EQ(read->steps[0].target, "download/latest/update-linux-x86_64.json");
    EXPECT_EQ(read->steps[0].identity, 42u);
    EXPECT_TRUE(read->steps[0].replaces && read->steps[0].manifest);
    EXPECT_FALSE(read->steps[1].replaces || read->steps[1].manifest);

    const char* refused[] = {
        "",
        "not json",
        R"({"what": "x"})",
        R"({"what": "x", "steps": [{"staged": "a", "target": "/etc/passwd", "identity": 1, "replaces": true, "manifest": false}]})",
        R"({"what": "x", "steps": [{"staged": "../../a", "target": "b", "identity": 1, "replaces": true, "manifest": false}]})",
        R"({"what": "x", "steps": [{"staged": "a", "target": "b", "identity": -1, "replaces": true, "manifest": false}]})",
        R"({"what": "x", "steps": [{"staged": "a", "target": "b", "identity": 1, "replaces": "yes", "manifest": false}]})",
        R"({"what": "x", "steps": [7]})",
    };
    for (const auto* text : refused) EXPECT_FALSE(read_journal(text)) << text;
}

}  // namespace
}  // namespace mirastel::release
