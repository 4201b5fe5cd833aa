// Where the program keeps its data, and how the folder is made.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "harness/scoped_env.hpp"
#include "harness/temp_dir.hpp"
#include "support/data_directory.hpp"

namespace mirastel {
namespace {

// Checks how data_directory picks its base folder and how prepare_data_directory makes a folder or
// reports failure. An absolute XDG_DATA_HOME wins, then a non-empty HOME with .local/share, then
// the home folder in the user database, which database_home reads for the expected paths. The
// creation tests work under a TempDir, so the user's own data folder isn't touched.
std::string database_home() {
    return getpwuid(getuid())->pw_dir;
}

TEST(DataDirectory, FollowsXdgDataHomeOnlyWhenAbsolute) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/data", "/home/ann", "/srv/data/com.mirastel.desktop"},
        {"relative/data", "/home/ann", "/home/ann/.local/share/com.mirastel.desktop"},
        {"", "/home/ann", "/home/ann/.local/share/com.mirastel.desktop"},
        {nullptr, "/home/ann", "/home/ann/.local/share/com.mirastel.desktop"},
        {nullptr, "", database_home() + "/.local/share/com.mirastel.desktop"},
        {nullptr, nullptr, database_home() + "/.local/share/com.mirastel.desktop"},
    };
    // Null becomes nullopt, for an unset variable, while "" stays a variable set to empty text;
    // the rows cover both, and both must fall through to the next source.
    const auto optional_text = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
    for (const auto& c : cases) {
        test::ScopedEnv xdg("XDG_DATA_HOME", optional_text(c.xdg));
        test::ScopedEnv home("HOME", optional_text(c.home));
        const auto dir = data_directory("com.mirastel.desktop");
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->string(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
    }
}

TEST(DataDirectory, IsCreatedWithParentsAndIsPrivate) {
    test::TempDir tmp;
    const auto dir = tmp.path() / "a" / "b" / "com.mirastel.desktop";
    ASSERT_TRUE(prepare_data_directory(dir));
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits: 040700 &
    // 0777 is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second start finds it in place.
    EXPECT_TRUE(prepare_data_directory(dir));
}

TEST(DataDirectory, ReportsWhyItCannotBeCreated) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    // The link's target is never made, so the name is taken although following it finds nothing.
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
    // A path that exists but is no directory is no data directory either: nothing would persist.
    for (const auto& dir : {tmp / "file" / "com.mirastel.desktop", tmp / "file", tmp / "dangling"}) {
        SCOPED_TRACE(dir.string());
        const auto result = prepare_data_directory(dir);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Not a directory (os error 20)");
    }
}

}  // namespace
}  // namespace mirastel
