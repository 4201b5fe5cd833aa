// Downloading an offered package: progress events, status texts, verification, installation.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "harness/versions.hpp"
#include "updater/http_client.hpp"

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

    explicit DownloadSite(Handler package_handler)
        : site([this, package_handler](httplib::Server& server) {
              server.Get(kManifestPath, [this](const httplib::Request&, httplib::Response& response) {
                  std::lock_guard lock(mutex);
                  response.set_content(manifest.dump(), "application/json");
              });
              server.Get("/package", package_handler);
          }) {}

    void offer(const std::string& version, const std::string& signature) {
        std::lock_guard lock(mutex);
        manifest = single_manifest(version, site.url("/package"), signature);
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
        DownloadSite site(in_pieces(package, {600, 400}, length));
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
    DownloadSite site(in_pieces(package, {1000}, true));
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
        {"one changed byte", changed, keys().sign(package, "version:0.3.0"), "The signature verification failed"},
        {"no version field", package, keys().sign(package, "timestamp:1714564800\tfile:Mirastel.AppImage"),
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
    };
    for (const auto& c : cases) {
        DownloadSite site(in_pieces(c.served, {c.served.size()}, true));
        site.offer("0.3.0", c.signature);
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
        DownloadSite site(in_pieces(package, {package.size()}, true));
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
        {204, {"Finished"}, "The signature verification failed"},
    };
    for (const auto& c : cases) {
        DownloadSite site([&c](const httplib::Request&, httplib::Response& response) {
            response.status = c.status;
            if (c.status != 204) response.set_content("no package here", "text/plain");
        });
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
    DownloadSite site([&](const httplib::Request&, httplib::Response& response) {
        if (served++ == 0)
            response.status = 503;
        else
            response.set_content(package, "application/octet-stream");
    });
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

TEST_F(UpdateDownload, StalledRedirectedAndOversizedDownloadsFail) {
    const std::string package = make_package();
    std::atomic<bool> release{false};
    TlsSite plain(
        [&](httplib::Server& server) {
            server.Get("/package", [&](const httplib::Request&, httplib::Response& response) {
                response.set_content(package, "application/octet-stream");
            });
        },
        false);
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
        server.Get("/whole", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(package, "application/octet-stream");
        });
        server.Get(kManifestPath, [&](const httplib::Request& request, httplib::Response& response) {
            const std::string path = request.get_param_value("package");
            response.set_content(
                single_manifest("0.3.0", "https://127.0.0.1:" + std::to_string(request.local_port) + path,
                                keys().sign(package, "version:0.3.0"))
                    .dump(),
                "application/json");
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
    };
    for (const auto& c : cases) {
        Json record = settings({site.url(kManifestPath) + "?package=" + c.path});
        record.update(c.extra_settings);
        UpdaterHarness harness(record, "appimage");
        const auto result = harness.call("download_and_install", {{"onEvent", 1}, {"rid", check(harness)}});
        EXPECT_NE(error_of(result).find(c.message), std::string::npos) << c.path << ": " << error_of(result);
        EXPECT_EQ(read_file(harness.installed_file()), "old program") << c.path;
    }
    release = true;
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace mirastel::test
