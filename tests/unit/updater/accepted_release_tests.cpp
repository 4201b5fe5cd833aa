// What a copy believes of the release information: only what the built-in keys signed, never an
// older manifest than one it accepted, never past its expiry, and never a version it has seen
// withdrawn; and what it keeps of that on disk when several windows write it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fixture.hpp"
#include "harness/temp_dir.hpp"
#include "updater/accepted_releases.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;

const std::string kTemplatePath = "/download/latest/update-{{target}}-{{arch}}.json";
const std::string kOutOfDate = "The update information is out of date. Try again later.";
const std::string kNotSigned = "The update information isn't signed by its publisher.";

// A site serving one manifest document at a time, signed by the keys set with it.
class SignedSite {
public:
    SignedSite()
        : site([this](httplib::Server& server) {
              server.Get(R"(/download/latest/update-[^/]+\.json(\.minisig)?)",
                         [this](const httplib::Request& request, httplib::Response& response) {
                             std::lock_guard lock(mutex);
                             if (!request.path.ends_with(".minisig"))
                                 return response.set_content(body, "application/json");
                             std::string files;
                             for (const auto* signer : signers) files += signature_file_of(*signer, body);
                             response.set_content(files, "text/plain");
                         });
          }) {}
    void serve(const Json& manifest, std::vector<const MinisignKeys*> by) {
        std::lock_guard lock(mutex);
        body = manifest.dump();
        signers = std::move(by);
    }
    std::string endpoint() const { return site.url(kTemplatePath); }

    std::mutex mutex;
    std::string body;
    std::vector<const MinisignKeys*> signers;
    TlsSite site;
};

Json release(const std::string& version, std::uint64_t serial, const Json& withdrawn = Json::array(),
             const std::string& expires = kFarExpiry) {
    Json manifest = single_manifest(version, "https://127.0.0.1/p", "c2ln");
    manifest["serial"] = serial;
    manifest["expires"] = expires;
    if (!withdrawn.empty()) manifest["withdrawn"] = withdrawn;
    return manifest;
}

using AcceptedRelease = UpdaterNetworkTest;

