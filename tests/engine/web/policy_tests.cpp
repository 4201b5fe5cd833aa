// The page under its content policy in the real engine: what the policy blocks is blocked and
// reported, and what the page needs (its own files, the bridge, the service, remote pictures)
// still works.

#include <gtest/gtest.h>

#include <string>

#include "web_page.hpp"

namespace mirastel::test::web {
namespace {

class ContentPolicy : public WebPageTest {};

// Listens for reports before trying each thing the policy forbids; every attempt must be both
// blocked and reported.
constexpr const char* kAttempts = R"JS(
const reports = [];
document.addEventListener("securitypolicyviolation", (e) => reports.push(e.effectiveDirective + " " + e.blockedURI));
const result = {};
const inline = document.createElement("script");
inline.textContent = "window.__inlineRan = true;";
document.body.append(inline);
result.inlineRan = window.__inlineRan === true;
try { eval("window.__evalRan = true"); } catch (e) { result.evalError = e.name; }
result.evalRan = window.__evalRan === true;
try { new Function("return 1")(); result.functionRan = true; } catch (e) { result.functionRan = false; }
const handler = document.createElement("div");
handler.setAttribute("onclick", "window.__handlerRan = true");
document.body.append(handler);
handler.click();
result.handlerRan = window.__handlerRan === true;
const styled = document.createElement("div");
document.body.append(styled);
styled.setAttribute("style", "display: none");
result.styleAttributeApplied = getComputedStyle(styled).display === "none";
const remote = document.createElement("script");
remote.src = "http://127.0.0.1:9/remote.js";
document.body.append(remote);
const frame = document.createElement("iframe");
frame.src = "mirastel://localhost/";
document.body.append(frame);
await new Promise((resolve) => setTimeout(resolve, 300));
result.reports = reports;
return result;
)JS";

TEST_F(ContentPolicy, BlocksAndReportsInlineAndEvaluatedScriptsRemoteScriptsStyleAttributesAndFrames) {
    open_and_settle();
    const auto result = page->eval(kAttempts);
    EXPECT_FALSE(result["inlineRan"].get<bool>());
    EXPECT_EQ(result["evalError"], "EvalError");
    EXPECT_FALSE(result["evalRan"].get<bool>());
    EXPECT_FALSE(result["functionRan"].get<bool>());
    EXPECT_FALSE(result["handlerRan"].get<bool>());
    EXPECT_FALSE(result["styleAttributeApplied"].get<bool>());
    const auto reports = result["reports"].dump();
    for (const char* expected :
         {"script-src-elem inline", "script-src eval", "script-src-attr inline",
          "script-src-elem http://127.0.0.1:9/remote.js", "frame-src mirastel://localhost/", "style-src-attr inline"})
        EXPECT_NE(reports.find(expected), std::string::npos) << expected << " not in " << reports;
}

TEST_F(ContentPolicy, EveryAnswerOfTheOriginCarriesIt) {
    open_and_settle();
    for (const char* path : {"/", "/app.js", "/styles.css", "/missing.png"}) {
        const auto policy = page->eval(std::string("return (await fetch('mirastel://localhost") + path +
                                       "')).headers.get('Content-Security-Policy');");
        ASSERT_TRUE(policy.is_string()) << path;
        EXPECT_NE(policy.get<std::string>().find("script-src 'self'"), std::string::npos) << path;
    }
}

// The dashboard's pictures come from the service (http on loopback here); pictures of data
// addresses load too; and the search works.
TEST_F(ContentPolicy, RemoteAndDataPicturesStillShowAndTheSearchFilters) {
    open_and_settle(signed_in_record());
    ASSERT_TRUE(shown("dashboard"));
    ASSERT_TRUE(
        page->wait_for_js("[...document.querySelectorAll('#grid img')].filter((i) => i.complete && "
                          "i.naturalWidth > 0).length >= 3"));
    EXPECT_EQ(page->eval("const picture = new Image(); picture.src = "
                         "'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';"
                         "await picture.decode(); return picture.naturalWidth;"),
              1);
    EXPECT_TRUE(page->eval("return [...document.querySelectorAll('#grid img')].some((i) => "
                           "i.src.startsWith('http://127.0.0.1') && i.naturalWidth > 1);")
                    .get<bool>());
    page->eval(
        "const s = document.getElementById('search'); s.value = 'zzzz-no-match'; "
        "s.dispatchEvent(new Event('input'));");
    EXPECT_EQ(page->eval("return [...document.querySelectorAll('#grid .bookmark')].filter((c) => "
                         "getComputedStyle(c).display !== 'none').length;"),
              0);
}

}  // namespace
}  // namespace mirastel::test::web
