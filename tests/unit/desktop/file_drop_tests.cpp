// Dragged files become host events and never reach the page; other drags stay the engine's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/file_drop.hpp"

namespace mirastel::desktop {
namespace {

using bridge::Json;

// A uri-list is read line by line: an entry counts only if its address is a file one with no host
// or with localhost, and percent escapes are decoded as UTF-8 bytes, so %C3%A4 becomes ä. Comment
// lines, blank lines, web and mail addresses and files on another server are skipped without
// spoiling their neighbours, as the list that yields just /x shows.
TEST(FileDropTest, FilePathsOfAnAddressList) {
    struct Case {
        const char* list;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"file:///home/ana/notes.txt\r\nfile:///srv/drop/a%20b%C3%A4.png\r\n",
         {"/home/ana/notes.txt", "/srv/drop/a bä.png"}},
        {"# a comment\nfile://localhost/etc/hosts\n\n", {"/etc/hosts"}},
        {"https://example.org/\r\nfile:///x\r\nmailto:a@b.c", {"/x"}},
        {"file://server.example/share/file", {}},
        {"https://example.org/", {}},
        {"not an address at all", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(file_paths(c.list), c.paths) << c.list;
}

struct Recorded {
    std::vector<std::pair<std::string, Json>> events;
    // The callback writes through this, so a Recorded must stay where it was built; a copy or move
    // would leave the tracker pointing at the old object. Declaring events first means it exists
    // before the tracker can report anything.
    FileDropTracker tracker{
        [this](std::string_view event, Json payload) { events.emplace_back(std::string(event), std::move(payload)); }};
};

// Only the addresses matter: they stand for two separate drags, although both values are 0.
const int drag_a = 0, drag_b = 0;

TEST(FileDropTest, AFileDragIsAnnouncedAndDroppedWithoutALeave) {
    using Motion = FileDropTracker::Motion;
    Recorded r;
    // The first motion asks for the addresses and later ones wait, so no event goes out until
    // data() has shown that files are carried.
    EXPECT_EQ(r.tracker.motion(&drag_a, true, {5, 6}), Motion::request_data);
    EXPECT_EQ(r.tracker.motion(&drag_a, true, {7, 8}), Motion::wait);
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.tracker.data(&drag_a, "file:///srv/drop/one\r\nfile:///srv/drop/two\r\n"));
    EXPECT_EQ(r.tracker.motion(&drag_a, true, {9, 10}), Motion::accept);
    // The toolkit sends a leave right before the drop.
    EXPECT_TRUE(r.tracker.leave(&drag_a));
    EXPECT_EQ(r.tracker.drop(&drag_a, {11, 12}), FileDropTracker::Drop::accept);
    r.tracker.settle_leave();

    // The enter event takes the latest position known when the data came, 7,8 and not 5,6.
    // Comparing the whole list also proves that the leave before the drop produced no drag-leave.
    const Json paths = {"/srv/drop/one", "/srv/drop/two"};
    const std::vector<std::pair<std::string, Json>> expected = {
        {"drag-enter", {{"paths", paths}, {"position", {{"x", 7}, {"y", 8}}}}},
        {"drag-over", {{"position", {{"x", 9}, {"y", 10}}}}},
        {"drag-drop", {{"paths", paths}, {"position", {{"x", 11}, {"y", 12}}}}},
    };
    EXPECT_EQ(r.events, expected);
}

TEST(FileDropTest, AFileDragThatLeavesIsAnnouncedAsALeave) {
    Recorded r;
    r.tracker.motion(&drag_a, true, {1, 1});
    r.tracker.data(&drag_a, "file:///srv/drop/one");
    // leave() only marks the drag as possibly gone; the event comes from settle_leave(), once no
    // drop has followed.
    EXPECT_TRUE(r.tracker.leave(&drag_a));
    r.tracker.settle_leave();
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1], (std::pair<std::string, Json>{"drag-leave", nullptr}));
    // Coming back is a new drag that is asked for its addresses again.
    EXPECT_EQ(r.tracker.motion(&drag_a, true, {2, 2}), FileDropTracker::Motion::request_data);
}

TEST(FileDropTest, DragsWithoutFilesAreLeftToTheEngine) {
    using Motion = FileDropTracker::Motion;
    Recorded r;
    // Selected text offers no address list at all.
    EXPECT_EQ(r.tracker.motion(&drag_a, false, {1, 1}), Motion::pass);
    EXPECT_EQ(r.tracker.motion(&drag_a, false, {2, 2}), Motion::pass);
    EXPECT_FALSE(r.tracker.leave(&drag_a));
    EXPECT_EQ(r.tracker.drop(&drag_a, {2, 2}), FileDropTracker::Drop::pass);

    // A dragged link offers addresses, but none of a file: after asking, the engine takes over.
    EXPECT_EQ(r.tracker.motion(&drag_b, true, {1, 1}), Motion::request_data);
    // True means that the list answered the tracker's own request, not that it held files. With
    // that request used up, the same call below returns false and the data is left to the engine.
    EXPECT_TRUE(r.tracker.data(&drag_b, "https://example.org/"));
    EXPECT_EQ(r.tracker.motion(&drag_b, true, {2, 2}), Motion::pass);
    EXPECT_FALSE(r.tracker.data(&drag_b, "https://example.org/"));  // the engine's own request
    EXPECT_FALSE(r.tracker.leave(&drag_b));
    EXPECT_EQ(r.tracker.drop(&drag_b, {2, 2}), FileDropTracker::Drop::pass);
    EXPECT_TRUE(r.events.empty());
}

TEST(FileDropTest, ADropBeforeTheAddressesArriveIsRefused) {
    Recorded r;
    r.tracker.motion(&drag_a, true, {1, 1});
    EXPECT_TRUE(r.tracker.leave(&drag_a));
    EXPECT_EQ(r.tracker.drop(&drag_a, {1, 1}), FileDropTracker::Drop::refuse);
    r.tracker.settle_leave();
    // The refused drop ended the drag, so addresses that arrive late are not claimed and cannot
    // announce a drag that is already over.
    EXPECT_FALSE(r.tracker.data(&drag_a, "file:///srv/drop/late"));
    EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace mirastel::desktop
