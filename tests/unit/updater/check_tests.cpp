// The update check against a loopback HTTPS download site.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "harness/temp_dir.hpp"
#include "harness/versions.hpp"
#include "updater/check.hpp"

namespace mirastel::test {
namespace {

// What kTemplatePath turns into once `{{target}}` is "linux" and `{{arch}}` is "x86_64". The tests
// expect this path unless a check names its own target or the installation follows the beta
// channel.
const std::string kManifestPath = "/download/latest/update-linux-x86_64.json";
// The updater fills in the placeholders, not the tests. With a `target` argument of "custom" the
// same template asks for /download/latest/update-custom-x86_64.json.
const std::string kTemplatePath = "/download/latest/update-{{target}}-{{arch}}.json";

// A site answering the manifest path with whatever manifest is set, as the publisher signs it.
class ManifestSite {
public:
    // The handler keeps `this`, so a ManifestSite has to stay where it was built. The pattern
    // matches whatever name the template yields, so each target gets the same manifest and a test
    // reads the recorded requests to learn which name was asked for.
    explicit ManifestSite(const MinisignKeys& keys)
        : site([this, &keys](httplib::Server& server) {
              serve_signed(server, R"(/download/latest/update-[^/]+\.json)", keys, [this](const httplib::Request&) {
                  std::lock_guard lock(mutex);
                  return body;
              });
          }) {}
    // Serves `manifest` with a serial and an expiry added unless it has them; returns what is served.
    Json set(const Json& manifest) {
        // The handler reads `body` on the server's side while a test may be replacing it, so both
        // take the mutex. A new manifest counts from the next request on, which is why tests call
        // this before the check that should see it.
        std::lock_guard lock(mutex);
        const Json served = published(manifest);
        body = served.dump();
        return served;
    }
    // Returns the address with its placeholders still in it, ready to be put in the settings as an
    // endpoint.
    std::string endpoint() const { return site.url(kTemplatePath); }

    // Guards `body`, which the test writes and the request handler reads.
    std::mutex mutex;
    std::string body;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
    // and the body exist before the server can answer and outlive its last answer.
    TlsSite site;
};

using UpdateCheck = UpdaterNetworkTest;

// Checks both ends of one successful check: the exact answer handed to the page, and the exact
// request the site received.
TEST_F(UpdateCheck, AsksTheTemplateAddressWithItsHeadersAndAnswersInOrder) {
    ManifestSite manifests(keys());
    // The values are chosen so that normalising shows. "v0.3.0" must come back as "0.3.0" and the
    // time "12:00:00.500+00:00" as "12:00:00.5Z", while `rawJson` keeps the manifest's own
    // spelling. `channel` has no counterpart in the answer and must survive inside `rawJson`,
    // nested object and fraction included.
    Json manifest = {{"version", "v0.3.0"},
                     {"notes", "Faster search"},
                     {"pub_date", "2024-05-01T12:00:00.500+00:00"},
                     {"url", "https://127.0.0.1/x.AppImage"},
                     {"signature", "c2ln"},
                     {"channel", {{"name", "stable"}, {"rollout", 0.5}}}};
    manifest.update(package_bounds("package"));
    // Takes back what is really served: `rawJson` is compared with the whole manifest, so the
    // added serial and expiry have to be in the expected value too.
    manifest = manifests.set(manifest);
    UpdaterHarness harness(settings({manifests.endpoint()}), "appimage");

    const auto result = harness.call("check", {{"headers", Json::array({Json::array({"X-Tenant", "acme"})})}});
    ASSERT_TRUE(result.outcome.ok) << error_of(result);
    // The resource id isn't fixed in advance, so it is copied from the answer itself. Everything
    // else is spelled out.
    const Json expected = {{"rid", result.outcome.value["rid"]}, {"currentVersion", "0.2.0"}, {"version", "0.3.0"},
                           {"date", "2024-05-01T12:00:00.5Z"},   {"body", "Faster search"},   {"rawJson", manifest}};
    EXPECT_EQ(result.outcome.value.dump(), expected.dump());  // member order included

    // Each manifest comes with a signature file that is requested separately. With those requests
    // filtered out, one check must leave one request.
    const auto requests = without_signatures(manifests.site.requests());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kManifestPath);
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "mirastel-updater/" + test::kVersion);
    EXPECT_EQ(requests[0].header("X-Tenant"), "acme");
    // An empty value is expected for this header and for Cookie: the check asks for no compressed
    // answer and sends no cookie.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "");
    EXPECT_EQ(requests[0].header("Cookie"), "");

