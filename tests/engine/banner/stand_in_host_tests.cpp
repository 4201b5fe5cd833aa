// The update banner and the version menu in the real engine, against a scripted stand-in for the
// bridge object: the test settles every host call itself and fires the page's timers, so each
// state, text and order of events is reached on purpose.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "banner_page.hpp"
#include "demo_service/demo_service.hpp"
#include "harness/versions.hpp"

namespace mirastel::test::banner {
namespace {

using demo::DemoService;

// Replaces the bridge object. The stand-in's calls are recorded in __calls; calls that wait on
// the host (check, downloadAndInstall, relaunch) return promises that the test settles through
// the recorded entry. __handle(version) makes an update handle like the host's.
constexpr const char* kStandInHost = R"JS(
(() => {
  const config = @CONFIG@;
  const calls = { checks: [], installs: [], relaunches: [], closes: [], invokes: [], channels: [] };
  window.__calls = calls;
  const deferred = (list, extra = {}) => {
    let resolve, reject;
    const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
    list.push({ resolve, reject, ...extra });
    return promise;
  };
  const answer = (spec) => ("fail" in spec ? Promise.reject(spec.fail) : Promise.resolve(spec.value));
  window.__handle = (version, closeFails = false) => ({
    rid: 7, available: true, currentVersion: config.version?.value, version, date: null, body: null, rawJson: { version },
    downloadAndInstall(onEvent, ...rest) { return deferred(calls.installs, { version, onEvent, rest }); },
    close() {
      calls.closes.push(version);
      return closeFails ? Promise.reject("The resource id 7 is invalid.") : Promise.resolve();
    },
  });
  if (!config.bridge) {
    delete window.__HOST__;
    return;
  }
  const host = { invoke(command, args) { calls.invokes.push({ command, args }); return Promise.resolve(null); } };
  if (config.namespaces.includes("app")) {
    host.app = { getVersion: () => answer(config.version) };
    if (config.bundleType) host.app.getBundleType = () => answer(config.bundleType);
  }
  if (config.namespaces.includes("updater")) host.updater = { check: (...args) => deferred(calls.checks, { args }) };
  if (config.channel) {
    // "none": a build without a beta channel, whose host answers null.
    host.updater.getChannel = () => Promise.resolve(config.channel === "none" ? null : config.channel);
    host.updater.setChannel = (channel) => { calls.channels.push(channel); return Promise.resolve(null); };
  }
  if (config.namespaces.includes("process")) host.process = { relaunch: (...args) => deferred(calls.relaunches, { args }) };
  window.__HOST__ = host;
})();
)JS";

// Builds the configuration that stand_in_script() puts into the page: by default a bridge with all
// three namespaces, a readable version and the "appimage" kind, but no "channel" key, so that the
// updater gets no channel functions.
Json host_config(Json changes = Json::object()) {
    Json config = {{"bridge", true},
                   {"namespaces", {"app", "updater", "process"}},
                   {"version", {{"value", kVersion}}},
                   {"bundleType", {{"value", "appimage"}}}};
    // A change replaces the whole top-level entry and is not merged into it. With {"version",
    // {{"fail", "no version"}}} the default "value" is gone and the script's answer() rejects. A
    // key the defaults lack, such as "channel", is added.
    for (auto& [key, value] : changes.items()) config[key] = value;
    return config;
}

std::string stand_in_script(const Json& config) {
    std::string script = kStandInHost;
    // The 8 is the length of "@CONFIG@", which the script contains once. The dumped JSON is
    // spliced in as a JavaScript literal, so it needs no quoting or parsing in the page.
    script.replace(script.find("@CONFIG@"), 8, config.dump());
    return std::string(kPageRecorders) + script;
}

// The console warnings list with one warning in it.
Json warning(const std::string& label, const std::string& failure) {
    // Two levels of array: the outer one is the list of warnings, the inner one holds the label
    // and the failure of a single warning. An expected empty list is written Json::array()
    // instead.
    return Json::array({Json::array({label, failure})});
}

class BannerTest : public ::testing::Test {
protected:
    // Empty until open() is called, so each test opens a page before using the helpers below.
    // Opening again gives a new page whose __calls lists start empty.
    std::unique_ptr<EngineHarness> page;

    // Opens the page with the stand-in host and, when setup is expected to get through, waits
    // until it has started its timers.
    void open(const Json& config, bool setup_completes = true, std::map<std::string, std::string> storage = {}) {
        // The script and the stored values have to be in the options before the harness is built,
        // because the page reads the bridge object and its storage while it starts.
        EngineOptions options;
        options.document_start_script = stand_in_script(config);
        options.local_storage = std::move(storage);
        // The new harness is complete before the assignment destroys the one from an earlier
        // open(), so for a moment both exist.
        page = std::make_unique<EngineHarness>(std::move(options));
        if (setup_completes) {
            // Two held timers mean that setup got to its end: one timeout and one interval. A
            // failed assertion here leaves open() and not the calling test.
            ASSERT_TRUE(page->wait_for_js("__held.length === 2")) << "setup did not start its timers";
        }
    }

