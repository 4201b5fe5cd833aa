// The token file store: the token the host keeps when the keyring does not take it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/token_file.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {
namespace {

using desktop::kTokenFileServiceLimit;
using desktop::kTokenFileTokenLimit;
using desktop::token_files_directory;
using desktop::TokenFileStore;

// Exercises TokenFileStore against real files: one private record per service, limits on what is
// written, distrust of what is read back, and two stores writing at once. The tests give the store
// a fresh TempDir, act through write, read and remove, then look at the folder itself with
// names_in and mode_of. Stores share no state but the disk, so two of them on one folder stand for
// two windows.
constexpr const char* kService = "https://app.mirastel.com";

// lstat reports on a link itself rather than its target. The mask 07777 keeps the setuid, setgid
// and sticky bits too, so a match with 0600 also shows that those are clear.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The token read, or the failure's text in brackets.
std::optional<std::string> kept(const TokenFileStore& store, const std::string& service) {
    // A read has three results: a failure, success with no token (nullopt), and success with a
    // token. Folding the failure into bracketed text lets one comparison tell them apart and print
    // the reason when it fails.
    auto token = store.read(service);
    if (!token) return "[" + token.error().message + "]";
    return *token;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload a missing folder gives an empty list instead of throwing, which
    // matters after a refused write, when the folder may not have been made. The order of the
    // names is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    return names;
}

TEST(TokenFile, KeepsOneWholePrivateFilePerServiceAndRemovesIt) {
    TempDir data;
    const TokenFileStore store(data.path());
    EXPECT_EQ(kept(store, kService), std::optional<std::string>());

    ASSERT_TRUE(store.write(kService, "mst_first"));
    ASSERT_TRUE(store.write(kService, "mst_second"));
    // A second service, differing from the one read below as missing by just the last digit of its
    // port, shows that the whole service text selects the record. The token's non-ASCII letters
    // must come back unchanged.
    ASSERT_TRUE(store.write("http://127.0.0.1:8790", "mst_other ünïcode"));
    EXPECT_EQ(kept(store, kService), std::optional<std::string>("mst_second"));
    EXPECT_EQ(kept(store, "http://127.0.0.1:8790"), std::optional<std::string>("mst_other ünïcode"));
    EXPECT_EQ(kept(store, "http://127.0.0.1:8791"), std::optional<std::string>());

    const auto dir = token_files_directory(data.path());
    EXPECT_EQ(mode_of(dir), 0700u);
    const auto names = names_in(dir);
    // No temporary file is left behind; the names say nothing of the service or the token.
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) {
        EXPECT_EQ(name.size(), 32u) << name;
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
        // The second write must replace the first token's bytes, not add to them, or the old token
        // would stay readable on disk.
        EXPECT_EQ(read_file(dir / name).find("mst_first"), std::string::npos) << "the replaced token is still there";
    }

    ASSERT_TRUE(store.remove(kService));
    EXPECT_EQ(kept(store, kService), std::optional<std::string>());
    EXPECT_EQ(kept(store, "http://127.0.0.1:8790"), std::optional<std::string>("mst_other ünïcode"));
    EXPECT_TRUE(store.remove(kService)) << "removing what is not there is no failure";
    ASSERT_TRUE(store.remove("http://127.0.0.1:8790"));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
}