// One installation sees the publisher's manifests in this order, and what a hostile site or a
// stale cache serves in between.
TEST_F(AcceptedRelease, OlderExpiredAndWithdrawnReleaseInformationIsNotActedUpon) {
    SignedSite site;
    TempDir home("mirastel-accepted");
    const auto state = home / "update";
    struct Step {
        const char* what;
        Json manifest;
        const char* running;
        bool manual;
        std::string outcome;  // the version offered, "null", or the failure text
    } steps[] = {
        {"0.3.0 published", release("0.3.0", 5), "0.2.0", false, "0.3.0"},
        {"0.3.0 withdrawn: 0.2.1 replaces it", release("0.2.1", 6, {"0.3.0"}), "0.2.0", false, "0.2.1"},
        {"the manifest before the withdrawal served again", release("0.3.0", 5), "0.2.0", true, kOutOfDate},
        {"and to a silent check", release("0.3.0", 5), "0.2.0", false, kOutOfDate},
        {"a later manifest that forgot the withdrawal", release("0.3.0", 7), "0.2.0", true, "null"},
        {"a manifest past its expiry", release("0.4.0", 8, Json::array(), "2001-01-01T00:00:00Z"), "0.2.0", true,
         kOutOfDate},
        {"an expiry given with an offset", release("0.4.0", 8, Json::array(), "2001-01-01T23:00:00-02:00"), "0.2.0",
         false, kOutOfDate},
        // The expired manifest's serial was not taken: serial 7 is still the newest accepted.
        {"the same serial again", release("0.3.1", 7), "0.2.0", false, "0.3.1"},
        {"a lower version withdrawing nothing", release("0.2.1", 9), "0.3.1", true, "null"},
        {"a lower version withdrawing the running one", release("0.2.1", 10, {"0.3.1"}), "0.3.1", false, "0.2.1"},
        {"a lower version once seen withdrawn", release("0.3.0", 11, {"0.3.1"}), "0.3.1", true, "null"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        site.serve(step.manifest, {&keys()});
        UpdaterHarness harness(settings({site.endpoint()}), "appimage", state, step.running);
        const auto result = harness.call("check", {{"manual", step.manual}});
        if (!result.outcome.ok)
            EXPECT_EQ(result.outcome.error, step.outcome);
        else if (result.outcome.value.is_null())
            EXPECT_EQ("null", step.outcome);
        else
            EXPECT_EQ(result.outcome.value["version"], step.outcome);
    }
    const auto kept = updater::read_accepted(state, "stable");
    EXPECT_EQ(kept.serial, 11u);
    EXPECT_EQ(kept.withdrawn, (std::vector<std::string>{"0.3.0", "0.3.1"}));
    struct stat status {};
    ASSERT_EQ(::stat((state / "accepted-stable.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A manifest edited without the key offers nothing, whatever it changed; the version, the
// withdrawn list or the package's address.
TEST_F(AcceptedRelease, AManifestEditedWithoutTheKeyOffersNothing) {
    TempDir home("mirastel-accepted");
    const Json genuine = release("0.3.0", 3);
    Json downgrade = release("0.1.0", 3, {"0.2.0"});
    Json elsewhere = genuine;
    elsewhere["url"] = "https://attacker.example/p";
    for (const auto& edited : {downgrade, elsewhere}) {
        const std::string body = edited.dump();
        TlsSite site([&](httplib::Server& server) {
            server.Get(R"(/download/latest/update-linux-x86_64\.json)",
                       [&](const httplib::Request&, httplib::Response& response) {
                           response.set_content(body, "application/json");
                       });
            // The signature the publisher made of the genuine manifest.
            server.Get(R"(/download/latest/update-linux-x86_64\.json\.minisig)",
                       [&](const httplib::Request&, httplib::Response& response) {
                           response.set_content(signature_file_of(keys(), genuine.dump()), "text/plain");
                       });
        });
        UpdaterHarness harness(settings({site.url(kTemplatePath)}), "appimage", home / "update");
        EXPECT_EQ(error_of(harness.call("check", {{"manual", true}})), kNotSigned) << body;
        // Nothing of it was kept either.
        EXPECT_EQ(updater::read_accepted(home / "update", "stable").serial, 0u);
    }
}

// The update key changes over three releases, A, then A and B, then B: copies built to trust A,
// A and B, or B each take every release signed by a key they trust, and only those.
TEST_F(AcceptedRelease, AKeyRotationKeepsEveryCopyUpdating) {
    const MinisignKeys& a = keys();
    const MinisignKeys b;
    SignedSite site;
    struct Copy {
        const char* name;
        std::string trusted;
        std::vector<bool> takes;  // each of the three releases
    } copies[] = {
        {"a copy trusting A", a.public_key_base64(), {true, true, false}},
        {"a copy trusting A and B", a.public_key_base64() + ";" + b.public_key_base64(), {true, true, true}},
        {"a copy trusting B", b.public_key_base64(), {false, true, true}},
    };
    const std::vector<std::vector<const MinisignKeys*>> signers = {{&a}, {&a, &b}, {&b}};
    for (const auto& copy : copies) {
        TempDir home("mirastel-rotation");
        for (std::size_t i = 0; i < signers.size(); ++i) {
            SCOPED_TRACE(std::string(copy.name) + ", release " + std::to_string(i + 1));
            site.serve(release("0.3." + std::to_string(i), i + 1), signers[i]);
            Json record = settings({site.endpoint()});
            record["pubkey"] = copy.trusted;
            UpdaterHarness harness(record, "appimage", home / "update");
            const auto result = harness.call("check");
            if (copy.takes[i])
                EXPECT_EQ(result.outcome.value.value("version", Json()), "0.3." + std::to_string(i))
                    << error_of(result);
            else
                EXPECT_EQ(error_of(result), kNotSigned);
        }
    }
}

// A build whose endpoint names no beta manifest has no beta channel: the page is told so, a
// kept choice of beta changes nothing, and the channel cannot be set.
TEST_F(AcceptedRelease, ABuildWithoutABetaEndpointHasNoBetaChannel) {
    TempDir home("mirastel-no-beta");
    fs::create_directories(home / "update");
    write_file(home / "update/channel", "beta\n");
    TlsSite site([&](httplib::Server& server) {
        serve_signed(server, "/mirastel/update.json", keys(),
                     [](const httplib::Request&) { return release("0.3.0", 1).dump(); });
    });
    UpdaterHarness harness(settings({site.url("/mirastel/update.json")}), "appimage", home / "update");
    EXPECT_TRUE(harness.call("get_channel").outcome.value.is_null());
    EXPECT_EQ(error_of(harness.call("set_channel", {{"channel", "beta"}})), "this build has no beta channel");
    EXPECT_EQ(harness.call("check").outcome.value.value("version", Json()), "0.3.0");
    EXPECT_EQ(without_signatures(site.requests()).back().path, "/mirastel/update.json");
}

// ---- What is kept on disk ----------------------------------------------------------------------

TEST(AcceptedReleaseRecord, KeepsTheHighestSerialAndEveryWithdrawnVersionPerChannel) {
    TempDir home("mirastel-accepted");
    const auto state = home / "update";
    EXPECT_EQ(updater::read_accepted(state, "stable").serial, 0u);  // nothing kept yet
    ASSERT_TRUE(updater::remember_accepted(state, "stable", 4, {"0.3.0"}));
    const auto merged = updater::remember_accepted(state, "stable", 2, {"0.2.9", "0.3.0"});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->serial, 4u);
    EXPECT_EQ(merged->withdrawn, (std::vector<std::string>{"0.2.9", "0.3.0"}));
    ASSERT_TRUE(updater::remember_accepted(state, "beta", 1, {"0.4.0-beta.1"}));
    EXPECT_EQ(updater::read_accepted(state, "beta").serial, 1u);
    EXPECT_EQ(updater::read_accepted(state, "stable").serial, 4u);
    EXPECT_EQ(updater::withdrawn_in_any_channel(state), (std::vector<std::string>{"0.2.9", "0.3.0", "0.4.0-beta.1"}));

    // A damaged record reads as nothing accepted, and the next accepted manifest writes it anew.
    for (const std::string damaged : {"{", R"({"serial":-1})", R"({"serial":3,"withdrawn":["x"]})", ""}) {
        write_file(state / "accepted-stable.json", damaged);
        EXPECT_EQ(updater::read_accepted(state, "stable").serial, 0u) << damaged;
    }
    ASSERT_TRUE(updater::remember_accepted(state, "stable", 5, {}));
    EXPECT_EQ(updater::read_accepted(state, "stable").serial, 5u);
    // Only the records and the lock are left: no part file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"accepted-beta.json", "accepted-stable.json", "accepted.lock"}));
}

// Windows that accept manifests at the same moment lose nothing of each other's: the serial is
// the highest any of them accepted, the withdrawn versions all that any of them saw.
TEST(AcceptedReleaseRecord, WindowsWritingAtOnceMergeWhatTheyAccepted) {
    TempDir home("mirastel-accepted");
    const auto state = home / "update";
    constexpr int kWindows = 6, kRounds = 15;
    std::vector<std::thread> windows;
    for (int w = 0; w < kWindows; ++w) {
        windows.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const std::uint64_t serial =
                    std::uint64_t{1} + static_cast<std::uint64_t>(r) * kWindows + static_cast<std::uint64_t>(w);
                const auto kept = updater::remember_accepted(state, "stable", serial,
                                                             {"0." + std::to_string(w) + "." + std::to_string(r)});
                EXPECT_TRUE(kept) << (kept ? "" : kept.error().message);
            }
        });
    }
    for (auto& window : windows) window.join();
    const auto kept = updater::read_accepted(state, "stable");
    EXPECT_EQ(kept.serial, static_cast<std::uint64_t>(kWindows * kRounds));
    EXPECT_EQ(kept.withdrawn.size(), static_cast<std::size_t>(kWindows * kRounds));
}

}  // namespace
}  // namespace mirastel::test
