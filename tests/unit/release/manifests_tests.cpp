// What the release tool decides from the published manifests and records: the release a
// withdrawal falls back on, the rollout changes, and the manifests it writes, read back through
// the updater's reader.

#include <gtest/gtest.h>

#include "manifests.hpp"

namespace mirastel::release {
namespace {

semver::Version v(const char* text) {
    return *semver::parse(text);
}

PublishedRelease release_of(const char* version, std::vector<std::string> channels, bool paused = false) {
    return {v(version), Json{{"version", version}}, std::move(channels), paused};
}

TEST(Withdrawal, FallsBackOnTheNewestReleaseTheChannelOfferedNeitherWithdrawnNorPaused) {
    const std::vector<PublishedRelease> releases = {
        release_of("0.1.0", {kStable, kBeta}),
        release_of("0.2.0", {kStable, kBeta}),
        release_of("0.2.5", {kStable, kBeta}, true),
        release_of("0.3.0", {kStable, kBeta}),
        release_of("0.3.1", {kBeta}),
        release_of("0.4.0-rc.1", {kBeta}),
    };
    struct Case {
        const char* channel;
        std::vector<std::string> withdrawn;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {kStable, {"0.3.0"}, "0.2.0"},  // 0.3.1 went to beta/ only, 0.2.5 is paused
        {kBeta, {"0.4.0-rc.1"}, "0.3.1"},
        {kBeta, {"0.4.0-rc.1", "0.3.1", "0.3.0"}, "0.2.0"},
        {kStable, {"0.3.0", "0.2.0", "0.1.0"}, nullptr},
        {kStable, {}, "0.3.0"},
        {"nightly", {}, nullptr},
    };
    for (const auto& c : cases) {
        const auto* chosen = replacement(releases, c.channel, c.withdrawn);
        if (!c.expected) {
            EXPECT_EQ(chosen, nullptr) << c.channel;
            continue;
        }
        ASSERT_NE(chosen, nullptr) << c.channel;
        EXPECT_EQ(chosen->version.to_string(), c.expected) << c.channel;
    }
}

TEST(Withdrawal, ReadsTheChannelsAndPauseOfARecord) {
    struct Case {
        const char* version;
        const char* record;
        std::vector<std::string> channels;
        bool paused;
    };
    const Case cases[] = {
        {"0.3.1", R"({"version": "0.3.1", "channels": ["beta"]})", {kBeta}, false},
        {"0.3.1",
         R"({"version": "0.3.1", "rollout": {"percent": 5, "paused": true}, "channels": ["latest"]})",
         {kStable},
         true},
        // Written before records kept channels: a release by both, a pre-release by beta/.
        {"0.3.0", R"({"version": "0.3.0"})", {kStable, kBeta}, false},
        {"0.4.0-rc.1", R"({"version": "0.4.0-rc.1"})", {kBeta}, false},
        // Channels that are not a list of names count as none.
        {"0.3.0", R"({"version": "0.3.0", "channels": "latest"})", {}, false},
        {"0.3.0", R"({"version": "0.3.0", "rollout": {"paused": "yes"}})", {kStable, kBeta}, false},
    };
    for (const auto& c : cases) {
        const auto record = read_record(v(c.version), c.record);
        ASSERT_TRUE(record) << c.record;
        EXPECT_EQ(record->channels, c.channels) << c.record;
        EXPECT_EQ(record->paused, c.paused) << c.record;
        EXPECT_FALSE(record->manifest.contains(kChannelsMember)) << c.record;
    }
    EXPECT_FALSE(read_record(v("0.3.0"), "[1, 2]"));
    EXPECT_FALSE(read_record(v("0.3.0"), "{"));
}

TEST(Withdrawal, OffersTheReplacementWithTheChannelsWithdrawnListAndNoRollout) {
    const Json manifest = Json::parse(
        R"({"version": "0.3.0", "notes": "x", "pub_date": "2027-01-01T00:00:00Z", "platforms": {},
            "rollout": {"percent": 10}, "withdrawn": ["0.2.9", "0.3.0"]})");
    const PublishedRelease older{v("0.2.0"),
                                 Json::parse(R"({"version": "0.2.0", "notes": null, "pub_date": "2026-12-01T00:00:00Z",
                                                 "platforms": {"linux-x86_64-appimage": {"url": "https://a/b", "signature": "c"}},
                                                 "rollout": {"percent": 50}})"),
                                 {kStable},
                                 false};
    const auto offered = offer_instead(manifest, older);
    EXPECT_EQ(offered.dump(), R"({"version":"0.2.0","notes":null,"pub_date":"2026-12-01T00:00:00Z",)"
                              R"("platforms":{"linux-x86_64-appimage":{"url":"https://a/b","signature":"c"}},)"
                              R"("withdrawn":["0.2.9","0.3.0"]})");
}