    // An Accept header of the page's own replaces the default instead of adding a second one.
    ASSERT_TRUE(harness.call("check", {{"headers", Json::array({Json::array({"accept", "text/plain"})})}}).outcome.ok);
    // The site's record grows over its whole life, so index 1 is the request of the second check.
    // `at` throws if that request was never made, where `[]` would read past the end.
    const auto second = without_signatures(manifests.site.requests()).at(1);
    // The page wrote the name in lower case, so both spellings are counted. A sum of 2 would mean
    // the default was sent beside the page's own value.
    EXPECT_EQ(second.headers.count("Accept") + second.headers.count("accept"), 1u);
    EXPECT_EQ(second.header("Accept"), "text/plain");
}

// Runs one updater against a changing manifest; the running version is 0.2.0.
TEST_F(UpdateCheck, OffersOnlyNewerVersions) {
    ManifestSite manifests(keys());
    UpdaterHarness harness(settings({manifests.endpoint()}));
    struct Case {
        const char* offered;
        Json expected_version;  // null: no update
        const char* error;      // when the check fails
    };
    // A pre-release sorts below its release, so 0.2.0-rc.1 is older than 0.2.0 but 0.2.1-beta.1 is
    // newer. Build metadata counts here although plain semantic versioning ignores it for
    // precedence: 0.2.0+1 is offered over 0.2.0. Every leading "v" is dropped, so "vv0.3.0" reads
    // as 0.3.0. A version of two parts, such as "0.3", is an error and not merely "no update".
    const Case cases[] = {
        {"0.2.0", nullptr, nullptr},
        {"0.2.0+1", "0.2.0+1", nullptr},
        {"0.2.1-beta.1", "0.2.1-beta.1", nullptr},
        {"0.2.0-rc.1", nullptr, nullptr},
        {"0.1.9", nullptr, nullptr},
        {"vv0.3.0", "0.3.0", nullptr},
        {"0.3", nullptr, "unexpected end of input while parsing patch version number"},
    };
    for (const auto& c : cases) {
        manifests.set(single_manifest(c.offered, "https://127.0.0.1/p", "c2ln"));
        const auto result = harness.call("check");
        // Handled first because a failing row also has a null `expected_version`, which further
        // down would mean a successful check without an update.
        if (c.error) {
            EXPECT_EQ(error_of(result), c.error) << c.offered;
            continue;
        }
        // An assertion ends the whole test here, since the value below means nothing after a
        // failed check. The expectations only record a mismatch and let the other versions run.
        ASSERT_TRUE(result.outcome.ok) << c.offered << ": " << error_of(result);
        if (c.expected_version.is_null())
            EXPECT_TRUE(result.outcome.value.is_null()) << c.offered << " gave " << result.outcome.value.dump();
        else
            EXPECT_EQ(result.outcome.value.value("version", Json()), c.expected_version) << c.offered;
    }
}

// Shows which key of `platforms` is looked up. With a known kind, "linux-x86_64-<kind>" is tried
// before "linux-x86_64"; with an unknown kind only the plain key is; with a `target` argument that
// name is the only key.
TEST_F(UpdateCheck, ChoosesThePlatformEntryForTheInstallationKind) {
    ManifestSite manifests(keys());
    // The name serves as the end of the address and as the signature, so either of them tells
    // which entry was taken.
    const auto entry = [](const char* name) {
        Json made{{"url", std::string("https://127.0.0.1/") + name}, {"signature", name}};
        made.update(package_bounds(name));
        return made;
    };
    struct Case {
        const char* name;
        Json platforms;
        // Without a value the harness gets no installation kind, and only the plain key may be
        // tried.
        std::optional<std::string> kind;
        // Without a value the `target` argument is left out of the call altogether.
        std::optional<std::string> target;
        const char* chosen;  // signature of the chosen entry, or the failure text
        bool fails;
    };
    // Failures name the keys that were tried, in order. For example, an "appimage" installation
    // facing only "linux-x86_64-deb" tries "linux-x86_64-appimage", then "linux-x86_64", and
    // reports both; the deb entry is not taken as a substitute. Keep a row with the target
    // "custom" at the end, because the expectation after the loop reads the path of the last
    // request.
    const Case cases[] = {
        {"appimage falls back to plain", {{"linux-x86_64", entry("plain")}}, "appimage", {}, "plain", false},
        {"deb takes its own",
         {{"linux-x86_64", entry("plain")}, {"linux-x86_64-deb", entry("deb")}},
         "deb",
         {},
         "deb",
         false},
        {"appimage skips deb",
         {{"linux-x86_64-deb", entry("deb")}, {"linux-x86_64", entry("plain")}},
         "appimage",
         {},
         "plain",
         false},
        {"unknown kind asks plain only",
         {{"linux-x86_64-appimage", entry("appimage")}},
         std::nullopt,
         {},
         "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object",
         true},
        {"appimage lists both keys",
         {{"linux-x86_64-deb", entry("deb")}},
         "appimage",
         {},
         "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
         "response `platforms` object",
         true},
        {"target is the only key",
         {{"custom", entry("custom")}, {"linux-x86_64", entry("plain")}},
         "appimage",
         "custom",
         "custom",
         false},
        {"missing target",
         {{"linux-x86_64", entry("plain")}},
         "appimage",
         "custom",
         "the platform `custom` was not found in the response `platforms` object",
         true},
    };
    for (const auto& c : cases) {
        manifests.set({{"version", "0.2.1"}, {"platforms", c.platforms}});
        // The installation kind is fixed when the harness is built, so each row needs its own. The
        // site is shared and collects the requests of all rows.
        UpdaterHarness harness(settings({manifests.endpoint()}), c.kind);
        // Starts as an empty object, so a row without a target sends `{}` and no null member.
        Json args = Json::object();
        if (c.target) args["target"] = *c.target;
        const auto result = harness.call("check", args);
        if (c.fails) {
            EXPECT_EQ(error_of(result), c.chosen) << c.name;
            continue;
        }
        ASSERT_TRUE(result.outcome.ok) << c.name << ": " << error_of(result);
        // The answer has no member for the chosen address or signature. They are read from the
        // stored update that the answer's `rid` refers to.
        const auto record =
            harness.resources()->get_as<updater::OfferedUpdate>(result.outcome.value["rid"].get<std::uint64_t>());
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->record.signature, c.chosen) << c.name;
        EXPECT_EQ(record->record.download_url, std::string("https://127.0.0.1/") + c.chosen) << c.name;
    }
    // The target also replaces the operating-system name in the address.
    EXPECT_EQ(without_signatures(manifests.site.requests()).back().path, "/download/latest/update-custom-x86_64.json");
}