    // Runs `body`, lets the page react, and reads the banner.
    Json act(const std::string& body) { return page->eval(kSettle + body + "\n" + kSettle + kReadBanner); }

    // Takes the name of a list in __calls, such as "checks" or "installs". This also works for a
    // page without a bridge, because the script sets __calls before it deletes the host object.
    Json count(const std::string& list) { return page->eval("return __calls." + list + ".length;"); }

    // Returns everything warned about since the page was opened. The list is not cleared between
    // steps, so a test that expects one warning also proves that its earlier steps gave none.
    Json warnings() { return page->eval("return __warnings;"); }

    // A manual check from the sign-in view's version line that finds `version` (null: none).
    Json check_finding(const std::string& version_expression) {
        // Click and answer are separate act() calls, so the page has time to ask the host before
        // the newest entry is resolved. The page must not be busy: it would drop the click, and
        // at(-1) would then be an older check that is already settled.
        act("document.querySelector('#login [data-check-updates]').click();");
        return act("__calls.checks.at(-1).resolve(" + version_expression + ");");
    }

    // Returns the banner after the click, which lets a test compare the whole banner or just one
    // member such as "shown". The id passes through js() to become a script string.
    Json click(const std::string& id) { return act("document.getElementById(" + js(id) + ").click();"); }

