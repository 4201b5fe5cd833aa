// Reading release manifests: fields, types, duplicates, dates, platforms, single address.

#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace mirastel::updater {
namespace {

using bridge::Json;

// Feeds small JSON texts through one helper to the release manifest reader and checks the fields
// it fills in or the error text it returns. The helper parses the text and hands the reader both
// the parsed value and the text itself; input that is not JSON at all would make the parse throw,
// so the texts have to be well-formed. The tests go from refused manifests through rollout and
// withdrawal to optional, unknown and signed members, with refusals kept in tables.
Result<ReleaseManifest> read(const std::string& text) {
    const Json raw = Json::parse(text);
    // A parsed JSON object holds one value per name, so a repeated member can no longer be seen in
    // `raw`. The text goes along for finding duplicates such as two `version` members.
    return read_manifest(raw, text);
}

TEST(ReleaseManifest, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    // `name` and `version` are two spellings of one member, so having both counts as a duplicate,
    // and a repeat with null counts too. With neither address nor signature, the address is the
    // one reported. The texts for a missing member differ between the top level and an entry of
    // `platforms`.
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
        // error() has meaning only after a failure, so a manifest that reads unexpectedly ends the
        // test here.
        ASSERT_FALSE(manifest) << c.text;
        EXPECT_EQ(manifest.error().message, c.message) << c.text;
    }
}

TEST(ReleaseManifest, ReadsReleaseControlMembers) {
    const auto plain = read(R"({"version":"0.3.0","url":"https://a/x","signature":"s"})");
    ASSERT_TRUE(plain) << plain.error().message;
    // Without a `rollout` member the release is for everyone and is not paused.
    EXPECT_EQ(plain->rollout_percent, 100u);
    EXPECT_FALSE(plain->paused);
    EXPECT_TRUE(plain->withdrawn.empty());

    const auto staged = read(R"({"version":"0.3.0","url":"https://a/x","signature":"s",
        "rollout":{"percent":0,"paused":true},"withdrawn":["v0.2.5","0.2.6+b"]})");
    ASSERT_TRUE(staged) << staged.error().message;
    // 0 is a value in its own right and must not be taken for an absent percentage, which reads as
    // 100.
    EXPECT_EQ(staged->rollout_percent, 0u);
    EXPECT_TRUE(staged->paused);
    ASSERT_EQ(staged->withdrawn.size(), 2u);
    EXPECT_TRUE(staged->withdraws(*semver::parse("0.2.5")));
    EXPECT_TRUE(staged->withdraws(*semver::parse("0.2.6+b")));
    // Build metadata counts in the comparison: the entry `0.2.6+b` withdraws that build but not
    // plain 0.2.6, while the entry `v0.2.5` covers 0.2.5 without its `v`.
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
    // 101 and -1 lie just outside the accepted 0 to 100, and 50.5 is inside it but not whole. One
    // unreadable entry in `withdrawn` refuses the whole manifest instead of being skipped. Two
    // empty rollouts are still a duplicate, although neither says anything.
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
        // The members are spliced into a manifest that is otherwise complete, so they are the one
        // thing that can be refused.
        const std::string text =
            std::string(R"({"version":"0.3.0","url":"https://a/x","signature":"s",)") + c.members + "}";
        const auto manifest = read(text);
        ASSERT_FALSE(manifest) << text;
        EXPECT_EQ(manifest.error().message, c.message) << text;
    }
}

TEST(ReleaseManifest, WrongTypesGiveAnInvalidTypeText) {
    // The wrong type sits at different depths: a top-level member, the signature inside a platform
    // entry, and last the document itself, an array instead of an object.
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
        EXPECT_TRUE(manifest.error().message.starts_with("invalid type: ")) << manifest.error().message;
    }
}

TEST(ReleaseManifest, ReadsOptionalFieldsAndIgnoresOthers) {
    const auto single = read(R"({"version":"vv0.3.0","notes":null,"url":"https://a/x","signature":"s","extra":[1,2]})");
    ASSERT_TRUE(single) << single.error().message;
    // Both leading `v`s are dropped before the version is parsed.
    EXPECT_EQ(single->version.to_string(), "0.3.0");
    EXPECT_FALSE(single->notes);
    EXPECT_FALSE(single->pub_date);
    ASSERT_TRUE(single->single);
    EXPECT_EQ(single->single->url, "https://a/x");

    // Platforms replace the top-level address; other members of an entry, and repeated members
    // of other names, are of no concern.
    const auto platforms = read(R"({"name":"0.3.0","pub_date":"2024-05-01T12:00:00Z","extra":1,"extra":2,
        "platforms":{"linux-x86_64":{"url":"https://a/x","signature":"s","size":12}},"url":"not read"})");
    // The top-level `url` here is not an absolute address and has no signature beside it, so
    // reading it would fail. Success shows that it is skipped once `platforms` is present, and
    // that `name` is accepted in place of `version`.
    ASSERT_TRUE(platforms) << platforms.error().message;
    ASSERT_TRUE(platforms->platforms);
    EXPECT_EQ(platforms->platforms->at("linux-x86_64").signature, "s");
    EXPECT_FALSE(platforms->single);
}

