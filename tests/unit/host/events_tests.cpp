// The listener table behind the `event` group and the host's own events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/core_script.hpp"
#include "host/event_hub.hpp"

namespace mirastel::host {
namespace {

using bridge::Json;

// A channel that records what it was sent, as the page would receive it.
struct Recorder {
    std::vector<Json> messages;
    std::vector<std::uint64_t> indices;
    // Stays empty until the channel ends, then holds the message count reported with the end.
    std::optional<std::uint64_t> ended;
    // Both callbacks write into this recorder through this, so it must stay in place as long as
    // the channel can still send or end.
    bridge::Channel channel() {
        return bridge::Channel(
            [this](std::uint64_t index, Json message) {
                indices.push_back(index);
                messages.push_back(std::move(message));
            },
            [this](std::uint64_t count) { ended = count; });
    }
};

TEST(EventHubTest, EventsReachTheListenersOfTheirNameAndWindow) {
    EventHub hub;
    Recorder main_drop, main_theme, other_drop;
    // A caller is a window label and a page number. Emitting to a window goes by the label, while
    // removing listeners goes by the page.
    const bridge::Caller main_page{"main", 7}, other_page{"other", 8};
    const auto main_drop_id = hub.listen(main_page, "drag-drop", main_drop.channel());
    hub.listen(main_page, "theme-changed", main_theme.channel());
    hub.listen(other_page, "drag-drop", other_drop.channel());

    // The first event names no window and reaches both drag-drop listeners; the second is for main
    // alone. That gives two messages in main_drop and one in other_drop.
    hub.emit("drag-drop", Json{{"paths", {"/srv/drop/a b.txt"}}});
    hub.emit("drag-drop", "only main", std::string_view("main"));

    ASSERT_EQ(main_drop.messages.size(), 2u);
    EXPECT_EQ(main_drop.messages[0],
              (Json{{"event", "drag-drop"}, {"id", main_drop_id}, {"payload", {{"paths", {"/srv/drop/a b.txt"}}}}}));
    EXPECT_EQ(main_drop.messages[1]["payload"], "only main");
    // Message indices start at 0 and rise by one for each message on the channel.
    EXPECT_EQ(main_drop.indices, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(other_drop.messages.size(), 1u);
    EXPECT_TRUE(main_theme.messages.empty());
}

TEST(EventHubTest, OnlyTheRegisteringPageRemovesAListenerAndItsChannelEnds) {
    EventHub hub;
    Recorder recorder;
    const bridge::Caller page{"main", 3};
    const auto id = hub.listen(page, "x", recorder.channel());
    hub.emit("x", 1);

    // Another page in the same window and a wrong event name are both refused, and neither attempt
    // disturbs the listener, since the matching call afterwards still succeeds.
    EXPECT_FALSE(hub.unlisten(bridge::Caller{"main", 4}, "x", id));
    EXPECT_FALSE(hub.unlisten(page, "y", id));
    EXPECT_TRUE(hub.unlisten(page, "x", id));
    // The end reports how many messages went out before it, here the single emit above.
    EXPECT_EQ(recorder.ended, 1u);
    hub.emit("x", 2);
    EXPECT_EQ(recorder.messages.size(), 1u);
    EXPECT_FALSE(hub.unlisten(page, "x", id));
}

TEST(EventHubTest, ForgettingAPageDropsItsListenersOnly) {
    EventHub hub;
    Recorder old_page, new_page;
    hub.listen({"main", 1}, "x", old_page.channel());
    hub.listen({"main", 2}, "x", new_page.channel());
    // Both pages live in the window main, so only the page number tells their listeners apart.
    hub.forget_page(1);
    hub.emit("x", nullptr);
    EXPECT_TRUE(old_page.messages.empty());
    EXPECT_EQ(new_page.messages.size(), 1u);
    EXPECT_EQ(hub.listener_count(), 1u);
}

TEST(EventHubTest, EventNames) {
    // Letters, digits and - / : _ are accepted. An empty name, spaces, dots, quotes and non-ASCII
    // letters are not.
    for (const char* good : {"drag-drop", "a/b:c_d", "X9"}) EXPECT_TRUE(EventHub::valid_event_name(good)) << good;
    for (const char* bad : {"", "a b", "a.b", "x\"y", "ä"}) EXPECT_FALSE(EventHub::valid_event_name(bad)) << bad;
}

TEST(ChannelArgumentTest, OnlyTheBridgeCoresFormIsAChannel) {
    // Only an object whose __channel__ is a non-negative whole number counts; the same number as
    // text or as a fraction is refused.
    EXPECT_EQ(channel_id(Json{{"__channel__", 12}}), 12u);
    for (const Json& not_a_channel : {Json(12), Json("__channel__:12"), Json{{"__channel__", -1}},
                                      Json{{"__channel__", "12"}}, Json{{"__channel__", 1.5}}, Json::object()})
        EXPECT_EQ(channel_id(not_a_channel), std::nullopt) << not_a_channel.dump();
}

TEST(ChannelArgumentTest, MessageScriptsAreAsciiWhateverTheMessage) {
    const auto script = channel_message_script(3, 9, Json{{"t", "\"); alert(1); (\"\u2028</script>\xc3\xa4"}});
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the comparison.
    for (const unsigned char c : script) EXPECT_LT(c, 0x80);
    EXPECT_TRUE(script.starts_with("window.__HOST_IPC__&&window.__HOST_IPC__.deliver(3,9,{"));
    // U+2028 must appear as a six-character ASCII escape, not as its raw bytes.
    EXPECT_NE(script.find("\\u2028"), std::string::npos);
}

// The scripts are filled in from templates: a message that reads like a placeholder stays as sent.
TEST(ChannelArgumentTest, MessagesThatLookLikePlaceholdersArriveAsSent) {
    // If the placeholders were replaced one after another over the whole text, a later pass would
    // also rewrite the ones inside the message. The single $ at the end covers a marker that is
    // never closed.
    const Json message{{"t", "$CHANNEL$ $INDEX$ $MESSAGE$ $COUNT$ $"}};
    const auto script = channel_message_script(3, 9, message);
    EXPECT_TRUE(script.starts_with("window.__HOST_IPC__&&window.__HOST_IPC__.deliver(3,9," + message.dump() + ");"))
        << script;
    EXPECT_TRUE(channel_end_script(3, 10).starts_with("window.__HOST_IPC__&&window.__HOST_IPC__.end(3,10);"));
}

}  // namespace
}  // namespace mirastel::host