    // Plays the host's side of a download by calling the event function that the page handed to
    // the newest installation. An installation must have been started first, or there is no entry
    // to call.
    Json send(const Json& event) { return act("__calls.installs.at(-1).onEvent(" + event.dump() + ");"); }
};

// Takes away one thing the setup needs in each case and checks that the page stays as if it had no
// updater: version labels empty, menu closed, no timers, no checks. A missing namespace is passed
// over silently, while a version query that fails leaves one console warning.
TEST_F(BannerTest, WithoutTheUpdaterNothingOfTheUpdateUiShowsAndNoTimerStarts) {
    struct Case {
        const char* name;
        Json changes;
        Json expected_warnings;
    };
    // The first three cases lack an object that setup looks for. In the last one the bridge is
    // complete but getVersion rejects, so setup stops after it has begun.
    const std::vector<Case> cases = {
        {"no bridge object", {{"bridge", false}}, Json::array()},
        {"no updater namespace", {{"namespaces", {"app", "process"}}}, Json::array()},
        {"no app namespace", {{"namespaces", {"updater", "process"}}}, Json::array()},
        {"the version cannot be read",
         {{"version", {{"fail", "no version"}}}},
         warning("Updater unavailable:", "no version")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes false because these pages never start their timers, so waiting for two of them
        // could only time out.
        open(host_config(c.changes), false);
        if (!c.expected_warnings.empty()) {
            // The rejected version query reaches the console asynchronously, so the test waits for
            // the warning before it looks at the page. The other cases have no such signal and
            // rely on kSettle below.
            ASSERT_TRUE(page->wait_for_js("__warnings.length > 0"));
        }
        // Clicks the menu button even though it should have no effect; menuShown below then proves
        // that the click opened nothing.
        page->eval(std::string(kSettle) + "document.getElementById('menu-button').click();");
        const Json seen = page->eval(R"(
            const all = (selector) => Array.from(document.querySelectorAll(selector));
            return {
              updatesShown: all("[data-updates]").filter((e) => !e.classList.contains("hidden")).length,
              versions: all("[data-app-version]").map((e) => e.textContent),
              menuShown: !document.getElementById("menu").classList.contains("hidden"),
              timers: __held.length,
              checks: window.__calls.checks.length,
            };
        )");
        // Both version labels exist in the page but stay empty. A check count of 0 shows that the
        // host was not asked, even in the cases where the updater namespace is present.
        EXPECT_EQ(
            seen,
            (Json{{"updatesShown", 0}, {"versions", {"", ""}}, {"menuShown", false}, {"timers", 0}, {"checks", 0}}));
        EXPECT_EQ(read_banner(*page)["shown"], false);
        EXPECT_EQ(warnings(), c.expected_warnings);
    }
}

// Follows setup into the silent checks and their three outcomes: no update, a failure and an
// update. The first two must leave the banner untouched; the third shows it.
TEST_F(BannerTest, SetupShowsTheVersionAndRunsSilentChecksFromItsTwoTimers) {
    open(host_config());
    const Json seen = page->eval(R"(
        const all = (selector) => Array.from(document.querySelectorAll(selector));
        return {
          updatesShown: all("[data-updates]").filter((e) => !e.classList.contains("hidden")).length,
          versions: all("[data-app-version]").map((e) => e.textContent),
          timers: __held.map((t) => [t.kind, t.delay]),
          checks: __calls.checks.length,
        };
    )");
    // The delays are in milliseconds: 5000 is five seconds after setup and 86400000 is 24 * 60 *
    // 60 * 1000, one day. No check has been sent yet, since the held timers run only when the test
    // fires them.
    EXPECT_EQ(seen,
              (Json{{"updatesShown", 2},
                    {"versions", {kVersion, kVersion}},
                    {"timers", Json::array({Json::array({"timeout", 5000}), Json::array({"interval", 86400000})})},
                    {"checks", 0}}));

    // The first silent check: the page passes no arguments, and no update changes nothing.
    act("__fire('timeout');");
    // Json{0} is the array [0]: one check so far, called with zero arguments. A manual check
    // differs here, as it passes an options object.
    EXPECT_EQ(page->eval("return __calls.checks.map((c) => c.args.length);"), (Json{0}));
    // A null state and empty text mean that nothing has been written to the banner since the page
    // was loaded, which is stricter than finding it hidden.
    EXPECT_EQ(act("__calls.checks.at(-1).resolve(null);"), banner(false, nullptr, "", "", kNoParts));

    // A failing silent check is one console warning and nothing on screen.
    act("__fire('interval');");
    EXPECT_EQ(act("__calls.checks.at(-1).reject('error sending request for url (https://mirastel.com/)');"),
              banner(false, nullptr, "", "", kNoParts));
    EXPECT_EQ(warnings(), warning("Update check failed:", "error sending request for url (https://mirastel.com/)"));

    // A silent check that finds an update offers it.
    act("__fire('interval');");
    // The failure before this did not stop the checks: the same interval fires again and its
    // answer is used as usual.
    EXPECT_EQ(act("__calls.checks.at(-1).resolve(__handle('0.3.0'));"),
              banner(true, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater));
    // One check from the timeout and two from the interval, so no firing was lost and none asked
    // twice.
    EXPECT_EQ(count("checks"), 3);
}

// Unlike a silent check, a manual one shows the banner at once and reports every result, including
// "up to date" and failures. The steps share a page, so each new check also proves that a hidden
// banner comes back with fresh text.
TEST_F(BannerTest, ManualChecksReportEveryOutcomeAndTheControlsHideTheBanner) {
    open(host_config());
    // The host has not answered yet, so this is the waiting state: text without any button to
    // press.
    EXPECT_EQ(act("document.querySelector('#login [data-check-updates]').click();"),
              banner(true, "checking", "Checking for updates…", "", kNoParts));
    EXPECT_EQ(act("__calls.checks.at(-1).resolve(null);"),
              banner(true, "info", "You're up to date (version " + kVersion + ").", "", kCloseOnly));
    // Hiding keeps the state and text until the banner is shown again.
    EXPECT_EQ(click("update-close"),
              banner(false, "info", "You're up to date (version " + kVersion + ").", "", kCloseOnly));

    EXPECT_EQ(check_finding("__handle('0.3.0')"),
              banner(true, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater));
    // "Later" hides the offer in the same way as "Close" hides a report: state, text and buttons
    // stay in the page behind the hidden banner.
    EXPECT_EQ(click("update-later"), banner(false, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater));

    act("document.querySelector('#login [data-check-updates]').click();");
    EXPECT_EQ(act("__calls.checks.at(-1).reject('Could not fetch a valid release JSON from the remote');"),
              banner(true, "error", "Couldn't check for updates. " + kNoInformationWords, "", kCloseOnly));
    EXPECT_EQ(click("update-close")["shown"], false);
    // The list holds this one entry, so a manual failure is written to the console as well as
    // shown, while the two successful checks before it warned about nothing.
    EXPECT_EQ(warnings(), warning("Update check failed:", "Could not fetch a valid release JSON from the remote"));
}

// Runs a table of failure values through manual checks to pin how the page picks its wording.
// Known phrases map to a fixed sentence in whatever letter case they come, and an unknown failure
// is shown as it is, in parentheses.
TEST_F(BannerTest, FailuresAreToldInPlainWords) {
    struct Case {
        const char* failure;  // a script expression for the rejection value
        std::string words;
    };
    // Several rows fit more than one phrase, so they fix the order of the tests. A "request"
    // failure that mentions a certificate gets the certificate words, one with 404 gets the
    // no-information words, and one with 503 stays a connection problem. A text that merely
    // contains "signed", such as the version mismatch, must not turn into the verification words.
    const std::vector<Case> cases = {
        {"'The signature verification failed'", kVerifiedWords},
        {"({ message: 'The signature was created with a different key than the one provided' })", kVerifiedWords},
        {"'the `signature` field was not set on the updater response'", kVerifiedWords},
        {"'Invalid encoding in MINISIGN data'", kVerifiedWords},
        {"'Could not fetch a valid release JSON from the remote'", kNoInformationWords},
        // "404" is tried before "request".
        {"'`Download request failed with status: 404 Not Found`'", kNoInformationWords},
        {"'unexpected status code 500'", kNoInformationWords},
        {"'error sending request for url (https://mirastel.com/download/latest/update-linux-x86_64.json)'",
         kUnreachableWords},
        {"'`Download request failed with status: 503 Service Unavailable`'", kUnreachableWords},
        {"new Error('Could not resolve host: mirastel.com')", kUnreachableWords},
        {"'Timeout was reached'", kUnreachableWords},
        {"'the transfer timed out'", kUnreachableWords},
        {"'waited, then: time out'", kUnreachableWords},
        {"'operation timedout'", kUnreachableWords},
        {"'SSL/TLS handshake failed'", kUnreachableWords},
        {"'Network is unreachable'", kUnreachableWords},
        // A certificate that does not hold is not told as a lost connection.
        {"'self-signed Certificate in chain'", kCertificateWords},
        {"'error sending request for url (https://mirastel.com/x): the server\\'s certificate is not trusted: it was "
         "issued for another host'",
         kCertificateWords},
        {"'The update information isn\\'t signed by its publisher.'",
         "The update information isn't signed by its publisher, so nothing was offered."},
        {"'The update information is out of date. Try again later.'",
         "The update information is out of date. Try again later."},
        {"'The download is longer than its signed size of 1000 bytes, so it could not be verified.'", kVerifiedWords},
        {"'request or response body error for url (https://mirastel.com/p): operation timed out'", kUnreachableWords},
        {"'DNS lookup failed'", kUnreachableWords},
        {"'Permission denied (os error 13)'", kNotAllowedWords},
        {"'Read-only file system (os error 30)'", kNotAllowedWords},
        {"({ message: 'open: EACCES' })", kNotAllowedWords},
        {"'None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
         "response `platforms` object'",
         "(None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
         "response `platforms` object)"},
        {"'The update was signed for version 0.3.0 but the update endpoint announced version 0.3.1. The "
         "endpoint response may have been tampered with to force installing a different release.'",
         "(The update was signed for version 0.3.0 but the update endpoint announced version 0.3.1. The "
         "endpoint response may have been tampered with to force installing a different release.)"},
        // An empty message member falls back to the value itself as text.
        {"({ message: '', toString() { return 'Updater does not have any endpoints set.'; } })",
         "(Updater does not have any endpoints set.)"},
        {"''", ""},
        {"null", ""},
    };
    // One page serves the whole table, because a settled check leaves it ready for the next.
    open(host_config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        act("document.querySelector('#login [data-check-updates]').click();");
        // The failure is pasted as script source and not as a string, which is how a row can
        // reject with a plain string, an object, an Error or null.
        EXPECT_EQ(act(std::string("__calls.checks.at(-1).reject(") + c.failure + ");"),
                  banner(true, "error", "Couldn't check for updates. " + c.words, "", kCloseOnly));
        // Hides the banner again, so that the next row has to show it itself and cannot pass on
        // what this row left.
        click("update-close");
    }
    // Every row leaves exactly one warning, including the empty string and null, for which the
    // banner has no words after its opening sentence.
    EXPECT_EQ(page->eval("return __warnings.filter((w) => w[0] === 'Update check failed:').length;"), cases.size());
}

// The kind that getBundleType reports decides between installing in place and pointing to the
// download page. Any doubt about the kind (null, empty, a failed query or no query at all) leads
// to the normal offer with the install button.
TEST_F(BannerTest, PackageManagerInstallationsInAnyLetterCaseAreSentToTheDownloadPage) {
    const std::string deb_text =
        "Mirastel 0.3.0 is available. You installed the .deb package, which updates through your package "
        "manager: download the new .deb from mirastel.com.";
    struct Case {
        const char* name;
        Json bundle_type;  // the getBundleType behaviour; null: the bridge has none
        bool package_manager;
    };
    // Each value becomes the "bundleType" entry of the configuration. A null there is falsy in the
    // script, so the bridge gets no getBundleType function, whereas {"value": null} gives a
    // function that answers null.
    const std::vector<Case> cases = {
        {"deb", {{"value", "deb"}}, true},
        {"DEB", {{"value", "DEB"}}, true},
        {"Rpm", {{"value", "Rpm"}}, true},
        {"appimage", {{"value", "appimage"}}, false},
        {"no kind", {{"value", nullptr}}, false},
        {"empty kind", {{"value", ""}}, false},
        {"failing query", {{"fail", "Command bundle_type not found"}}, false},
        {"no query", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page for each row, since the kind is fixed in the script that runs when the page
        // starts.
        open(host_config({{"bundleType", c.bundle_type}}));
        if (!c.package_manager) {
            EXPECT_EQ(check_finding("__handle('0.3.0')"),
                      banner(true, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater));
            // The remaining steps press the download link, which is not among the buttons of the
            // normal offer.
            continue;
        }
        EXPECT_EQ(check_finding("__handle('0.3.0')"), banner(true, "deb", deb_text, "", kDownloadAndLater));
        // The link goes to the host's opener (through the page's link-click handling), and the
        // page stays where it is.
        act("document.getElementById('update-download').click();");
        // The recorded list is compared whole, so the click made a single host call and the page
        // made none before it.
        EXPECT_EQ(
            page->eval("return __calls.invokes;"),
            (Json{{{"command", "plugin:opener|open_url"}, {"args", {{"url", "https://mirastel.com/download/"}}}}}));
        // Proves that the link's normal navigation was suppressed; otherwise the program's window
        // would have left its own page.
        EXPECT_EQ(page->eval("return location.href;"), "mirastel://localhost/");
        EXPECT_EQ(click("update-later")["shown"], false);
    }
}

// Plays one complete download of 200 bytes, event by event, and checks text, figure and bar after
// each. The steps build on each other: chunk lengths add up, so moving or removing one changes the
// figures of all later ones.
TEST_F(BannerTest, ProgressOfADownloadWithAKnownSize) {
    open(host_config());
    check_finding("__handle('0.3.0')");
    struct Step {
        const char* name;
        std::string action;
        Json expected;
    };
    const std::string downloading = "Downloading Mirastel 0.3.0…";
    const std::string installing = "Installing Mirastel 0.3.0…";
    // Each message carries the size of one chunk and not the total so far, as the host sends it;
    // the page does the adding.
    const auto progress = [](int bytes) {
        return Json{{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}}.dump();
    };
    // The event is already JSON text and goes into the call as a script literal.
    const auto deliver = [](const std::string& event) { return "__calls.installs.at(-1).onEvent(" + event + ");"; };
    // Running totals are 1, 57, 99, 200 and 350 of 200 bytes, that is 0.5, 28.5, 49.5, 100 and 175
    // percent; halves round up and the last is capped at 100 %. The second total is a sharp case:
    // in floating point 0.285 * 100 falls just below 28.5, so rounding that product would show 28
    // % and not 29 %.
    const std::vector<Step> steps = {
        {"install", "document.getElementById('update-install').click();",
         banner(true, "downloading", downloading, "", kProgressOnly)},
        {"started", deliver(R"({"event":"Started","data":{"contentLength":200}})"),
         banner(true, "downloading", downloading, "", kProgressOnly)},
        {"0.5 % goes up", deliver(progress(1)), banner(true, "downloading", downloading, "1 %", kProgressOnly, 0.005)},
        {"28.5 % goes up", deliver(progress(56)),
         banner(true, "downloading", downloading, "29 %", kProgressOnly, 0.285)},
        {"49.5 % goes up", deliver(progress(42)),
         banner(true, "downloading", downloading, "50 %", kProgressOnly, 0.495)},
        {"all bytes", deliver(progress(101)), banner(true, "downloading", downloading, "100 %", kProgressOnly, 1)},
        {"more than announced", deliver(progress(150)),
         banner(true, "downloading", downloading, "100 %", kProgressOnly, 1)},
        {"finished", deliver(R"({"event":"Finished"})"),
         banner(true, "downloading", installing, "100 %", kProgressOnly, 1)},
        {"installed", "__calls.installs.at(-1).resolve();",
         banner(true, "downloading", "Restarting Mirastel…", "", kProgressOnly, 1)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Compares the banner after every single step, because a wrong figure in the middle would
        // be hidden by the next message.
        EXPECT_EQ(act(step.action), step.expected);
        // The restart is asked for only once the installation has finished.
        EXPECT_EQ(count("relaunches"), step.name == std::string("installed") ? 1 : 0);
    }
    // downloadAndInstall got the event function and nothing else.
    EXPECT_EQ(page->eval("return [__calls.installs.length, __calls.installs[0].rest.length];"), (Json{1, 0}));
    // A download that goes through, even one with more bytes than announced, warns about nothing.
    EXPECT_EQ(warnings(), Json::array());
}

// Without a total there is no percentage, so the figure counts megabytes and the bar gets no value
// until the download has finished. The second half lets the restart fail and then starts another
// download to show that the count begins anew.
TEST_F(BannerTest, ProgressOfADownloadWithoutASizeAndAFailedRestart) {
    open(host_config());
    check_finding("__handle('0.3.0')");
    const std::string downloading = "Downloading Mirastel 0.3.0…";
    act("document.getElementById('update-install').click();");
    EXPECT_EQ(send({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}),
              banner(true, "downloading", downloading, "", kProgressOnly));
    // A megabyte is 1024 * 1024 bytes here: 5242880 / 1048576 = 5.0. The later chunk of 104858
    // bytes brings the total to 5347738, shown as 5.1 MB.
    EXPECT_EQ(send({{"event", "Progress"}, {"data", {{"chunkLength", 5242880}}}}),
              banner(true, "downloading", downloading, "5.0 MB", kProgressOnly));
    // A missing number counts as nothing.
    EXPECT_EQ(send({{"event", "Progress"}, {"data", Json::object()}}),
              banner(true, "downloading", downloading, "5.0 MB", kProgressOnly));
    EXPECT_EQ(send({{"event", "Progress"}, {"data", {{"chunkLength", 104858}}}}),
              banner(true, "downloading", downloading, "5.1 MB", kProgressOnly));
    // "Finished" gives the bar and the figure their full value even though the size was never
    // known.
    EXPECT_EQ(send({{"event", "Finished"}}),
              banner(true, "downloading", "Installing Mirastel 0.3.0…", "100 %", kProgressOnly, 1));
    act("__calls.installs.at(-1).resolve();");
    // The installation itself succeeded, but a refused restart is reported in the same way as a
    // failed installation, with "Try again" on offer. The bar's value of 1 is still there behind
    // the error.
    EXPECT_EQ(act("__calls.relaunches.at(-1).reject('No such file or directory (os error 2)');"),
              banner(true, "error", "Couldn't install the update. (No such file or directory (os error 2))", "",
                     kRetryAndClose, 1));
    EXPECT_EQ(warnings(), warning("Update install failed:", "No such file or directory (os error 2)"));

    // A download whose Started event carries no data at all also counts megabytes.
    act("__fire('interval');");
    // The failed restart has ended the busy state, otherwise the interval's check would have been
    // dropped and there would be nothing to resolve here.
    act("__calls.checks.at(-1).resolve(__handle('0.3.1'));");
    act("document.getElementById('update-install').click();");
    send({{"event", "Started"}});
    // 1572864 / 1048576 = 1.5. Had the earlier 5347738 bytes still been counted, the figure would
    // be 6.6 MB.
    EXPECT_EQ(send({{"event", "Progress"}, {"data", {{"chunkLength", 1572864}}}}),
              banner(true, "downloading", "Downloading Mirastel 0.3.1…", "1.5 MB", kProgressOnly));
}

// After a failed installation the page keeps the update handle, and a check that returns the same
// object must offer it again without closing it. A released handle could not be used for the
// second attempt.
TEST_F(BannerTest, AFailedInstallationKeepsTheUpdateForTheNextCheck) {
    open(host_config());
    // An assignment is also a value in the script, so the check resolves with the handle while
    // window.__offered keeps the same object for the later answer. A second __handle('0.3.0')
    // would be a different object.
    check_finding("window.__offered = __handle('0.3.0')");
    act("document.getElementById('update-install').click();");
    send({{"event", "Started"}, {"data", {{"contentLength", 1000}}}});
    // 1000 of 1000 bytes: the bar stands at 1 when verification fails. That value stays through
    // the error and the renewed offer, which is why both expected banners below end in 1.
    send({{"event", "Progress"}, {"data", {{"chunkLength", 1000}}}});
    const Json failed = banner(true, "error", "Couldn't install the update. " + kVerifiedWords, "", kRetryAndClose, 1);
    EXPECT_EQ(act("__calls.installs.at(-1).reject({ message: 'The signature verification failed' });"), failed);
    EXPECT_EQ(warnings(), warning("Update install failed:", "The signature verification failed"));
    // A progress message that arrives after the call has settled does not cover the failure.
    EXPECT_EQ(send({{"event", "Finished"}}), failed);
    // A failed installation must not lead to a restart, and neither may the late "Finished".
    EXPECT_EQ(count("relaunches"), 0);

    // The next check answers with the very handle that is held: offered again, not released.
    act("__fire('interval');");
    EXPECT_EQ(act("__calls.checks.at(-1).resolve(__offered);"),
              banner(true, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater, 1));
    // Closing here would release the handle that the banner has just offered.
    EXPECT_EQ(count("closes"), 0);
    act("document.getElementById('update-install').click();");
    // Both attempts reached downloadAndInstall, so the kept handle can be installed from again.
    EXPECT_EQ(page->eval("return __calls.installs.map((i) => i.version);"), (Json{"0.3.0", "0.3.0"}));
}

// The page holds at most one update. A check that answers with something else closes the held
// handle, so the host does not keep it. The install button acts on the held handle and not on what
// the banner says.
TEST_F(BannerTest, ACheckWithAnotherAnswerReleasesTheHeldUpdate) {
    open(host_config());
    check_finding("__handle('0.3.0')");
    // No update now: the banner stays as it was, but what it offers is gone.
    act("__fire('timeout');");
    EXPECT_EQ(act("__calls.checks.at(-1).resolve(null);"),
              banner(true, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater));
    EXPECT_EQ(page->eval("return __calls.closes;"), (Json{"0.3.0"}));
    // The banner still shows the offer, but nothing is held behind it, so the click changes
    // nothing and starts no installation.
    EXPECT_EQ(click("update-install"), banner(true, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater));
    EXPECT_EQ(count("installs"), 0);

    // A release that the host refuses is of no concern; each replaced handle is released once.
    act("__fire('interval');");
    // The second argument makes this handle's close() reject. That matters one check later, when
    // 0.3.2 takes its place.
    act("__calls.checks.at(-1).resolve(__handle('0.3.1', true));");
    act("__fire('interval');");
    EXPECT_EQ(act("__calls.checks.at(-1).resolve(__handle('0.3.2'));"),
              banner(true, "available", "Mirastel 0.3.2 is available.", "", kInstallAndLater));
    // 0.3.2 is missing from the list because it is the update now held; closing it would break the
    // installation started next.
    EXPECT_EQ(page->eval("return __calls.closes;"), (Json{"0.3.0", "0.3.1"}));
    click("update-install");
    EXPECT_EQ(page->eval("return __calls.installs.map((i) => i.version);"), (Json{"0.3.2"}));
    // The rejected close() of 0.3.1 was swallowed and did not reach the console.
    EXPECT_EQ(warnings(), Json::array());
}

// Walks through the three busy phases: a manual check, a silent check and an installation. In
// each, further checks are dropped and not queued, and the banner's buttons do nothing until the
// host call has settled.
TEST_F(BannerTest, WhileBusyChecksAreDroppedAndTheControlsDoNothing) {
    open(host_config());
    const Json checking = banner(true, "checking", "Checking for updates…", "", kNoParts);

    // During a manual check: another manual check only closes the menu; the timers' checks drop.
    act("document.querySelector('#login [data-check-updates]').click();");
    act("document.getElementById('menu-button').click();");
    EXPECT_EQ(act("document.querySelector('#menu [data-check-updates]').click();"), checking);
    EXPECT_EQ(page->eval("return document.getElementById('menu').classList.contains('hidden');"), true);
    EXPECT_EQ(act("__fire('timeout'); __fire('interval');"), checking);
    // Still the first check: the menu's click and both timers were dropped. Otherwise a second
    // entry would be waiting here.
    EXPECT_EQ(count("checks"), 1);
    act("__calls.checks.at(-1).resolve(__handle('0.3.0'));");

    // During a silent check "Later" does nothing; afterwards it hides the banner.
    act("__fire('interval');");
    // The silent check is still unanswered, so the page counts as busy although nothing on screen
    // says so.
    EXPECT_EQ(click("update-later")["shown"], true);
    act("__calls.checks.at(-1).resolve(null);");
    EXPECT_EQ(click("update-later")["shown"], false);

    // During the installation: no checks, no second installation, and neither "Later" nor
    // "Close" hides the banner.
    act("__fire('interval');");
    // A new offer is needed because the null answer above released the earlier handle.
    act("__calls.checks.at(-1).resolve(__handle('0.3.0'));");
    // Taken before the installation starts, so the comparison at the end does not depend on how
    // many checks the earlier phases made.
    const Json checks_before = count("checks");
    click("update-install");
    const Json downloading = banner(true, "downloading", "Downloading Mirastel 0.3.0…", "", kProgressOnly);
    // The second click must neither start another download nor reset the banner.
    EXPECT_EQ(click("update-install"), downloading);
    EXPECT_EQ(act("document.querySelector('#login [data-check-updates]').click(); __fire('timeout'); "
                  "__fire('interval');"),
              downloading);
    EXPECT_EQ(click("update-later"), downloading);
    EXPECT_EQ(click("update-close"), downloading);
    EXPECT_EQ(count("installs"), 1);
    EXPECT_EQ(count("checks"), checks_before);

    // Settling the installation, even by failure, ends the busy state; the close button that was
    // ignored a moment ago works again.
    act("__calls.installs.at(-1).reject('`Download request failed with status: 404 Not Found`');");
    EXPECT_EQ(click("update-close")["shown"], false);
}

// Exercises the menu on the dashboard, so the page starts signed in to a demo service through its
// stored configuration. The table covers the ways to open and close the menu; the last part starts
// a check from it.
TEST_F(BannerTest, TheMenuOpensClosesAndStartsAManualCheck) {
    DemoService service;
    open(host_config(), true,
         {{"mirastel.config", Json{{"baseUrl", service.base_url()}, {"token", DemoService::demo_token}}.dump()}});
    // The dashboard appears after the stored sign-in has been used, which takes longer than the
    // updater's setup that open() waits for.
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    // Action and reading run in one script without settling in between, so the menu has to react
    // within the click or key event itself. An empty action just reads the state.
    const auto menu_shown = [&](const std::string& action) {
        return page->eval(action + "\nreturn !document.getElementById('menu').classList.contains('hidden');");
    };
    const std::string open_menu = "document.getElementById('menu-button').click();";
    // The event bubbles, so a key pressed in any element also reaches a listener further up, which
    // is what closing with Escape from the search field needs.
    const auto press = [](const std::string& target, const std::string& key) {
        return "document.querySelector(" + js(target) +
               ").dispatchEvent(new KeyboardEvent('keydown', { key: " + js(key) + ", bubbles: true }));";
    };
    EXPECT_EQ(page->eval("return document.querySelector('.menu-wrap').classList.contains('hidden');"), false);
    EXPECT_EQ(page->eval("return document.querySelector('.menu-version').textContent;"), "Mirastel " + kVersion);

    struct Step {
        const char* name;
        std::string action;
        bool shown;
    };
    // The rows run on one page and depend on their order, as the menu button toggles: a row that
    // begins with open_menu needs the menu closed by the row before it.
    const std::vector<Step> steps = {
        {"the button opens it", open_menu, true},
        {"the button closes it", open_menu, false},
        {"a click inside leaves it open", open_menu + "document.querySelector('.menu-version').click();", true},
        {"a click elsewhere closes it", "document.getElementById('search').click();", false},
        {"another key leaves it open", open_menu + press("#search", "Enter"), true},
        {"Escape anywhere closes it", press("#search", "Escape"), false},
        {"Escape on a closed menu changes nothing", press("body", "Escape"), false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(menu_shown(step.action), step.shown);
    }

    act(open_menu);
    EXPECT_EQ(act("document.querySelector('#menu [data-check-updates]').click();"),
              banner(true, "checking", "Checking for updates…", "", kNoParts));
    // Starting a check closes the menu, so that it does not stay open beside the banner.
    EXPECT_EQ(menu_shown(""), false);
    // The check just started is the first one: no opening, closing or key press in the table asked
    // the host.
    EXPECT_EQ(count("checks"), 1);
}

// The manual check asks past a staged rollout; the silent ones do not. A withdrawn running
// version is told so in the banner.
TEST_F(BannerTest, ManualChecksAskPastTheRolloutAndAWithdrawnVersionIsToldSo) {
    open(host_config());
    act("__fire('timeout');");
    // Answered first, since a manual check during an unfinished silent one would be dropped and
    // there would be no second entry.
    act("__calls.checks[0].resolve(null);");
    act("document.querySelector('#login [data-check-updates]').click();");
    // The timer's check has an empty argument list; the manual one passes a single object with
    // manual set to true.
    EXPECT_EQ(page->eval("return __calls.checks.map((c) => c.args);"),
              Json::array({Json::array(), Json::array({{{"manual", true}}})}));
    // Spreading copies the handle's functions into a new object. They still work there because
    // they use the captured version and call lists and not "this".
    const auto withdrawn = act("__calls.checks[1].resolve({ ...__handle('0.1.9'), replacesWithdrawn: true });");
    EXPECT_EQ(withdrawn,
              banner(true, "available", "This version was withdrawn by its publisher. Mirastel 0.1.9 replaces it.", "",
                     kInstallAndLater));
    // As for any update: "Install and restart" downloads it.
    click("update-install");
    EXPECT_EQ(count("installs"), 1);
}

// "Get beta versions" shows the channel the host keeps; leaving beta on a beta version says when
// the next stable version comes. A host without channels leaves the item out.
TEST_F(BannerTest, TheBetaCheckboxShowsTheChannelAndWhenStableTakesOver) {
    // Returns whether the item is hidden, its checked state and the note's text. A hidden note
    // reads as null whatever text it holds.
    const char* read_item = R"(
        const item = document.getElementById("beta-channel");
        const note = document.getElementById("beta-note");
        return [item.classList.contains("hidden"), item.getAttribute("aria-checked"),
                note.classList.contains("hidden") ? null : note.textContent];)";
    open(host_config());
    EXPECT_EQ(page->eval(read_item), Json::array({true, "false", nullptr}));
    // A build whose download site has no beta manifest offers no beta checkbox.
    open(host_config({{"channel", "none"}}));
    // Gives the page time to handle the null that getChannel answers. The item starts out hidden,
    // so reading it at once would pass even if that answer wrongly revealed it.
    page->eval(std::string(kSettle) + "return null;");
    EXPECT_EQ(page->eval(read_item), Json::array({true, "false", nullptr}));

    // The running version is itself a pre-release and the kept channel is beta, so leaving the
    // channel gives the page a reason to show its note.
    open(host_config({{"version", {{"value", "0.4.0-beta.1"}}}, {"channel", "beta"}}));
    // The channel comes through a promise, so the item may still be hidden when open() returns.
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('beta-channel').classList.contains('hidden')"));
    EXPECT_EQ(page->eval(read_item), Json::array({false, "true", nullptr}));
    act("document.getElementById('menu-button').click();");
    act("document.getElementById('beta-channel').click();");
    EXPECT_EQ(page->eval("return __calls.channels;"), Json::array({"stable"}));
    // The note names the running version, because a stable release is offered only once it is
    // newer than that beta.
    EXPECT_EQ(page->eval(read_item),
              Json::array({false, "false", "You'll get the next stable version when it's newer than 0.4.0-beta.1."}));
    // The menu stays open, and leaving beta starts no check.
    EXPECT_FALSE(page->eval("return document.getElementById('menu').classList.contains('hidden');").get<bool>());
    // Compare the count at the end of the test: switching to stable asks nothing, switching to
    // beta asks once.
    EXPECT_EQ(count("checks"), 0);
    page->picture("banner-beta-note.png");

    // Back to beta: the note goes, and a silent check asks the beta channel at once.
    act("document.getElementById('beta-channel').click();");
    // The host is told of each switch once and in order, and the page's display follows.
    EXPECT_EQ(page->eval("return __calls.channels;"), Json::array({"stable", "beta"}));
    EXPECT_EQ(page->eval(read_item), Json::array({false, "true", nullptr}));
    EXPECT_EQ(count("checks"), 1);
}

}  // namespace
}  // namespace mirastel::test::banner
