// Reading release manifests: fields, types, duplicates, dates, platforms, single address.

#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace mirastel::updater {
namespace {

using bridge::Json;

// Hands read_manifest both the parsed value and the text it came from. The cases have to be
// well-formed JSON, because a syntax error would come up in Json::parse, before read_manifest
// could return an error of its own.
Result<ReleaseManifest> read(const std::string& text) {
    const Json raw = Json::parse(text);
    return read_manifest(raw, text);
}

TEST(ReleaseManifest, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Where two things are wrong, the expected text shows which one is reported: a manifest with
    // only a version lacks both url and signature, and the url is named. The members name and
    // version fill the same field, so having both is a duplicate, and a second notes counts even
    // when it is null. A missing url has one text at the top level and another inside a platform
    // entry.
    const Case cases[] = {
        {R"({"version":"0.3.0","version":"0.4.0","url":"https://a/x","signature":"s"})", "duplicate field `version`"},
        {R"({"name":"0.3.0","version":"0.4.0","url":"https://a/x","signature":"s"})", "duplicate field `version`"},
        {R"({"version":"0.3.0","notes":"a","url":"https://a/x","signature":"s","notes":null})",
         "duplicate field `notes`"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/x","url":"https://a/y","signature":"s"}}})",
         "duplicate field `url`"},
        {R"({"version":"0.3.0"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.3.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.3.0","url":"https://a/x"})", "the `signature` field was not set on the updater response"},
        {R"({"notes":"n","url":"https://a/x","signature":"s"})", "missing field `version`"},
        {R"({"version":"0.3","url":"https://a/x","signature":"s"})",
         "unexpected end of input while parsing patch version number"},
        {R"({"version":"0.3.0","pub_date":"yesterday","url":"https://a/x","signature":"s"})",
         "invalid value for `pub_date`: the year must be 4 digits"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "missing field `url`"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/x"}}})", "missing field `signature`"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"/x","signature":"s"}}})",
         "relative URL without a base"},
        {R"({"version":"0.3.0","url":"x.AppImage","signature":"s"})", "relative URL without a base"},
    };
    for (const auto& c : cases) {
        const auto manifest = read(c.text);
        ASSERT_FALSE(manifest) << c.text;
        EXPECT_EQ(manifest.error().message, c.message) << c.text;
    }
}

TEST(ReleaseManifest, ReadsReleaseControlMembers) {
    const auto plain = read(R"({"version":"0.3.0","url":"https://a/x","signature":"s"})");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->rollout_percent, 100u);
    EXPECT_FALSE(plain->paused);
    EXPECT_TRUE(plain->withdrawn.empty());

    // Zero percent has to stay 0 and not fall back to the 100 that a missing or null percentage
    // gets.
    const auto staged = read(R"({"version":"0.3.0","url":"https://a/x","signature":"s",
        "rollout":{"percent":0,"paused":true},"withdrawn":["v0.2.5","0.2.6+b"]})");
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(staged->rollout_percent, 0u);
    EXPECT_TRUE(staged->paused);
    ASSERT_EQ(staged->withdrawn.size(), 2u);
    // The listed v0.2.5 matches 0.2.5, so a leading v does not count. Build metadata does: 0.2.6+b
    // is withdrawn while plain 0.2.6 is not. The parse results are dereferenced unchecked, so the
    // literals here have to be full versions.
    EXPECT_TRUE(staged->withdraws(*semver::parse("0.2.5")));
    EXPECT_TRUE(staged->withdraws(*semver::parse("0.2.6+b")));
    EXPECT_FALSE(staged->withdraws(*semver::parse("0.2.6")));

    // Null members are absent members; a rollout without a percentage reaches everyone.
    const auto nulls = read(R"({"version":"0.3.0","url":"https://a/x","signature":"s",
        "rollout":{"percent":null,"paused":null},"withdrawn":null})");
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_EQ(nulls->rollout_percent, 100u);

    struct Case {
        const char* members;
        const char* message;
    };
    // 101 and -1 lie just outside the range whose lower end, 0, is accepted above. The texts name
    // the JSON type found, so 50.5 is reported as a floating point, and 50 in place of the object
    // as an integer. A repeated rollout is refused even when both are empty.
    const Case refused[] = {
        {R"("rollout":{"percent":101})",
         "invalid value for `rollout`.`percent`: integer `101`, expected a whole number from 0 to 100"},
        {R"("rollout":{"percent":-1})",
         "invalid value for `rollout`.`percent`: integer `-1`, expected a whole number from 0 to 100"},
        {R"("rollout":{"percent":50.5})",
         "invalid value for `rollout`.`percent`: floating point `50.5`, expected a whole number from 0 to 100"},
        {R"("rollout":50)", "invalid type: integer `50`, expected a rollout"},
        {R"("rollout":{"paused":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"("withdrawn":"0.2.0")", "invalid type: string \"0.2.0\", expected a list of versions"},
        {R"("withdrawn":[2])", "invalid type: integer `2`, expected a version"},
        {R"("withdrawn":["0.2"])",
         "invalid value for `withdrawn`: unexpected end of input while parsing patch version number"},
        {R"("rollout":{},"rollout":{})", "duplicate field `rollout`"},
    };
    for (const auto& c : refused) {
        // The common part ends in a comma and the closing brace comes last, so each fragment must
        // consist of complete members without a comma at the end.
        const std::string text =
            std::string(R"({"version":"0.3.0","url":"https://a/x","signature":"s",)") + c.members + "}";
        const auto manifest = read(text);
        ASSERT_FALSE(manifest) << text;
        EXPECT_EQ(manifest.error().message, c.message) << text;
    }
}