TEST(Rollout, ChangesKeepTheOtherMember) {
    struct Case {
        const char* before;
        RolloutChange change;
        unsigned percent;
        const char* after;
    };
    const Case cases[] = {
        {"{}", RolloutChange::percent, 50, R"({"rollout":{"percent":50}})"},
        {R"({"rollout":{"percent":50}})", RolloutChange::pause, 0, R"({"rollout":{"percent":50,"paused":true}})"},
        {R"({"rollout":{"percent":50,"paused":true}})", RolloutChange::percent, 100, R"({"rollout":{"paused":true}})"},
        {R"({"rollout":{"paused":true}})", RolloutChange::resume, 0, "{}"},
        {R"({"rollout":"junk"})", RolloutChange::pause, 0, R"({"rollout":{"paused":true}})"},
        {"{}", RolloutChange::resume, 0, "{}"},
    };
    for (const auto& c : cases) {
        auto manifest = Json::parse(c.before);
        change_rollout(manifest, c.change, c.percent);
        EXPECT_EQ(manifest.dump(), c.after) << c.before;
    }
}

TEST(ReleaseManifest, ReadsBackAsTheUpdaterReadsIt) {
    const NewRelease release{v("0.4.0"),
                             "Notes with \"quotes\" and ünïcödé",
                             "2027-01-04T06:00:00Z",
                             {{"linux-x86_64-appimage", "https://downloads.example.org/download/0.4.0/M.AppImage",
                               "c2ln", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                              {"linux-x86_64-deb", "https://downloads.example.org/download/0.4.0/m.deb", "ZGVi", 0,
                               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
                             25};
    const auto manifest = release_manifest(release, {"0.3.0", "v0.3.0", "0.2.0"});
    const auto read = read_back(manifest_text(manifest));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->version.to_string(), "0.4.0");
    EXPECT_EQ(read->notes, release.notes);
    EXPECT_EQ(read->rollout_percent, 25u);
    ASSERT_TRUE(read->platforms);
    EXPECT_EQ(read->platforms->at("linux-x86_64-deb").url, "https://downloads.example.org/download/0.4.0/m.deb");
    EXPECT_EQ(read->withdrawn, (std::vector<semver::Version>{v("0.3.0"), v("0.2.0")}));
    EXPECT_EQ(manifest.at("platforms").at("linux-x86_64-appimage").at("size"), 3);
    EXPECT_EQ(manifest.at("platforms").at("linux-x86_64-deb").at("sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A full rollout writes no rollout member; no notes are null.
    const auto full = release_manifest({v("0.4.0"), std::nullopt, "2027-01-04T06:00:00Z", {}, 100}, {});
    EXPECT_FALSE(full.contains("rollout"));
    EXPECT_TRUE(full.at("notes").is_null());
    EXPECT_FALSE(full.contains("withdrawn"));
}

// A channel's serial and expiry: written last on a new manifest, in place on a published one; a
// serial that is not a positive integer JSON holds exactly counts as none.
TEST(ReleaseManifest, CarriesASerialAndAnExpiry) {
    auto manifest =
        Json::parse(R"({"version": "0.3.0", "url": "https://a/b", "signature": "c", "withdrawn": ["0.2.0"]})");
    stamp(manifest, 1, "2027-02-03T10:00:00Z");
    EXPECT_EQ(manifest.dump(), R"({"version":"0.3.0","url":"https://a/b","signature":"c","withdrawn":["0.2.0"],)"
                               R"("serial":1,"expires":"2027-02-03T10:00:00Z"})");
    stamp(manifest, 2, "2027-02-04T10:00:00Z");
    EXPECT_EQ(manifest.dump(), R"({"version":"0.3.0","url":"https://a/b","signature":"c","withdrawn":["0.2.0"],)"
                               R"("serial":2,"expires":"2027-02-04T10:00:00Z"})");
    EXPECT_TRUE(read_back(manifest_text(manifest)).has_value());

    struct Case {
        const char* manifest;
        std::uint64_t serial;
    };
    const Case cases[] = {
        {R"({"serial": 41})", 41},
        {R"({})", 0},
        {R"({"serial": -3})", 0},
        {R"({"serial": 1.5})", 0},
        {R"({"serial": "41"})", 0},
        {R"({"serial": 9007199254740991})", kMaxSerial},
        {R"({"serial": 9007199254740992})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(serial_of(Json::parse(c.manifest)), c.serial) << c.manifest;

    // 2027-01-04T06:00:00Z and 30 days on.
    EXPECT_EQ(utc_text(1799042400), "2027-01-04T06:00:00Z");
    EXPECT_EQ(utc_text(1799042400, 30), "2027-02-03T06:00:00Z");
}

}  // namespace
}  // namespace mirastel::release