// Pins down which answers end the check and which pass it on to the next endpoint, and which
// failure is reported when none of them gives a usable manifest.
TEST_F(UpdateCheck, AsksEndpointsInOrderAndJudgesEachAnswer) {
    // The blanks and line breaks around the JSON are part of the signed text. The check must
    // verify the bytes as received and still parse them, so trimming before verification would
    // break the "/valid" rows.
    const std::string valid = " \n" + published(single_manifest("0.3.0", "https://127.0.0.1/p", "c2ln")).dump() + "\n ";
    // A second key pair that the settings don't contain. It is declared before the site, so it
    // outlives the handlers that were given it.
    MinisignKeys stranger;
    TlsSite site([&](httplib::Server& server) {
        server.Get("/no-content", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
        server.Get("/broken", [](const httplib::Request&, httplib::Response& response) {
            response.status = 500;
            response.set_content("{}", "application/json");
        });
        // Wraps a fixed text in the kind of function serve_signed takes. The text is captured by
        // value, because the handler runs long after this setup has returned.
        const auto fixed = [](std::string body) { return [body](const httplib::Request&) { return body; }; };
        // Signed by the publisher, yet no manifest.
        serve_signed(server, "/html", keys(), fixed("<!doctype html><title>Download</title>"));
        // A good manifest with a member deep enough to exhaust a thread's stack when the
        // document is copied or written out recursively.
        serve_signed(
            server, "/deep", keys(),
            fixed(
                R"({"version":"0.3.0","serial":1,"expires":"2100-01-01T00:00:00Z","url":"https://127.0.0.1/p","signature":"c2ln","x":)" +
                std::string(400'000, '[') + std::string(400'000, ']') + "}"));
        // Passes through `published`, so the serial and the expiry are there and the missing
        // `signature` is what the check has to complain about.
        serve_signed(server, "/incomplete", keys(),
                     fixed(published({{"version", "0.3.0"}, {"url", "https://127.0.0.1/p"}}).dump()));
        // Written out by hand because `published` would add the very serial this manifest has to
        // lack.
        serve_signed(
            server, "/no-serial", keys(),
            fixed(
                R"({"version":"0.3.0","expires":"2100-01-01T00:00:00Z","url":"https://127.0.0.1/p","signature":"c2ln"})"));
        serve_signed(server, "/valid", keys(), fixed(valid));
        // Refused whatever they say: no signature file, one by a key that is not built in, and
        // a manifest edited after it was signed.
        server.Get("/no-signature", [valid](const httplib::Request&, httplib::Response& response) {
            // Only the manifest has a handler here, so the request for "/no-signature.minisig"
            // finds nothing.
            response.set_content(valid, "application/json");
        });
        serve_signed(server, "/stranger", stranger, fixed(valid));
        server.Get("/edited", [valid](const httplib::Request&, httplib::Response& response) {
            // Swaps one five-character version for another, so the text stays valid JSON of the
            // same length and only the signature can reveal the change.
            std::string edited = valid;
            edited.replace(edited.find("0.3.0"), 5, "0.9.0");
            response.set_content(edited, "application/json");
        });
        // Signs the text as it was before the edit. The signature file is well formed and made
        // with the right key, yet doesn't fit the served manifest.
        server.Get("/edited.minisig", [&, valid](const httplib::Request&, httplib::Response& response) {
            response.set_content(signature_file_of(keys(), valid), "text/plain");
        });
    });
    const std::string not_signed = "The update information isn't signed by its publisher.";
    // An address on a port where nothing listens, so the connection itself fails. Requests to it
    // can't show up in the site's record, and the `asked` lists leave it out.
    const std::string refused = "https://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/update.json";
    const auto at = [&](const char* path) { return site.url(path); };

    struct Case {
        const char* name;
        std::vector<std::string> endpoints;
        std::string outcome;  // "null", "0.3.0" or the failure text
        // The manifest paths this site must have been asked for, in order. An endpoint that is
        // missing from the list shows that the check stopped before it.
        std::vector<std::string> asked;
    };
    // A refused connection, an error status, an unreadable manifest or a bad signature moves on to
    // the next endpoint. A 204 ends the check with "no update", and a signed text that isn't an
    // acceptable JSON document ends it with an error. In the first row the refused address is
    // passed over, the 204 decides, and "/valid" is not asked. An error status doesn't displace an
    // earlier connection failure: a refused address followed by a 500 still reports the refused
    // one.
    const Case cases[] = {
        {"204 after a failure", {refused, at("/no-content"), at("/valid")}, "null", {"/no-content"}},
        {"404 from the only endpoint",
         {at("/missing")},
         "Could not fetch a valid release JSON from the remote",
         {"/missing"}},
        {"refused connection", {refused}, "error sending request for url (" + refused + ")", {}},
        {"status failures keep the last request failure",
         {refused, at("/broken")},
         "error sending request for url (" + refused + ")",
         {"/broken"}},
        {"HTML stops at once",
         {at("/html"), at("/valid")},
         "error decoding response body for url (" + at("/html") + ")",
         {"/html"}},
        {"nesting beyond any manifest",
         {at("/deep"), at("/valid")},
         "error decoding response body for url (" + at("/deep") + ")",
         {"/deep"}},
        {"unreadable manifest, then a good one", {at("/incomplete"), at("/valid")}, "0.3.0", {"/incomplete", "/valid"}},
        {"unreadable manifest last", {at("/valid"), at("/incomplete")}, "0.3.0", {"/valid"}},
        {"only an unreadable manifest",
         {at("/missing"), at("/incomplete")},
         "the `signature` field was not set on the updater response",
         {"/missing", "/incomplete"}},
        {"a signed manifest without a serial", {at("/no-serial")}, "missing field `serial`", {"/no-serial"}},
        // The pair is asked for twice: the publisher replaces the two files one after the other.
        {"no signature file", {at("/no-signature")}, not_signed, {"/no-signature", "/no-signature"}},
        {"signed by another key", {at("/stranger")}, not_signed, {"/stranger", "/stranger"}},
        {"edited after signing", {at("/edited")}, not_signed, {"/edited", "/edited"}},
        {"an unsigned manifest, then a signed one",
         {at("/edited"), at("/valid")},
         "0.3.0",
         {"/edited", "/edited", "/valid"}},
    };
    // Counts the requests already assigned to earlier rows. The site's record is never cleared, so
    // each row looks only at what was added after this index.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        UpdaterHarness harness(settings(c.endpoints));
        const auto result = harness.call("check");
        // A failed check is a legitimate outcome in this table, so it is compared like the others
        // and not asserted away.
        if (!result.outcome.ok)
            EXPECT_EQ(result.outcome.error, c.outcome) << c.name;
        else if (result.outcome.value.is_null())
            EXPECT_EQ("null", c.outcome) << c.name;
        else
            EXPECT_EQ(result.outcome.value["version"], c.outcome) << c.name;
        const auto requests = site.requests();
        std::vector<std::string> asked;
        // The signature files are asked for after their manifests; only the manifests are listed.
        for (std::size_t i = seen; i < requests.size(); ++i)
            if (!requests[i].path.ends_with(".minisig")) asked.push_back(requests[i].path);
        // Has to move past the signature requests as well, or the next row would start in the
        // middle of this one.
        seen = requests.size();
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

TEST_F(UpdateCheck, AbsentNotesAndDateGiveNull) {
    ManifestSite manifests(keys());
    Json manifest = single_manifest("0.3.0", "https://127.0.0.1/p", "c2ln");
    // An explicit null, which must be treated as no notes and not as a value of the wrong type.
    manifest["notes"] = nullptr;
    manifests.set(manifest);
    UpdaterHarness harness(settings({manifests.endpoint()}));
    const auto result = harness.call("check");
    ASSERT_TRUE(result.outcome.ok) << error_of(result);
    // Both members must be present in the answer with null as their value; the page is not left to
    // deal with missing members.
    EXPECT_TRUE(result.outcome.value["date"].is_null());
    EXPECT_TRUE(result.outcome.value["body"].is_null());
}

// Covers options that have the right type but an unusable content, and an updater without
// endpoints.
TEST_F(UpdateCheck, RefusesBadOptionsAndMissingEndpoints) {
    ManifestSite manifests(keys());
    UpdaterHarness harness(settings({manifests.endpoint()}));
    struct Case {
        Json args;
        const char* message;
    };
    // "proxy.example" has no scheme and fails as an address. "proxy.example:8080" does parse,
    // because a scheme may contain dots: "proxy.example" becomes the scheme. It is therefore
    // turned down only when the request is built, like the ftp proxy, and that error names the
    // endpoint's address instead of the proxy's.
    const Case cases[] = {
        {{{"headers", Json::array({Json::array({"Bad Name", "x"})})}}, "invalid HTTP header name"},
        {{{"headers", Json::array({Json::array({"X-Ok", "line\nbreak"})})}}, "failed to parse header value"},
        {{{"proxy", "proxy.example"}}, "relative URL without a base"},
        {{{"proxy", "proxy.example:8080"}}, "builder error for url (https://127.0.0.1:"},
        {{{"proxy", "ftp://127.0.0.1:1"}}, "builder error for url (https://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        const auto result = harness.call("check", c.args);
        // Only the beginning is compared, as the builder errors continue with the site's port,
        // which differs from run to run.
        EXPECT_TRUE(error_of(result).starts_with(c.message)) << c.args.dump() << " gave " << error_of(result);
    }
    // Built by hand to get an empty endpoint list while the public key stays valid, so the
    // endpoints are the only thing to object to.
    UpdaterHarness no_endpoints({{"endpoints", Json::array()}, {"pubkey", keys().public_key_base64()}});
    EXPECT_EQ(error_of(no_endpoints.call("check")), "Updater does not have any endpoints set.");
}

// Arguments that are missing or of the wrong type are refused before anything is asked, in the
// wording every operation group uses.
TEST_F(UpdateCheck, ArgumentsOfTheWrongTypeAreRefusedInTheBridgesWording) {
    ManifestSite manifests(keys());
    UpdaterHarness harness(settings({manifests.endpoint()}));
    struct Case {
        const char* operation;
        Json args;
        const char* message;
    };
    // Values aren't converted to fit: -1 is no valid duration, the text "1" is no resource id, and
    // a header list whose entry has a name but no value is refused as a whole. The `download` rows
    // supply `onEvent`, which leaves `rid` as the argument at fault.
    const Case cases[] = {
        {"check",
         {{"timeout", "soon"}},
         "invalid arguments for command check: `timeout` must be a whole number of milliseconds"},
        {"check",
         {{"timeout", -1}},
         "invalid arguments for command check: `timeout` must be a whole number of milliseconds"},
        {"check",
         {{"headers", "X-A: b"}},
         "invalid arguments for command check: `headers` must be a list of [name, value] pairs"},
        {"check",
         {{"headers", Json::array({Json::array({"X-A"})})}},
         "invalid arguments for command check: `headers` must be a list of [name, value] pairs"},
        {"check", {{"proxy", 8080}}, "invalid arguments for command check: `proxy` must be an address"},
        {"check", {{"target", 1}}, "invalid arguments for command check: `target` must be a text"},
        {"check", {{"manual", "yes"}}, "invalid arguments for command check: `manual` must be true or false"},
        {"download", {{"onEvent", 1}}, "invalid arguments for command download: `rid` must be a resource id"},
        {"download",
         {{"onEvent", 1}, {"rid", "1"}},
         "invalid arguments for command download: `rid` must be a resource id"},
        {"forget_rollback", Json::object(), "invalid arguments for command forget_rollback: `version` must be a text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(harness.call(c.operation, c.args)), c.message) << c.operation << " " << c.args.dump();
    }
    // The endpoint works, so an empty record proves that the arguments are judged before any
    // request goes out.
    EXPECT_TRUE(manifests.site.requests().empty()) << "a refused call asked the site";
}

// Goes through redirects first and stalled answers second. The parts share one site, and the two
// stall checks depend on their order through `release` and `stalls_ended`.
TEST_F(UpdateCheck, RedirectsStayOnHttpsAndStalledAnswersTimeOut) {
    const std::string manifest = published(single_manifest("0.3.0", "https://127.0.0.1/p", "c2ln")).dump();
    const auto fixed = [manifest](const httplib::Request&) { return manifest; };
    // Target of the "/to-http" redirects. It is declared before `site`, whose handlers refer to
    // it, and so it is destroyed after them.
    TlsSite plain([&](httplib::Server& server) { serve_signed(server, kManifestPath, keys(), fixed); }, false);
    // Tells a stalled answer to finish. Atomic because the test sets it while a server thread
    // polls it.
    std::atomic<bool> release{false};
    // Counts the stalled answers that have finished on the server's side, so the test can wait for
    // one before it starts the next.
    std::atomic<int> stalls_ended{0};
    TlsSite site([&](httplib::Server& server) {
        // The manifest and its signature file are requested separately, so each needs its own
        // redirect. `suffix` is captured by value, since the loop variable is gone when the
        // handlers run.
        for (const std::string suffix : {"", ".minisig"}) {
            server.Get("/to-http" + suffix, [&, suffix](const httplib::Request&, httplib::Response& response) {
                response.set_redirect(plain.url(kManifestPath + suffix));
            });
            server.Get("/to-https" + suffix, [suffix](const httplib::Request&, httplib::Response& response) {
                // A redirect without scheme or host stays on the same HTTPS site, which is the
                // permitted case.
                response.set_redirect("/manifest" + suffix);
            });
        }
        server.Get("/loop",
                   [&](const httplib::Request&, httplib::Response& response) { response.set_redirect("/loop"); });
        serve_signed(server, "/manifest", keys(), fixed);
        server.Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
                // Sends the 11 characters of `{"version":` at once. The client has a status and
                // the start of a body by then, so what it runs into is a stall in the middle of
                // the answer, not a missing one.
                sink.write("{\"version\":", 11);
                // Polls for at most 200 × 25 ms, or 5 seconds, so the server thread finishes even
                // if the test never sets `release`.
                for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
                sink.done();
                ++stalls_ended;
                return true;
            });
        });
    });

    UpdaterHarness https_only(settings({site.url("/to-http")}));
    // The error names the address that was first asked for, not the one the redirect points to.
    EXPECT_EQ(error_of(https_only.call("check")), "error following redirect for url (" + site.url("/to-http") + ")");
    // The redirect must be refused before the other site is contacted, not after its answer has
    // arrived.
    EXPECT_TRUE(plain.requests().empty());

    UpdaterHarness within_https(settings({site.url("/to-https")}));
    EXPECT_EQ(within_https.call("check").outcome.value.value("version", Json()), "0.3.0");

    Json insecure = settings({site.url("/to-http")});
    // With this setting the same redirect that failed above is followed, for the manifest and for
    // its signature.
    insecure["dangerousInsecureTransportProtocol"] = true;
    UpdaterHarness allowed(insecure);
    EXPECT_EQ(allowed.call("check").outcome.value.value("version", Json()), "0.3.0");

    // At most 10 redirects are followed in a row.
    UpdaterHarness looping(settings({site.url("/loop")}));
    EXPECT_EQ(error_of(looping.call("check")), "error following redirect for url (" + site.url("/loop") + ")");
    std::size_t loops = 0;
    for (const auto& request : site.requests()) loops += request.path == "/loop";
    // One original request plus 10 followed redirects make 11; the redirect in the eleventh answer
    // is the one refused.
    EXPECT_EQ(loops, 11u);

    // The page's time limit applies to the whole request, well before the stall limit.
    Json patient = settings({site.url("/stall")});
    // Set far above the page's limit of 300 ms, so only the page's limit can be what ends this
    // check.
    patient["stallTimeoutSeconds"] = 30;
    UpdaterHarness limited(patient);
    const auto limit_start = std::chrono::steady_clock::now();
    const auto limited_result = limited.call("check", {{"timeout", 300}});
    EXPECT_NE(error_of(limited_result).find("timed out"), std::string::npos) << error_of(limited_result);
    // The server would hold the answer for up to 5 seconds. Finishing within 4 shows that the
    // client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - limit_start, std::chrono::seconds(4));
    // The server's side of that request ends before the next one starts: two stalled answers
    // written at once race inside the test server's library.
    release = true;
    // Waits up to 5 seconds for the first stalled answer to end. Resetting `release` before that
    // could let its handler miss the signal and go on stalling beside the next one.
    for (int i = 0; i < 200 && stalls_ended == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Must be false again before the next check, or its answer would end at once instead of
    // stalling.
    release = false;

    // No `timeout` argument this time, so the stall limit from the settings has to end the
    // request.
    UpdaterHarness stalled(settings({site.url("/stall")}));
    const auto started = std::chrono::steady_clock::now();
    const auto result = stalled.call("check");
    // Set before the expectations, so the handler stops soon and the site can shut down without
    // waiting for the rest of the stall.
    release = true;
    EXPECT_NE(error_of(result).find("timed out"), std::string::npos) << error_of(result);
    // The wording is that of a failure while the body was being read, as the answer had already
    // begun.
    EXPECT_TRUE(error_of(result).starts_with("request or response body error for url (" + site.url("/stall") + ")"))
        << error_of(result);
    // Allows 3 seconds on top of the stall limit for connecting and for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kStallSeconds + 3));
}

// ---- Release control: staged rollout, pause, withdrawal, beta channel ----------------------------

// An installation with its own state directory and a chosen installation secret.
struct ControlledInstallation {
    // Has to stay above `state`, whose initialiser uses it.
    TempDir dir{"mirastel-release-control"};
    std::filesystem::path state = dir / "update";
    // An empty secret writes no secret file but still gives a state directory with a channel. The
    // directory is created first because both files go into it.
    ControlledInstallation(const std::string& secret, const std::string& channel = "stable") {
        std::filesystem::create_directories(state);
        if (!secret.empty()) write_file(state / "installation-secret", secret);
        write_file(state / "channel", channel + "\n");
    }
};

TEST_F(UpdateCheck, StagedRolloutPauseAndWithdrawalDecideWhatIsOffered) {
    ManifestSite manifests(keys());
    // For 0.3.0 the secret of 32 bytes 0xff has bucket 38 and the all-zero one bucket 70.
    const std::string early(32, '\xff'), late(32, '\0');
    // A null argument leaves its member out altogether. That differs from a value such as 0 %:
    // without `rollout` nothing is held back.
    const auto release = [](const char* version, Json rollout, Json withdrawn) {
        Json manifest = single_manifest(version, "https://127.0.0.1/p", "c2ln");
        if (!rollout.is_null()) manifest["rollout"] = rollout;
        if (!withdrawn.is_null()) manifest["withdrawn"] = withdrawn;
        return manifest;
    };
    struct Case {
        const char* name;
        Json manifest;
        std::string secret;  // empty: no state directory at all
        const char* running;
        bool manual;
        Json offered;  // the version offered, or null
        bool replaces_withdrawn;
    };
    // An installation is inside when its bucket is lower than the percentage: 38 passes at 39 but
    // not at 38, and 70 fails at 50 but passes at 100. Without a secret even 99 % keeps it
    // outside. Asking by hand skips the percentage, but neither a pause nor a withdrawal. If the
    // running version is withdrawn, a lower one may replace it regardless of the percentage, yet a
    // pause still holds it back. "v0.3.0" in the withdrawn list matches a running 0.3.0.
    const Case cases[] = {
        {"inside a 50 % rollout", release("0.3.0", {{"percent", 50}}, nullptr), early, "0.2.0", false, "0.3.0", false},
        {"outside a 50 % rollout", release("0.3.0", {{"percent", 50}}, nullptr), late, "0.2.0", false, nullptr, false},
        {"outside, but asked by hand", release("0.3.0", {{"percent", 50}}, nullptr), late, "0.2.0", true, "0.3.0",
         false},
        {"bucket 38 is not below 38", release("0.3.0", {{"percent", 38}}, nullptr), early, "0.2.0", false, nullptr,
         false},
        {"bucket 38 is below 39", release("0.3.0", {{"percent", 39}}, nullptr), early, "0.2.0", false, "0.3.0", false},
        {"0 % by hand", release("0.3.0", {{"percent", 0}}, nullptr), early, "0.2.0", true, "0.3.0", false},
        {"100 %", release("0.3.0", {{"percent", 100}}, nullptr), late, "0.2.0", false, "0.3.0", false},
        {"no secret outside a rollout", release("0.3.0", {{"percent", 99}}, nullptr), "", "0.2.0", false, nullptr,
         false},
        {"no secret, by hand", release("0.3.0", {{"percent", 99}}, nullptr), "", "0.2.0", true, "0.3.0", false},
        {"paused", release("0.3.0", {{"paused", true}}, nullptr), early, "0.2.0", false, nullptr, false},
        {"paused, by hand too", release("0.3.0", {{"percent", 100}, {"paused", true}}, nullptr), early, "0.2.0", true,
         nullptr, false},
        {"resumed", release("0.3.0", {{"paused", false}}, nullptr), early, "0.2.0", false, "0.3.0", false},
        {"a withdrawn version is never offered", release("0.3.0", nullptr, {"0.3.0"}), early, "0.2.0", true, nullptr,
         false},
        {"a withdrawn running version is replaced by a lower one", release("0.2.1", nullptr, {"0.1.0", "v0.3.0"}), late,
         "0.3.0", false, "0.2.1", true},
        {"a replacement does not wait for the rollout", release("0.2.1", {{"percent", 0}}, {"0.3.0"}), late, "0.3.0",
         false, "0.2.1", true},
        {"a paused replacement is not offered", release("0.2.1", {{"paused", true}}, {"0.3.0"}), late, "0.3.0", true,
         nullptr, false},
        {"other withdrawn versions change nothing", release("0.2.1", nullptr, {"0.3.0"}), late, "0.2.0", false, "0.2.1",
         false},
        {"a lower version without withdrawal", release("0.2.1", nullptr, {"0.2.9"}), late, "0.3.0", true, nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manifests.set(c.manifest);
        // Created anew for each row, so nothing an earlier check stored can influence the next. It
        // is declared before the harness that uses its directory and so outlives it.
        std::optional<ControlledInstallation> installation;
        if (!c.secret.empty()) installation.emplace(c.secret);
        UpdaterHarness harness(settings({manifests.endpoint()}), "appimage",
                               installation ? std::optional(installation->state) : std::nullopt, c.running);
        const auto result = harness.call("check", {{"manual", c.manual}});
        ASSERT_TRUE(result.outcome.ok) << error_of(result);
        if (c.offered.is_null()) {
            EXPECT_TRUE(result.outcome.value.is_null()) << result.outcome.value.dump();
            continue;
        }
        EXPECT_EQ(result.outcome.value.value("version", Json()), c.offered);
        // A missing member counts as false, so an ordinary update may leave `replacesWithdrawn`
        // out.
        EXPECT_EQ(result.outcome.value.value("replacesWithdrawn", false), c.replaces_withdrawn);
    }
}

// Nothing that tells one installation from another reaches the site: two installations with
// different secrets, one of them inside the rollout and one outside, send the same request.
TEST_F(UpdateCheck, RequestsCarryNoIdentifierAndBetaAsksTheBetaManifest) {
    TlsSite site([](httplib::Server& server) {
        serve_signed(server, R"(/download/(latest|beta)/update-linux-x86_64\.json)", keys(),
                     [](const httplib::Request& request) {
                         // The version served depends on the path alone, so the offered version
                         // reveals which manifest was asked for.
                         const bool beta = request.path.find("/beta/") != std::string::npos;
                         Json manifest =
                             published(single_manifest(beta ? "0.4.0-beta.1" : "0.3.0", "https://127.0.0.1/p", "c2ln"));
                         manifest["rollout"] = {{"percent", 50}};
                         return manifest.dump();
                     });
    });
    // All three updaters get the same "latest" address. Only the channel file in the third one's
    // state directory moves its request to "/download/beta/".
    const auto endpoint = site.url("/download/latest/update-{{target}}-{{arch}}.json");
    ControlledInstallation early(std::string(32, '\xff')), late(std::string(32, '\0'));
    ControlledInstallation beta(std::string(32, '\x01'), "beta");
    UpdaterHarness first(settings({endpoint}), "appimage", early.state);
    UpdaterHarness second(settings({endpoint}), "appimage", late.state);
    UpdaterHarness third(settings({endpoint}), "appimage", beta.state);
    EXPECT_FALSE(first.call("check").outcome.value.is_null());
    EXPECT_TRUE(second.call("check").outcome.value.is_null());
    // Asked by hand so that the 50 % rollout can't hide the beta version: the bucket of this
    // secret isn't worked out here, and a manual check doesn't depend on it.
    const auto offered = third.call("check", {{"manual", true}});
    EXPECT_EQ(offered.outcome.value.value("version", Json()), "0.4.0-beta.1") << error_of(offered);

    // The checks ran one after another, so the indexes follow the calls: inside the rollout,
    // outside it, beta.
    const auto requests = without_signatures(site.requests());
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, kManifestPath);
    EXPECT_EQ(requests[2].path, "/download/beta/update-linux-x86_64.json");
    // What the site's server adds of its own (the peer's address and port) is not sent.
    const auto sent = [](const SiteRequest& request) {
        // Works on a copy, so the recorded request keeps its full headers.
        auto headers = request.headers;
        std::erase_if(headers, [](const auto& header) {
            return header.first.starts_with("REMOTE_") || header.first.starts_with("LOCAL_");
        });
        return headers;
    };
    // Compares complete header sets, so a header that carried anything specific to an installation
    // would fail the test whatever its name. The beta request is held to the same standard and may
    // differ in its path only.
    for (const auto& request : requests) {
        EXPECT_EQ(sent(request), sent(requests[0])) << request.path;
        // Rules out an identifier passed in the address as a query.
        EXPECT_EQ(request.path.find('?'), std::string::npos);
    }
}

}  // namespace
}  // namespace mirastel::test