TEST(ReleaseManifest, WrongTypesGiveAnInvalidTypeText) {
    // The wrong type sits at different depths: the whole document, a top-level field, the
    // platforms value, or a member inside a platform entry.
    const char* cases[] = {
        R"({"version":3,"url":"https://a/x","signature":"s"})",
        R"({"version":"0.3.0","notes":["a"],"url":"https://a/x","signature":"s"})",
        R"({"version":"0.3.0","pub_date":20240501,"url":"https://a/x","signature":"s"})",
        R"({"version":"0.3.0","platforms":["linux-x86_64"]})",
        R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/x","signature":true}}})",
        R"({"version":"0.3.0","url":"https://a/x","signature":7})",
        R"(["0.3.0"])",
    };
    for (const char* text : cases) {
        const auto manifest = read(text);
        ASSERT_FALSE(manifest) << text;
        // Only the beginning is compared, so the wording after it may change without breaking this
        // test.
        EXPECT_TRUE(manifest.error().message.starts_with("invalid type: ")) << manifest.error().message;
    }
}

TEST(ReleaseManifest, ReadsOptionalFieldsAndIgnoresOthers) {
    // Both leading v characters are dropped, so vv0.3.0 is read as 0.3.0.
    const auto single = read(R"({"version":"vv0.3.0","notes":null,"url":"https://a/x","signature":"s","extra":[1,2]})");
    ASSERT_TRUE(single) << single.error().message;
    EXPECT_EQ(single->version.to_string(), "0.3.0");
    EXPECT_FALSE(single->notes);
    EXPECT_FALSE(single->pub_date);
    ASSERT_TRUE(single->single);
    EXPECT_EQ(single->single->url, "https://a/x");

    // Platforms replace the top-level address; other members of an entry, and repeated members
    // of other names, are of no concern.
    const auto platforms = read(R"({"name":"0.3.0","pub_date":"2024-05-01T12:00:00Z","extra":1,"extra":2,
        "platforms":{"linux-x86_64":{"url":"https://a/x","signature":"s","size":12}},"url":"not read"})");
    // With no version member present, name alone supplies the required version.
    ASSERT_TRUE(platforms) << platforms.error().message;
    ASSERT_TRUE(platforms->platforms);
    EXPECT_EQ(platforms->platforms->at("linux-x86_64").signature, "s");
    // The top-level url would be refused as a relative address if it were used, and it has no
    // signature beside it, so accepting this manifest shows that neither is checked once platforms
    // are given.
    EXPECT_FALSE(platforms->single);
}

}  // namespace
}  // namespace mirastel::updater
