// Downloading an offered package: progress events, status texts, verification, installation.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "harness/versions.hpp"
#include "updater/http_client.hpp"
#include "updater/settings.hpp"

#include <algorithm>

namespace mirastel::test {
namespace {

const std::string kManifestPath = "/download/latest/update-linux-x86_64.json";

// A 1000-byte package that installs: it starts like an x86-64 ELF executable.
std::string make_package() {
    std::string package = elf_x86_64_head();
    for (int i = 0; package.size() < 1000; ++i) package += static_cast<char>('a' + i % 26);
    return package;
}

// A download site: the manifest names /package, which each test answers its own way.
class DownloadSite {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    DownloadSite(Handler package_handler, const MinisignKeys& keys)
        : site([this, package_handler, &keys](httplib::Server& server) {
              serve_signed(server, kManifestPath, keys, [this](const httplib::Request&) {
                  std::lock_guard lock(mutex);
                  return manifest.dump();
              });
              server.Get("/package", package_handler);
          }) {}

    // Offers `version` with the package's `signature`; the manifest's size and digest are those
    // of `signed_package`.
    void offer(const std::string& version, const std::string& signature,
               const std::string& signed_package = make_package()) {
        std::lock_guard lock(mutex);
        manifest = published(single_manifest(version, site.url("/package"), signature, signed_package));
    }
    std::string endpoint() const { return site.url("/download/latest/update-{{target}}-{{arch}}.json"); }
    std::vector<SiteRequest> package_requests() const {
        std::vector<SiteRequest> found;
        for (auto& request : site.requests())
            if (request.path == "/package") found.push_back(request);
        return found;
    }

    std::mutex mutex;
    Json manifest;
    TlsSite site;
};

// Sends `package` in pieces of the given sizes, pausing between them so that each arrives on
// its own; with `length`, a Content-Length header is sent, else the answer is chunked.
DownloadSite::Handler in_pieces(std::string package, std::vector<std::size_t> pieces, bool length) {
    return [package, pieces, length](const httplib::Request&, httplib::Response& response) {
        auto provider = [package, pieces](std::size_t offset, httplib::DataSink& sink) {
            std::size_t start = 0;
            for (const auto piece : pieces) {
                if (start == offset) {
                    if (offset) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    sink.write(package.data() + start, piece);
                    return true;
                }
                start += piece;
            }
            sink.done();
            return true;
        };
        if (length)
            response.set_content_provider(package.size(), "application/octet-stream",
                                          [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              return provider(offset, sink);
                                          });
        else
            response.set_chunked_content_provider(
                "application/octet-stream",
                [provider, package](std::size_t offset, httplib::DataSink& sink) { return provider(offset, sink); });
    };
}

using UpdateDownload = UpdaterNetworkTest;

// Checks, then returns the handle's resource id.
std::uint64_t check(const UpdaterHarness& harness) {
    const auto result = harness.call("check");
    if (!result.outcome.ok || !result.outcome.value.is_object())
        throw std::runtime_error("check gave " + error_of(result));
    return result.outcome.value["rid"].get<std::uint64_t>();
}

TEST_F(UpdateDownload, ReportsStartedProgressPerPieceAndFinished) {
    const std::string package = make_package();
    for (const bool length : {true, false}) {
        DownloadSite site(in_pieces(package, {600, 400}, length), keys());
        site.offer("0.3.0", keys().sign(package, "timestamp:1714564800\tversion:0.3.0"));
        UpdaterHarness harness(settings({site.endpoint()}), "appimage");
        const auto rid = check(harness);

        const auto result = harness.call("download", {{"onEvent", 1}, {"rid", rid}});
        ASSERT_TRUE(result.outcome.ok) << error_of(result);
        const Json expected = Json::array({
            {{"event", "Started"}, {"data", {{"contentLength", length ? Json(1000) : Json(nullptr)}}}},
            {{"event", "Progress"}, {"data", {{"chunkLength", 600}}}},
            {{"event", "Progress"}, {"data", {{"chunkLength", 400}}}},
            {{"event", "Finished"}},
        });
        EXPECT_EQ(Json(result.messages).dump(), expected.dump()) << (length ? "with length" : "chunked");
        EXPECT_TRUE(result.channel_ended);

        const auto requests = site.package_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
        EXPECT_EQ(requests[0].header("User-Agent"), "mirastel-updater/" + test::kVersion);
    }
}

TEST_F(UpdateDownload, ContentLengthIsReadStrictly) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"12 ", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::parse_content_length(c.value), c.length) << '"' << c.value << '"';
}

