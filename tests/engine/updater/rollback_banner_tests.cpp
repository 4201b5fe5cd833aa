// After a rollback the restored version tells the person, in the real page with the real host: a
// banner once, the reason in the menu, and a manual check that says the version was skipped and
// offers "Try again", which offers it again.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/engine_harness.hpp"
#include "harness/minisign_keys.hpp"
#include "harness/signed_release.hpp"
#include "harness/temp_dir.hpp"
#include "harness/tls_site.hpp"
#include "harness/versions.hpp"
#include "updater/probation.hpp"

namespace mirastel::test {
namespace {

using bridge::Json;
namespace fs = std::filesystem;

const std::string kReason = "it exited with status 1 before it had shown its window and its page";

// A real rollback of the next version to the running one, made by the update state as the supervisor makes it.
void roll_back_an_update(const fs::path& home) {
    const fs::path program = home / "Applications/Mirastel.AppImage";
    write_file(program, "the running version");
    updater::UpdateState state(home / "data/com.mirastel.desktop/update");
    ASSERT_TRUE(state.begin(program, kVersion, kNextVersion, std::nullopt));
    write_file(program.string() + ".new", kNextVersion);
    fs::rename(program.string() + ".new", program);
    const auto record = state.record();
    ASSERT_TRUE(record);
    ASSERT_TRUE(state.roll_back(*record, kReason, false));
    ASSERT_EQ(read_file(program), "the running version");
}

std::string banner_text(EngineHarness& page) {
    return page.eval("return document.getElementById('update-text').textContent;").get<std::string>();
}

TEST(RollbackBanner, TheRestoredVersionSaysSoAndCheckForUpdatesOffersTryAgain) {
    TempDir home("mirastel-rollback-home");
    roll_back_an_update(home.path());
    MinisignKeys keys;
    TlsSite site([&](httplib::Server& server) {
        const auto manifest = [&] {
            Json made = {{"version", kNextVersion},
                         {"url", site.url("/package")},
                         {"signature", keys.sign("package", "timestamp:1\tversion:" + kNextVersion)}};
            made.update(package_bounds("package"));
            return published(made).dump();
        };
        server.Get("/download/latest/update-linux-x86_64.json",
                   [&, manifest](const httplib::Request&, httplib::Response& res) {
                       res.set_content(manifest(), "application/json");
                   });
        server.Get("/download/latest/update-linux-x86_64.json.minisig",
                   [&, manifest](const httplib::Request&, httplib::Response& res) {
                       res.set_content(signature_file_of(keys, manifest()), "text/plain");
                   });
    });
    const auto open = [&] {
        EngineOptions options;
        options.home = home.path();
        options.updater_settings = Json{{"endpoints", {site.url("/download/latest/update-{{target}}-{{arch}}.json")}},
                                        {"pubkey", keys.public_key_base64()},
                                        {"requireSignedVersion", true}};
        options.environment = {{"SSL_CERT_FILE", TestCa::shared().ca_file().string()}};
        return std::make_unique<EngineHarness>(std::move(options));
    };
    const std::string told =
        "Mirastel " + kNextVersion + " couldn't start on this computer, so Mirastel " + kVersion + " was restored.";

    auto page = open();
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('update-banner').classList.contains('hidden')"));
    EXPECT_EQ(banner_text(*page), told);
    EXPECT_EQ(page->eval("return document.getElementById('menu-rollback').textContent;"),
              "Mirastel " + kNextVersion + " couldn't start on this computer: " + kReason + ".");
    page->picture("rollback-banner.png");
    page.reset();

    // Told once: the next start shows no banner of its own, and the menu still says why.
    page = open();
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('menu-rollback').classList.contains('hidden')"));
    EXPECT_TRUE(page->eval("return document.getElementById('update-banner').classList.contains('hidden');"));

    // "Check for updates": the version is skipped, and "Try again" offers it.
    page->eval("document.querySelector('#login [data-check-updates]').click();");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('update-banner').dataset.state === 'skipped'", 30s));
    EXPECT_EQ(banner_text(*page),
              "Mirastel " + kNextVersion + " was skipped because it couldn't start on this computer.");
    EXPECT_TRUE(page->eval("return !document.getElementById('update-retry').classList.contains('hidden');"));
    page->picture("rollback-skipped.png");
    page->eval("document.getElementById('update-retry').click();");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('update-banner').dataset.state === 'available'", 30s));
    EXPECT_EQ(banner_text(*page), "Mirastel " + kNextVersion + " is available.");
    EXPECT_FALSE(updater::UpdateState(home / "data/com.mirastel.desktop/update").blocked_version());
}

}  // namespace
}  // namespace mirastel::test
