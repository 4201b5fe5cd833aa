// Update addresses (template, normalisation, parser texts) and the settings record.

#include <gtest/gtest.h>

#include "updater/settings.hpp"
#include "updater/url.hpp"

namespace mirastel::updater {
namespace {

using bridge::Json;

TEST(UpdateAddress, TemplateGivesThePlatformPathAndKeepsTheQuery) {
    const auto normalised = parse_url("https://mirastel.com/download/latest/update-{{target}}-{{arch}}.json");
    ASSERT_TRUE(normalised) << normalised.error().message;
    // Braces in a path are encoded in the normalised form; the encoded variables are replaced.
    EXPECT_EQ(normalised->text, "https://mirastel.com/download/latest/update-%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D.json");

    const TemplateValues values{"0.2.0", "linux", "x86_64", "appimage"};
    EXPECT_EQ(fill_template(normalised->text, values), "https://mirastel.com/download/latest/update-linux-x86_64.json");

    const auto with_query =
        parse_url("https://dl.example/{{bundle_type}}/u.json?v={{current_version}}&k={{bundle_type}}#top");
    ASSERT_TRUE(with_query) << with_query.error().message;
    EXPECT_EQ(with_query->text,
              "https://dl.example/%7B%7Bbundle_type%7D%7D/u.json?v={{current_version}}&k={{bundle_type}}#top");
    EXPECT_EQ(fill_template(with_query->text, {"1.0.0+b", "linux", "x86_64", "unknown"}),
              "https://dl.example/unknown/u.json?v=1.0.0%2Bb&k=unknown#top");
}

TEST(UpdateAddress, VersionIsPercentEncodedForPlusControlAndNonAscii) {
    EXPECT_EQ(percent_encode_version("0.2.0"), "0.2.0");
    EXPECT_EQ(percent_encode_version("1.0.0+b"), "1.0.0%2Bb");
    EXPECT_EQ(percent_encode_version(std::string("a\x01\x7f\xc3\xa4 b", 7)), "a%01%7F%C3%A4 b");
}

TEST(UpdateAddress, EncodedPartsStayAsTheyAre) {
    const auto url = parse_url("HTTPS://Example.COM:443/v/1.0.0%2Bb/a%2Fb");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->text, "https://example.com/v/1.0.0%2Bb/a%2Fb");
}

TEST(UpdateAddress, ParserTextsForBadAddresses) {
    struct Case {
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"download/update.json", "relative URL without a base"},
        {"https:///update.json", "empty host"},
        {"https://mirastel.com:99999/x", "invalid port number"},
        {"https://mirastel.com:abc/x", "invalid port number"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.input);
        ASSERT_FALSE(url) << c.input << " gave " << url->text;
        EXPECT_EQ(url.error().message, c.message) << c.input;
    }
}

TEST(UpdaterSettings, ReadsBothSpellingsAndRefusesInsecureOrKeylessSettings) {
    const auto secure = parse_updater_settings({{"endpoints", {"https://a.example/u.json", "https://b.example/u.json"}},
                                                {"pubkey", "key"},
                                                {"require-signed-version", true},
                                                {"dangerousAcceptInvalidCerts", true},
                                                {"dangerous-accept-invalid-hostnames", true}});
    ASSERT_TRUE(secure) << secure.error().message;
    EXPECT_EQ(secure->endpoints.size(), 2u);
    EXPECT_TRUE(secure->require_signed_version);
    EXPECT_TRUE(secure->accept_invalid_certs);
    EXPECT_TRUE(secure->accept_invalid_hostnames);
    EXPECT_FALSE(secure->allow_downgrades);
    EXPECT_FALSE(secure->insecure_transport);
    EXPECT_EQ(secure->stall_timeout, std::chrono::seconds(60));

    const char* https_text = "The configured updater endpoint must use a secure protocol like `https`.";
    struct Case {
        Json record;
        const char* message;
    };
    const Case refused[] = {
        {{{"endpoints", {"https://a.example/u.json", "http://b.example/u.json"}}, {"pubkey", "k"}}, https_text},
        {{{"endpoints", {"ftp://a.example/u.json"}}, {"pubkey", "k"}}, https_text},
        {{{"endpoints", {"https://a.example/u.json"}}}, "missing field `pubkey`"},
    };
    for (const auto& c : refused) {
        const auto settings = parse_updater_settings(c.record);
        ASSERT_FALSE(settings) << c.record.dump();
        EXPECT_EQ(settings.error().message, c.message) << c.record.dump();
    }

    for (const char* key : {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}) {
        const auto insecure =
            parse_updater_settings({{"endpoints", {"http://a.example/u.json"}}, {"pubkey", "k"}, {key, true}});
        ASSERT_TRUE(insecure) << key << ": " << insecure.error().message;
        EXPECT_TRUE(insecure->insecure_transport);
    }
}

// The beta channel's manifest: beside the endpoint's in its "beta" folder, or one of its own;
// a build whose endpoint has no "latest" folder and names none has no beta channel.
TEST(UpdaterSettings, TheBetaEndpointIsDerivedGivenOrAbsent) {
    const std::string pubkey = "key";
    struct Case {
        const char* name;
        Json record;
        std::vector<std::string> beta;  // empty: no beta channel
    };
    const Case cases[] = {
        {"derived from /latest/",
         {{"endpoints", {"https://dl.example/download/latest/u.json"}}, {"pubkey", pubkey}},
         {"https://dl.example/download/beta/u.json"}},
        {"no /latest/ in the path",
         {{"endpoints", {"https://updates.example.org/mirastel/u.json"}}, {"pubkey", pubkey}},
         {}},
        {"/latest/ only in the query",
         {{"endpoints", {"https://updates.example.org/u.json?dir=/latest/"}}, {"pubkey", pubkey}},
         {}},
        {"one of two endpoints without /latest/",
         {{"endpoints", {"https://a.example/latest/u.json", "https://b.example/u.json"}}, {"pubkey", pubkey}},
         {}},
        {"given",
         {{"endpoints", {"https://updates.example.org/u.json"}},
          {"betaEndpoints", {"https://updates.example.org/beta/u.json"}},
          {"pubkey", pubkey}},
         {"https://updates.example.org/beta/u.json"}},
    };
    for (const auto& c : cases) {
        const auto settings = parse_updater_settings(c.record);
        ASSERT_TRUE(settings) << c.name << ": " << settings.error().message;
        std::vector<std::string> beta;
        for (const auto& url : settings->beta_endpoints) beta.push_back(url.text);
        EXPECT_EQ(beta, c.beta) << c.name;
    }
    const auto plain = parse_updater_settings({{"endpoints", {"https://a.example/u.json"}},
                                               {"betaEndpoints", {"http://a.example/b.json"}},
                                               {"pubkey", pubkey}});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
}

}  // namespace
}  // namespace mirastel::updater