// The members the publisher signs with every manifest: a serial, an expiry, and each package's
// size and digest. Absent they read as nothing (the check requires them of a signed manifest);
// present, they must be what they claim.
TEST(ReleaseManifest, ReadsTheSignedMembersStrictly) {
    const std::string digest(64, 'a');
    const auto read_ok =
        read(R"({"version":"0.3.0","serial":9007199254740991,"expires":"2027-02-03T10:00:00+01:00","platforms":{)"
             R"("linux-x86_64":{"url":"https://a/x","signature":"s","size":0,"sha256":")" +
             digest + R"("}}})");
    ASSERT_TRUE(read_ok) << read_ok.error().message;
    // 2^53 - 1, the largest serial accepted; above 2^53 a double no longer holds every whole
    // number.
    EXPECT_EQ(read_ok->serial, 9007199254740991u);
    ASSERT_TRUE(read_ok->expires);
    // The offset survives reading and formatting; the time is not turned into 09:00:00Z.
    EXPECT_EQ(rfc3339::format(*read_ok->expires), "2027-02-03T10:00:00+01:00");
    const auto& entry = read_ok->platforms->at("linux-x86_64");
    EXPECT_EQ(entry.size, 0u);
    EXPECT_EQ(entry.sha256, digest);

    const auto single =
        read(R"({"version":"0.3.0","url":"https://a/x","signature":"s","size":12,"sha256":")" + digest + R"("})");
    ASSERT_TRUE(single) << single.error().message;
    EXPECT_EQ(single->single->size, 12u);
    EXPECT_FALSE(single->serial);

    struct Case {
        std::string members;  // added to a single-address manifest
        const char* message;
    };
    // 0 and 9007199254740992 (2^53) are the nearest whole numbers outside the serial's range.
    // Numbers written as strings are refused, not converted. For `expires`, a string that is no
    // date and a value that is no string give different texts. The 64 `A`s have the right length
    // and fail on their case alone.
    const Case cases[] = {
        {R"("serial":0)", "invalid value for `serial`: integer `0`, expected a whole number from 1 below 2^53"},
        {R"("serial":-3)", "invalid value for `serial`: integer `-3`, expected a whole number from 1 below 2^53"},
        {R"("serial":9007199254740992)",
         "invalid value for `serial`: integer `9007199254740992`, expected a whole number from 1 below 2^53"},
        {R"("serial":1.5)",
         "invalid value for `serial`: floating point `1.5`, expected a whole number from 1 below 2^53"},
        {R"("serial":"7")", "invalid value for `serial`: string \"7\", expected a whole number from 1 below 2^53"},
        {R"("expires":"soon")", "invalid value for `expires`: the year must be 4 digits"},
        {R"("expires":5)", "invalid type: integer `5`, expected a string"},
        {R"("size":-1)", "invalid value for `size`: integer `-1`, expected a whole number of bytes"},
        {R"("size":"1000")", "invalid value for `size`: string \"1000\", expected a whole number of bytes"},
        {R"("sha256":"ABC")", "invalid value for `sha256`: expected 64 lower-case hexadecimal digits"},
        {R"("sha256":")" + std::string(64, 'A') + R"(")",
         "invalid value for `sha256`: expected 64 lower-case hexadecimal digits"},
        {R"("serial":1,"serial":2)", "duplicate field `serial`"},
        {R"("size":1,"size":2)", "duplicate field `size`"},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"version":"0.3.0","url":"https://a/x","signature":"s",)" + c.members + "}";
        const auto manifest = read(text);
        // A manifest that reads by mistake yields the word `read`, which matches no expected
        // message. That reports the case without touching error() and lets the loop go on to the
        // next one.
        EXPECT_EQ(manifest ? "read" : manifest.error().message, c.message) << text;
    }
}

}  // namespace
}  // namespace mirastel::updater