TEST_F(UpdateDownload, InstallsAVerifiedPackageInPlace) {
    const std::string package = make_package();
    DownloadSite site(in_pieces(package, {1000}, true), keys());
    site.offer("0.3.0", keys().sign(package, "timestamp:1714564800\tversion:0.3.0"));
    UpdaterHarness harness(settings({site.endpoint()}), "appimage");
    const auto rid = check(harness);

    const auto result =
        harness.call("download_and_install", {{"onEvent", 1}, {"rid", rid}, {"restartAfterInstall", true}});
    ASSERT_TRUE(result.outcome.ok) << error_of(result);
    EXPECT_TRUE(result.outcome.value.is_null());
    EXPECT_EQ(read_file(harness.installed_file()), package);
    ASSERT_FALSE(result.messages.empty());
    EXPECT_EQ(result.messages.back(), Json({{"event", "Finished"}}));
}

TEST_F(UpdateDownload, RefusesPackagesThatDoNotVerifyAndLeavesTheProgramAlone) {
    const std::string package = make_package();
    std::string changed = package;
    changed[500] ^= 1;
    MinisignKeys stranger;
    struct Case {
        const char* name;
        std::string served;
        std::string signature;
        const char* message;
    };
    const Case cases[] = {
        {"other key", package, stranger.sign(package, "version:0.3.0"),
         "The signature was created with a different key than the one provided"},
        // The manifest's digest names the bytes served, but the package's signature does not.
        {"one changed byte", changed, keys().sign(package, "version:0.3.0"), "The signature verification failed"},
        {"no version field", package, keys().sign(package, "timestamp:1714564800\tfile:Mirastel.AppImage"),
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
    };
    for (const auto& c : cases) {
        DownloadSite site(in_pieces(c.served, {c.served.size()}, true), keys());
        site.offer("0.3.0", c.signature, c.served);
        UpdaterHarness harness(settings({site.endpoint()}), "appimage");
        const auto rid = check(harness);
        const auto result = harness.call("download_and_install", {{"onEvent", 1}, {"rid", rid}});
        EXPECT_EQ(error_of(result), c.message) << c.name;
        EXPECT_EQ(result.messages.size(), 3u) << c.name;  // the download itself went through
        EXPECT_EQ(read_file(harness.installed_file()), "old program") << c.name;
    }
}

TEST_F(UpdateDownload, SignedVersionMustMatchTheOfferedOne) {
    const std::string package = make_package();
    struct Case {
        const char* offered;
        const char* comment;
        const char* message;  // null: verifies
    };
    const Case cases[] = {
        {"0.3.0", "timestamp:1714564800\tversion:v0.3.0", nullptr},
        {"0.3.1", "timestamp:1714564800\tversion:0.3.0",
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.3.1. The endpoint "
         "response may have been tampered with to force installing a different release."},
        // Build metadata and pre-releases are part of the version a signature binds.
        {"0.3.0+1", "timestamp:1714564800\tversion:0.3.0",
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.3.0+1. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"0.3.0-rc.1", "timestamp:1714564800\tversion:0.3.0",
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.3.0-rc.1. The endpoint "
         "response may have been tampered with to force installing a different release."},
    };
    for (const auto& c : cases) {
        DownloadSite site(in_pieces(package, {package.size()}, true), keys());
        site.offer(c.offered, keys().sign(package, c.comment));
        UpdaterHarness harness(settings({site.endpoint()}));
        const auto result = harness.call("download", {{"rid", check(harness)}});
        if (c.message)
            EXPECT_EQ(error_of(result), c.message) << c.comment;
        else
            EXPECT_TRUE(result.outcome.ok) << c.comment << ": " << error_of(result);
    }
}

TEST_F(UpdateDownload, StatusFailuresAndEmptyBodies) {
    struct Case {
        int status;
        std::vector<std::string> events;
        const char* message;
    };
    const Case cases[] = {
        {404, {}, "`Download request failed with status: 404 Not Found`"},
        {503, {}, "`Download request failed with status: 503 Service Unavailable`"},
        {599, {}, "`Download request failed with status: 599 <unknown status code>`"},
        {204, {"Finished"}, "The download is shorter than its signed size of 1000 bytes, so it could not be verified."},
    };
    for (const auto& c : cases) {
        DownloadSite site(
            [&c](const httplib::Request&, httplib::Response& response) {
                response.status = c.status;
                if (c.status != 204) response.set_content("no package here", "text/plain");
            },
            keys());
        site.offer("0.3.0", keys().sign(make_package(), "version:0.3.0"));
        UpdaterHarness harness(settings({site.endpoint()}));
        const auto result = harness.call("download_and_install", {{"onEvent", 1}, {"rid", check(harness)}});
        EXPECT_EQ(error_of(result), c.message) << c.status;
        std::vector<std::string> events;
        for (const auto& message : result.messages) events.push_back(message["event"]);
        EXPECT_EQ(events, c.events) << c.status;
        EXPECT_TRUE(result.channel_ended) << c.status;
    }
}

TEST_F(UpdateDownload, RecordOutlivesAFailureAndDiesWithClose) {
    const std::string package = make_package();
    std::atomic<int> served{0};
    DownloadSite site(
        [&](const httplib::Request&, httplib::Response& response) {
            if (served++ == 0)
                response.status = 503;
            else
                response.set_content(package, "application/octet-stream");
        },
        keys());
    site.offer("0.3.0", keys().sign(package, "version:0.3.0"));
    UpdaterHarness harness(settings({site.endpoint()}));
    const auto check_result = harness.call("check", {{"headers", Json::array({Json::array({"X-Channel", "beta"})})}});
    ASSERT_TRUE(check_result.outcome.ok) << error_of(check_result);
    const auto rid = check_result.outcome.value["rid"].get<std::uint64_t>();

    EXPECT_EQ(error_of(harness.call("download", {{"rid", rid}})),
              "`Download request failed with status: 503 Service Unavailable`");
    // A new attempt downloads again from the start, with the check's headers, or with the
    // headers given to the download instead of them.
    EXPECT_TRUE(harness.call("download", {{"rid", rid}}).outcome.ok);
    EXPECT_TRUE(harness.call("download", {{"rid", rid}, {"headers", Json::array({Json::array({"Accept", "*/*"})})}})
                    .outcome.ok);
    const auto requests = site.package_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("X-Channel"), "beta");
    EXPECT_EQ(requests[2].header("X-Channel"), "");
    EXPECT_EQ(requests[2].header("Accept"), "*/*");

    ASSERT_TRUE(harness.resources()->close(rid));
    EXPECT_EQ(error_of(harness.call("download_and_install", {{"onEvent", 1}, {"rid", rid}})),
              "The resource id " + std::to_string(rid) + " is invalid.");
    EXPECT_EQ(error_of(harness.call("install", {{"rid", rid}, {"bytesRid", rid + 100}})),
              "The resource id " + std::to_string(rid) + " is invalid.");
}

