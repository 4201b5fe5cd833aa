/*
 * Checks how page addresses become answers: which embedded file is served, under which content
 * type and with which headers. A request address is reduced to a file name, looked up among the
 * embedded files and replaced by index.html when nothing matches. The type comes from two sources
 * tested separately further down, a table keyed by the name's ending and a sniffer that looks at
 * the leading bytes, and the address cases show how they combine. The expected bytes are read from
 * the embedded files themselves or from the web folder in the source tree, so editing the page
 * needs no change here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/temp_dir.hpp"
#include "host/app_scheme.hpp"
#include "support/mime_sniff.hpp"

namespace mirastel::host {
namespace {

// Gives the expected body for an embedded key. A key that does not exist throws, which fails the
// test with the key's name instead of comparing against an empty body.
std::string file(const char* key) {
    auto content = load_embedded_file(key);
    if (!content) throw std::runtime_error(std::string("missing embedded file ") + key);
    return *content;
}

struct SchemeCase {
    const char* uri;
    const char* served;  // the embedded key whose bytes must come back
    const char* type;
};

class SchemeRequest : public testing::TestWithParam<SchemeCase> {};

// Comparing the body matters as much as the type: a wrong lookup still answers 200 with
// index.html, so the status alone would not reveal it.
TEST_P(SchemeRequest, ServesTheNamedFileWithItsType) {
    const auto& c = GetParam();
    const auto answer = answer_asset_request(c.uri);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, c.type);
    EXPECT_EQ(answer.body, file(c.served));
}

// Every answer carries the same headers, the failure answer too: the origin for CORS, the type
// and the content policy.
TEST(SchemeHeaders, EveryAnswerCarriesTheOriginTheTypeAndThePolicy) {
    // The third answer is built by hand to cover a failure status with a plain text body.
    for (const AssetResponse& answer :
         {answer_asset_request("mirastel://localhost/"), answer_asset_request("mirastel://localhost/app.js"),
          AssetResponse{500, "text/plain", "asset not found: x"}}) {
        const auto headers = asset_headers(answer);
        // The headers are indexed below, so a wrong count has to stop the test here. Their order
        // is fixed too.
        ASSERT_EQ(headers.size(), 3u);
        EXPECT_EQ(headers[0], std::make_pair(std::string("Access-Control-Allow-Origin"), std::string(kAppOrigin)));
        EXPECT_EQ(headers[1], std::make_pair(std::string("Content-Type"), answer.content_type));
        EXPECT_EQ(headers[2].first, "Content-Security-Policy");
        const std::string policy = headers[2].second;
        // Each directive is searched for together with its closing semicolon, so an extra source
        // added to it fails the test. The connect-src entry has none and therefore only fixes how
        // that directive begins.
        for (const char* directive :
             {"script-src 'self';", "style-src 'self';", "object-src 'none';", "frame-src 'none';", "base-uri 'none';",
              "img-src 'self' https: http: data:;", "connect-src 'self' mirastel-ipc://localhost"})
            EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
        for (const char* loosening : {"unsafe-inline", "unsafe-hashes", "unsafe-eval"})
            EXPECT_EQ(policy.find(loosening), std::string::npos) << loosening << " in " << policy;
        // form-action has to stay last and without further sources, because the policy must end in
        // exactly this text.
        EXPECT_TRUE(policy.ends_with("form-action 'none'")) << policy;
    }
}

// Query and fragment are cut off before the lookup, whichever comes first, and escapes are
// decoded, so %61pp.js finds app.js. Names are case sensitive: App.js falls back to the page. The
// last two cases show the order of the type sources: data.json receives HTML and is typed
// text/html although the table knows .json, while a .svg name keeps its table type.
INSTANTIATE_TEST_SUITE_P(
    Paths, SchemeRequest,
    testing::Values(SchemeCase{"mirastel://localhost", "/index.html", "text/html"},
                    SchemeCase{"mirastel://localhost/", "/index.html", "text/html"},
                    SchemeCase{"mirastel://localhost/index.html", "/index.html", "text/html"},
                    SchemeCase{"mirastel://localhost/app.js?v=2#top", "/app.js", "text/javascript"},
                    SchemeCase{"mirastel://localhost/app.js#a?b", "/app.js", "text/javascript"},
                    SchemeCase{"mirastel://localhost/%61pp.js", "/app.js", "text/javascript"},
                    SchemeCase{"mirastel://localhost/api.js", "/api.js", "text/javascript"},
                    SchemeCase{"mirastel://localhost/updater.js", "/updater.js", "text/javascript"},
                    SchemeCase{"mirastel://localhost/styles.css", "/styles.css", "text/css"},
                    SchemeCase{"mirastel://localhost/styles.css/", "/styles.css", "text/css"},
                    SchemeCase{"mirastel://localhost/index", "/index.html", "text/html"},
                    // Unknown names get the page itself, typed by its leading markup.
                    SchemeCase{"mirastel://localhost/missing.png", "/index.html", "text/html"},
                    SchemeCase{"mirastel://localhost/App.js", "/index.html", "text/html"},
                    SchemeCase{"mirastel://localhost/%FF%FE.js", "/index.html", "text/html"},
                    SchemeCase{"mirastel://elsewhere/app.js", "/index.html", "text/html"},
                    // An unknown .svg name is typed by the table, not by the HTML it receives.
                    SchemeCase{"mirastel://localhost/logo.svg", "/index.html", "image/svg+xml"},
                    SchemeCase{"mirastel://localhost/data.json", "/index.html", "text/html"}));

// The build embeds the page folder as it is, without a list of its files: every file there is
// served with its bytes (a name that is missing would get index.html instead).
TEST(EmbeddedPage, EveryFileOfThePageFolderIsServedAsItIs) {
    // These flags keep the test from passing on a folder that is empty or holds other files, where
    // the loop would check nothing of use.
    bool saw_page = false, saw_controller = false;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(MIRASTEL_SOURCE_DIR) / "web")) {
        const std::string name = entry.path().filename().string();
        // Subfolders are not entered, and hidden files and editor backups ending in ~ are not
        // expected to be served.
        if (!entry.is_regular_file() || name.starts_with(".") || name.ends_with("~")) continue;
        SCOPED_TRACE(name);
        // The name is appended unescaped, so a page file with %, ? or # in its name would be read
        // as an escape, query or fragment and not be found.
        const auto answer = answer_asset_request("mirastel://localhost/" + name);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, test::read_file(entry.path()));
        saw_page |= name == "index.html";
        saw_controller |= name == "app.js";
    }
    EXPECT_TRUE(saw_page && saw_controller) << "the page folder was not found";
}

TEST(ContentTypeTable, AppliesToTheTextAfterTheLastDot) {
    // The ending is matched exactly and in lower case, and whatever is not listed becomes
    // text/html. A name without a dot is looked up whole, so "js" counts as a script, while
    // "dir.v2/readme" is looked up as "v2/readme" and finds nothing.
    const std::pair<const char*, const char*> cases[] = {{"a.bin", "application/octet-stream"},
                                                         {"a.css", "text/css"},
                                                         {"a.less", "text/css"},
                                                         {"a.sass", "text/css"},
                                                         {"a.styl", "text/css"},
                                                         {"a.csv", "text/csv"},
                                                         {"a.html", "text/html"},
                                                         {"a.ico", "image/vnd.microsoft.icon"},
                                                         {"a.js", "text/javascript"},
                                                         {"a.mjs", "text/javascript"},
                                                         {"a.json", "application/json"},
                                                         {"a.jsonld", "application/ld+json"},
                                                         {"a.mp4", "video/mp4"},
                                                         {"a.rtf", "application/rtf"},
                                                         {"a.svg", "image/svg+xml"},
                                                         {"a.txt", "text/plain"},
                                                         {"a.JS", "text/html"},
                                                         {"archive.tar.gz", "text/html"},
                                                         {"js", "text/javascript"},
                                                         {"dir.v2/readme", "text/html"},
                                                         {"", "text/html"}};
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for_name(name), type) << name;
}

TEST(Sniffing, RecognisesSignaturesAndLeavesScriptsToTheTable) {
    // Samples with zero bytes are given an explicit length, since a string built from the literal
    // alone would end at the first zero: the PNG sample would shrink from 16 bytes to 8.
    const std::pair<std::string, const char*> cases[] = {
        {"<!DOCTYPE html>\n<html>", "text/html"},
        {"  \n<html lang=\"en\">", "text/html"},
        {"<!-- note -->", "text/html"},
        {"<?xml version=\"1.0\"?>", "text/xml"},
        {"%PDF-1.7", "application/pdf"},
        {std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), "image/png"},
        {"GIF89a....", "image/gif"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
        {"PK\x03\x04rest", "application/zip"},
        {"wOF2xxxx", "font/woff2"},
        {"\xEF\xBB\xBFhello", "text/plain"}};
    for (const auto& [bytes, type] : cases) {
        const auto sniffed =
            sniff_content_type(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        // Has to stop the test on an empty result, because the next line dereferences it.
        ASSERT_TRUE(sniffed.has_value()) << type;
        EXPECT_EQ(*sniffed, type);
    }
    // A tag needs its full name and a proper end, so "<htm" and "<htmlx>" are not taken for HTML.
    // No result, also for empty input, means that the bytes decide nothing.
    for (const std::string text : {"export const a = 1;", "body { color: red; }", "<htm", "<htmlx>", ""}) {
        EXPECT_FALSE(sniff_content_type(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size())))
            << text;
    }
}

}  // namespace
}  // namespace mirastel::host