// What the page hands over is bounded: a refused write changes nothing on disk.
TEST(TokenFile, RefusesTextsOutsideItsLimits) {
    struct Case {
        const char* name;
        std::string service;
        std::string token;
        bool accepted;
    };
    // The first row sits exactly on both limits and the "one byte too long" rows just past them.
    // The NUL row gives its length, 6, because a plain literal would end at the NUL and become the
    // acceptable "mst_". In the last row 0xC3 opens a two-byte UTF-8 sequence that "(" cannot
    // continue.
    const std::vector<Case> cases{
        {"longest service and token", std::string(kTokenFileServiceLimit, 's'), std::string(kTokenFileTokenLimit, 't'),
         true},
        {"empty token", kService, "", false},
        {"empty service", "", "mst_x", false},
        {"token one byte too long", kService, std::string(kTokenFileTokenLimit + 1, 't'), false},
        {"service one byte too long", std::string(kTokenFileServiceLimit + 1, 's'), "mst_x", false},
        {"token with a NUL", kService, std::string("mst_\0x", 6), false},
        {"token not UTF-8", kService, "mst_\xff\xfe", false},
        {"token with a lone surrogate", kService, "mst_\xed\xa0\x80", false},
        {"service not UTF-8", "https://\xc3(", "mst_x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        const TokenFileStore store(data.path());
        const auto written = store.write(c.service, c.token);
        EXPECT_EQ(written.has_value(), c.accepted) << (written ? "" : written.error().message);
        if (c.accepted) {
            EXPECT_EQ(kept(store, c.service), std::optional<std::string>(c.token));
        } else {
            EXPECT_FALSE(written.error().message.empty());
            // A refusal must leave no record and no temporary file.
            EXPECT_EQ(names_in(token_files_directory(data.path())), std::vector<std::string>{});
        }
    }
}

// The data folder is outside input: a file under the store's name that is not its record for
// that service reads as no token, and is deleted so that it cannot sign anyone in later.
TEST(TokenFile, AFileThatIsNotItsRecordIsNeverUsed) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)> make;
        bool deleted;
    };
    // The contents are captured by value because the returned function runs later, after the
    // argument is gone.
    const auto text = [](std::string contents) {
        return
            [contents](const std::filesystem::path& file, const std::filesystem::path&) { write_file(file, contents); };
    };
    const std::string record = R"({"service":"https://app.mirastel.com","token":"mst_kept"})";
    // The rows are built so that one check has to catch them. Cutting three characters off the
    // record leaves its token string unclosed, while the huge file is still valid JSON, a good
    // record followed by 1,048,576 spaces, so its size alone must rule it out.
    const std::vector<Case> cases{
        {"not JSON", text("mst_kept"), true},
        {"cut short", text(record.substr(0, record.size() - 3)), true},
        {"an array", text(R"(["https://app.mirastel.com","mst_kept"])"), true},
        {"another service's record", text(R"({"service":"https://evil.example","token":"mst_kept"})"), true},
        {"a token that is a number", text(R"({"service":"https://app.mirastel.com","token":12})"), true},
        {"an empty token", text(R"({"service":"https://app.mirastel.com","token":""})"), true},
        {"a token too long",
         text(R"({"service":"https://app.mirastel.com","token":")" + std::string(kTokenFileTokenLimit + 1, 't') +
              "\"}"),
         true},
        {"a huge file", text(record + std::string(1 << 20, ' ')), true},
        {"a link to a good record",
         [&](const std::filesystem::path& file, const std::filesystem::path& dir) {
             // The target holds a record that would be accepted in place, so the refusal must come
             // from the link. It lies in the data folder, outside the store's own.
             write_file(dir / "elsewhere", record);
             std::filesystem::create_symlink(dir / "elsewhere", file);
         },
         true},
        {"a folder",
         [](const std::filesystem::path& file, const std::filesystem::path&) {
             // The inner folder makes this one non-empty, so a plain remove could not delete it;
             // the store leaves it in place and still reports no token.
             std::filesystem::create_directories(file / "inside");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        const TokenFileStore store(data.path());
        // The store's own name for the service, from a record it wrote.
        ASSERT_TRUE(store.write(kService, "mst_kept"));
        const auto dir = token_files_directory(data.path());
        const auto file = dir / names_in(dir).at(0);
        // The name must be free before the case is made, since create_symlink fails on an existing
        // path.
        std::filesystem::remove(file);
        c.make(file, data.path());

        const auto read = store.read(kService);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, std::nullopt);
        // symlink_status doesn't follow links, so a link left behind would count as existing
        // whatever its target.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(file)), !c.deleted);
        if (c.deleted) {
            // The next write takes the place again.
            ASSERT_TRUE(store.write(kService, "mst_new"));
            EXPECT_EQ(kept(store, kService), std::optional<std::string>("mst_new"));
        }
    }
}

// Two windows keep tokens for the same service at once: every read finds one of the tokens
// whole, never a part or a mixture, and no temporary file is left.
TEST(TokenFile, WritersAtOnceLeaveOneWholeRecord) {
    TempDir data;
    const TokenFileStore first(data.path());
    const TokenFileStore second(data.path());
    // The tokens differ in letter and length, 3004 and 2004 bytes, so a cut or mixed record equals
    // neither.
    const std::string a = "mst_" + std::string(3000, 'a');
    const std::string b = "mst_" + std::string(2000, 'b');
    // Writing once before the threads start means a read that finds no token is a failure, not an
    // early read.
    ASSERT_TRUE(first.write(kService, a));
    std::atomic<bool> failed{false};
    std::thread one([&] {
        for (int i = 0; i < 150; ++i)
            if (!first.write(kService, a)) failed = true;
    });
    std::thread two([&] {
        for (int i = 0; i < 150; ++i)
            if (!second.write(kService, b)) failed = true;
    });
    int reads = 0;
    for (; reads < 300; ++reads) {
        const auto token = first.read(kService);
        ASSERT_TRUE(token);
        ASSERT_TRUE(*token == a || *token == b) << "a torn record: " << token->value_or("(none)").size() << " bytes";
    }
    one.join();
    two.join();
    EXPECT_FALSE(failed);
    // Both stores give the service the same file name, so 301 writes leave one file.
    EXPECT_EQ(names_in(token_files_directory(data.path())).size(), 1u);
}

}  // namespace
}  // namespace mirastel::test