TEST_F(UpdateDownload, DownloadsStopAtTheSignedSizeDigestAndDeadline) {
    const std::string package = make_package();
    std::atomic<bool> release{false};
    TlsSite plain(
        [&](httplib::Server& server) {
            server.Get("/package", [&](const httplib::Request&, httplib::Response& response) {
                response.set_content(package, "application/octet-stream");
            });
        },
        false);
    std::atomic<std::size_t> endless_sent{0};
    TlsSite site([&](httplib::Server& server) {
        server.Get("/to-http", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(plain.url("/package"));
        });
        server.Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(package.size(), "application/octet-stream",
                                          [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset == 0) return sink.write(package.data(), 100);
                                              for (int i = 0; i < 200 && !release; ++i)
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(25));
                                              return false;
                                          });
        });
        // One byte every 200 ms: never silent for as long as the stall limit.
        server.Get("/trickle", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(package.size(), "application/octet-stream",
                                          [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              for (int i = 0; i < 8 && !release; ++i)
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(25));
                                              return !release && sink.write(package.data() + offset, 1);
                                          });
        });
        server.Get("/whole", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(package, "application/octet-stream");
        });
        server.Get("/shorter", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(package.substr(0, 999), "application/octet-stream");
        });
        server.Get("/changed", [&](const httplib::Request&, httplib::Response& response) {
            std::string changed = package;
            changed[10] ^= 1;
            response.set_content(changed, "application/octet-stream");
        });
        // The signed package, then bytes without end: only the signed size is ever kept.
        server.Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
                    if (release || offset > (64u << 20)) return false;
                    const std::string piece = offset == 0 ? package : std::string(64 * 1024, 'x');
                    endless_sent += piece.size();
                    return sink.write(piece.data(), piece.size());
                });
        });
        serve_signed(server, kManifestPath, keys(), [&](const httplib::Request& request) {
            const std::string path = request.get_param_value("package");
            const std::string scheme = request.get_param_value("scheme");
            return published(single_manifest("0.3.0",
                                             (scheme.empty() ? "https" : scheme) +
                                                 "://127.0.0.1:" + std::to_string(request.local_port) + path,
                                             keys().sign(package, "version:0.3.0"), package))
                .dump();
        });
    });
    struct Case {
        const char* path;
        Json extra_settings;
        std::string message;  // the failure text, or a part of it for "timed out"
    };
    const Case cases[] = {
        {"/to-http", Json::object(), "error following redirect for url (" + site.url("/to-http") + ")"},
        {"/stall", Json::object(), "timed out"},
        {"/whole", {{"maxPackageBytes", 999}}, "The update package is larger than the updater accepts (999 bytes)."},
        {"/endless", Json::object(),
         "The download is longer than its signed size of 1000 bytes, so it could not be verified."},
        {"/shorter", Json::object(),
         "The download is shorter than its signed size of 1000 bytes, so it could not be verified."},
        {"/changed", Json::object(),
         "The download's SHA-256 digest differs from the signed one, so it could not be verified."},
        // A deadline of 1 s for the whole package (the allowance; the throughput adds nothing).
        {"/trickle",
         {{"downloadAllowanceSeconds", 1}, {"minimumBytesPerSecond", 1000000000}},
         "request or response body error for url (" + site.url("/trickle") + "): operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Json record = settings({site.url(kManifestPath) + "?package=" + c.path});
        record.update(c.extra_settings);
        UpdaterHarness harness(record, "appimage");
        const auto started = std::chrono::steady_clock::now();
        const auto result = harness.call("download_and_install", {{"onEvent", 1}, {"rid", check(harness)}});
        EXPECT_NE(error_of(result).find(c.message), std::string::npos) << error_of(result);
        EXPECT_EQ(read_file(harness.installed_file()), "old program");
        if (std::string(c.path) == "/trickle") {
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        }
    }
    // The endless body was cut off after its first piece or two, far from its end.
    EXPECT_LT(endless_sent.load(), std::size_t{8} << 20);
    release = true;
    EXPECT_TRUE(plain.requests().empty());

    // A manifest naming its package over http is refused at the check: nothing is offered.
    UpdaterHarness plain_package(settings({site.url(kManifestPath) + "?package=/whole&scheme=http"}), "appimage");
    EXPECT_EQ(error_of(plain_package.call("check")),
              "The update package address must use a secure protocol like `https`.");
    EXPECT_EQ(std::ranges::count_if(site.requests(), [](const SiteRequest& r) { return r.path == "/whole"; }), 0);
}

TEST(DownloadDeadline, FollowsTheSignedSizeAtTheMinimumThroughput) {
    updater::UpdaterSettings settings;
    struct Case {
        std::uint64_t size;
        std::int64_t ms;
    };
    const Case cases[] = {
        {0, 60'000},
        {16 * 1024, 61'000},
        {1'239'856, 60'000 + 75'675},  // the product's AppImage: 2 min 16 s
        {std::uint64_t{256} << 20, 60'000 + 16'384'000},
        {1, 60'001},  // rounded up
    };
    for (const auto& c : cases) EXPECT_EQ(updater::download_deadline(settings, c.size).count(), c.ms) << c.size;
}

}  // namespace
}  // namespace mirastel::test
