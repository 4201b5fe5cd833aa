// The updater's page script in the real engine: __HOST__.updater.check() and the update handle,
// over the real bridge, against a loopback HTTPS download site.

#include <gtest/gtest.h>

#include "harness/engine_harness.hpp"
#include "harness/minisign_keys.hpp"
#include "harness/signed_release.hpp"
#include "harness/temp_dir.hpp"
#include "harness/tls_site.hpp"
#include "harness/versions.hpp"

namespace mirastel::test {
namespace {

using bridge::Json;

const std::string kManifestPath = "/download/latest/update-linux-x86_64.json";

std::string make_package() {
    std::string package =
        "\x7f"
        "ELF";
    while (package.size() < 1000) package += "mirastel " + kNextVersion + " ";
    return package;
}

class UpdaterPage : public ::testing::Test {
protected:
    UpdaterPage()
        : package(make_package()), site([this](httplib::Server& server) {
              // The manifest is signed by the trusted key; the package it names is not.
              const auto manifest = [this](const httplib::Request& request) {
                  Json made = {
                      {"version", kNextVersion},
                      {"notes", "Faster search"},
                      {"pub_date", "2024-05-01T12:00:00Z"},
                      {"url", "https://127.0.0.1:" + std::to_string(request.local_port) + "/package"},
                      {"signature", stranger.sign(package, "timestamp:1714564800\tversion:" + kNextVersion)},
                  };
                  made.update(package_bounds(package));
                  return published(made).dump();
              };
              server.Get(kManifestPath, [manifest](const httplib::Request& request, httplib::Response& response) {
                  response.set_content(manifest(request), "application/json");
              });
              server.Get(kManifestPath + ".minisig",
                         [this, manifest](const httplib::Request& request, httplib::Response& response) {
                             response.set_content(signature_file_of(keys, manifest(request)), "text/plain");
                         });
              server.Get("/package", [this](const httplib::Request&, httplib::Response& response) {
                  response.set_content(package, "application/octet-stream");
              });
          }) {
        write_file(appimage / "Mirastel.AppImage", "old program");
        EngineOptions options;
        options.updater_settings = Json{
            {"endpoints", {site.url("/download/latest/update-{{target}}-{{arch}}.json")}},
            {"pubkey", keys.public_key_base64()},
            {"requireSignedVersion", true},
        };
        options.environment = {
            {"SSL_CERT_FILE", TestCa::shared().ca_file().string()},
            {"APPIMAGE", (appimage / "Mirastel.AppImage").string()},
        };
        engine = std::make_unique<EngineHarness>(std::move(options));
    }

    MinisignKeys keys;
    MinisignKeys stranger;  // the package is signed with this one, which the updater does not trust
    std::string package;
    TlsSite site;
    TempDir appimage{"mirastel-appimage"};
    std::unique_ptr<EngineHarness> engine;
};

TEST_F(UpdaterPage, CheckGivesAHandleWhoseDownloadReportsEventsAndRefusesAnotherKey) {
    const Json handle = engine->eval(R"(
        const update = await __HOST__.updater.check();
        window.testUpdate = update;
        return { rid: typeof update.rid, available: update.available, currentVersion: update.currentVersion,
                 version: update.version, date: update.date, body: update.body,
                 rawVersion: update.rawJson.version, methods: ["downloadAndInstall", "download", "install", "close"]
                   .map((name) => typeof update[name]) };
    )");
    EXPECT_EQ(handle, (Json{{"rid", "number"},
                            {"available", true},
                            {"currentVersion", kVersion},
                            {"version", kNextVersion},
                            {"date", "2024-05-01T12:00:00Z"},
                            {"body", "Faster search"},
                            {"rawVersion", kNextVersion},
                            {"methods", {"function", "function", "function", "function"}}}));

    const Json outcome = engine->eval(R"(
        const events = [];
        let error = null;
        try {
          await window.testUpdate.downloadAndInstall((event) => events.push(event));
        } catch (e) {
          error = e;
        }
        // Channel messages may still be on their way when the call settles.
        for (let i = 0; i < 100 && events.at(-1)?.event !== "Finished"; ++i)
          await new Promise((resolve) => setTimeout(resolve, 20));
        return { error, events };
    )");
    EXPECT_EQ(outcome["error"], "The signature was created with a different key than the one provided");
    ASSERT_GE(outcome["events"].size(), 3u) << outcome.dump();
    EXPECT_EQ(outcome["events"].front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(outcome["events"].back(), (Json{{"event", "Finished"}}));
    EXPECT_EQ(read_file(appimage / "Mirastel.AppImage"), "old program");
}

TEST_F(UpdaterPage, SeparateStepsAreRefusedAndCloseEndsTheHandle) {
    const Json result = engine->eval(R"(
        const update = await __HOST__.updater.check();
        const texts = {};
        const attempt = async (name, action) => {
          try { await action(); texts[name] = "resolved"; } catch (e) { texts[name] = e; }
        };
        await attempt("download", () => update.download());
        await attempt("install", () => update.install());
        await attempt("close", () => update.close());
        await attempt("afterClose", () => update.downloadAndInstall());
        await attempt("closeAgain", () => update.close());
        return { rid: update.rid, texts };
    )");
    const std::string invalid = "The resource id " + std::to_string(result["rid"].get<int>()) + " is invalid.";
    const auto& texts = result["texts"];
    EXPECT_NE(texts["download"].get<std::string>().find("not allowed by ACL"), std::string::npos) << texts.dump();
    EXPECT_EQ(texts["install"], "Update.install called before Update.download");
    EXPECT_EQ(texts["close"], "resolved");
    EXPECT_EQ(texts["afterClose"], invalid);
    EXPECT_EQ(texts["closeAgain"], invalid);
}

}  // namespace
}  // namespace mirastel::test
