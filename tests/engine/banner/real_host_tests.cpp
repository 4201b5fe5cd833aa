// The update banner with the real host: the real updater checks a loopback HTTPS download site
// (test certificate authority, minisign keys made here), downloads, verifies and installs over a
// copy of a small program standing in for the AppImage, and the real relauncher is asked to
// restart. The harness never runs the event loop, so the relauncher only ends the window and
// marks the restart, which the program's main would carry out: the test process goes on and
// nothing is started.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "banner_page.hpp"
#include "demo_service/demo_service.hpp"
#include "harness/minisign_keys.hpp"
#include "harness/temp_dir.hpp"
#include "harness/tls_site.hpp"

namespace mirastel::test::banner {
namespace {

using demo::DemoService;

const std::string kManifestPath = "/download/latest/update-linux-x86_64.json";

// Holds the second half of the package back until the test opens it, so that the download can
// be looked at while it runs. Never holds longer than a minute, so a failed test cannot keep the
// site's thread forever.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void pass() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Holds process.relaunch back: it records the banner as it is when the page asks for the restart
// and goes on to the real relauncher only when the test calls __relaunch.go().
constexpr const char* kRelaunchHold = R"JS(
(() => {
  const readBanner = () => { @READ_BANNER@ };
  const process = window.__HOST__.process;
  const realRelaunch = process.relaunch;
  window.__relaunch = { asked: null, go: null };
  process.relaunch = () => new Promise((resolve, reject) => {
    window.__relaunch.asked = readBanner();
    window.__relaunch.go = () => realRelaunch().then(resolve, reject);
  });
})();
)JS";

std::string document_start_script() {
    std::string hold = kRelaunchHold;
    hold.replace(hold.find("@READ_BANNER@"), 13, kReadBanner);
    return std::string(kPageRecorders) + hold;
}

enum class Site { Offers, NoManifest, NoPackage };

class RealHostBanner : public ::testing::Test {
protected:
    RealHostBanner()
        : site([this](httplib::Server& server) {
              server.Get(kManifestPath, [this](const httplib::Request&, httplib::Response& response) {
                  if (mode == Site::NoManifest) {
                      response.status = 404;
                      return;
                  }
                  const Json manifest = {{"version", "0.3.0"},
                                         {"pub_date", "2026-12-01T09:00:00Z"},
                                         {"url", site.url("/package")},
                                         {"signature", signature}};
                  response.set_content(manifest.dump(), "application/json");
              });
              server.Get("/package", [this](const httplib::Request&, httplib::Response& response) {
                  if (mode == Site::NoPackage) {
                      response.status = 404;
                      return;
                  }
                  response.set_content_provider(package.size(), "application/octet-stream",
                                                [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                    const std::size_t half = package.size() / 2;
                                                    if (offset == half) gate.pass();
                                                    const std::size_t end = offset < half ? half : package.size();
                                                    return sink.write(package.data() + offset, end - offset);
                                                });
              });
          }) {
        write_file(appimage(), installed);
        std::filesystem::permissions(appimage(), std::filesystem::perms(0755));
    }

    ~RealHostBanner() override {
        gate.open();
        page.reset();
    }

    std::filesystem::path appimage() const { return install_dir / "Mirastel.AppImage"; }

    void open(const std::string& endpoint, bool signed_in) {
        page.reset();
        EngineOptions options;
        options.updater_settings = Json{
            {"endpoints", {endpoint}},
            {"pubkey", keys.public_key_base64()},
            {"requireSignedVersion", true},
        };
        options.environment = {
            {"SSL_CERT_FILE", TestCa::shared().ca_file().string()},
            {"APPIMAGE", appimage().string()},
        };
        options.document_start_script = document_start_script();
        if (signed_in)
            options.local_storage["mirastel.config"] =
                Json{{"baseUrl", service.base_url()}, {"token", DemoService::demo_token}}.dump();
        page = std::make_unique<EngineHarness>(std::move(options));
        ASSERT_TRUE(page->wait_for_js("__held.length === 2")) << "the banner's setup did not finish";
    }

    void open(bool signed_in = false) { open(site.url("/download/latest/update-{{target}}-{{arch}}.json"), signed_in); }

    // A manual check from the sign-in view; waits until it has settled.
    Json check() {
        page->eval("document.querySelector('#login [data-check-updates]').click();");
        EXPECT_TRUE(page->wait_for_js("document.getElementById('update-banner').dataset.state !== 'checking'", 30s));
        return read_banner(*page);
    }

    // "Install and restart"; waits until the banner shows the failure.
    Json install_until_failure() {
        gate.open();
        page->eval("document.getElementById('update-install').click();");
        EXPECT_TRUE(page->wait_for_js("document.getElementById('update-banner').dataset.state === 'error'", 30s));
        Json seen = read_banner(*page);
        seen.erase("value");  // whatever the last progress message left there
        return seen;
    }

    // The banner for `state` and `text` without the progress bar's value.
    static Json outcome(const char* state, const std::string& text, const Json& parts) {
        Json expected = banner(true, state, text, "", parts);
        expected.erase("value");
        return expected;
    }

    MinisignKeys keys;
    const std::string installed = read_file("/bin/true");
    const std::string package = read_file("/bin/false");
    std::string signature = keys.sign(package, "timestamp:1764579600\tversion:0.3.0");
    std::atomic<Site> mode = Site::Offers;
    Gate gate;
    TlsSite site;
    DemoService service;
    TempDir install_dir{"mirastel-appimage"};
    std::unique_ptr<EngineHarness> page;
};

TEST_F(RealHostBanner, OffersTheUpdateDownloadsWithProgressInstallsAndAsksForTheRestart) {
    open(true);
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));

    page->eval(
        "document.getElementById('menu-button').click(); "
        "document.querySelector('#menu [data-check-updates]').click();");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('update-banner').dataset.state === 'available'", 30s));
    EXPECT_EQ(read_banner(*page), banner(true, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater));
    page->wait_for_js("Array.from(document.images).every((image) => image.complete)");  // for the picture only
    page->snapshot("/tmp/banner-offer.png");

    // Every figure the download shows, in order.
    page->eval(R"(
        window.__figures = [];
        const figure = document.getElementById("update-figure");
        new MutationObserver(() => {
          if (figure.textContent !== "" && __figures.at(-1) !== figure.textContent) __figures.push(figure.textContent);
        }).observe(figure, { childList: true, characterData: true, subtree: true });
        document.getElementById("update-install").click();
    )");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('update-figure').textContent === '50 %'", 30s));
    const double half = static_cast<double>(package.size() / 2) / static_cast<double>(package.size());
    EXPECT_EQ(read_banner(*page),
              banner(true, "downloading", "Downloading Mirastel 0.3.0…", "50 %", kProgressOnly, half));
    page->snapshot("/tmp/banner-progress.png");
    EXPECT_EQ(read_file(appimage()), installed) << "nothing is written before the whole package is verified";

    gate.open();
    ASSERT_TRUE(page->wait_for_js("__relaunch.asked !== null", 30s));
    EXPECT_EQ(page->eval("return __relaunch.asked;"),
              banner(true, "downloading", "Restarting Mirastel…", "", kProgressOnly, 1));
    // The figures climbed in whole percent from the real download's progress to 100 %.
    const Json figures = page->eval("return __figures;");
    ASSERT_FALSE(figures.empty());
    int last = -1;
    for (const auto& figure : figures) {
        std::smatch match;
        const std::string text = figure.get<std::string>();
        ASSERT_TRUE(std::regex_match(text, match, std::regex("(\\d+) %"))) << figures.dump();
        EXPECT_GT(std::stoi(match[1]), last) << figures.dump();
        last = std::stoi(match[1]);
    }
    EXPECT_EQ(figures.back(), "100 %");

    // The installation replaced the AppImage with the package and kept its permission bits.
    EXPECT_EQ(read_file(appimage()), package);
    EXPECT_EQ(std::filesystem::status(appimage()).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(page->eval("return __warnings;"), Json::array());

    // The real relauncher ends the window and leaves the restart to main.
    page->start_script("__relaunch.go();");
    // The window goes from an idle callback after the restart was asked for.
    EXPECT_TRUE(page->wait_until([&] { return page->application().restart_requested() && !page->window(); }, 10s));
    EXPECT_EQ(page->window(), nullptr);
    EXPECT_EQ(read_file(appimage()), package);

    std::vector<std::string> paths;
    for (const auto& request : site.requests()) paths.push_back(request.method + " " + request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"GET " + kManifestPath, "GET /package"}));
}

TEST_F(RealHostBanner, APackageSignedByAnotherKeyIsNotInstalled) {
    MinisignKeys stranger;
    signature = stranger.sign(package, "timestamp:1764579600\tversion:0.3.0");
    open();
    EXPECT_EQ(check(), banner(true, "available", "Mirastel 0.3.0 is available.", "", kInstallAndLater));
    EXPECT_EQ(
        install_until_failure(),
        outcome("error", "Couldn't install the update. The download could not be verified, so nothing was installed.",
                kCloseOnly));
    EXPECT_EQ(page->eval("return __warnings;"),
              Json::array({Json::array({"Update install failed:",
                                        "The signature was created with a different key than the one provided"})}));
    EXPECT_EQ(read_file(appimage()), installed);
    EXPECT_EQ(page->eval("return __relaunch.asked;"), nullptr);
    EXPECT_FALSE(page->application().restart_requested());
}

// The updater's own failure texts, as the banner words them.
TEST_F(RealHostBanner, TheUpdatersFailuresReadAsPlainWords) {
    {
        SCOPED_TRACE("no manifest at the site");
        mode = Site::NoManifest;
        open();
        EXPECT_EQ(check(), banner(true, "error", "Couldn't check for updates. " + kNoInformationWords, "", kCloseOnly));
    }
    {
        SCOPED_TRACE("nobody listening");
        open("https://127.0.0.1:" + std::to_string(unused_loopback_port()) + kManifestPath, false);
        EXPECT_EQ(check(), banner(true, "error", "Couldn't check for updates. " + kUnreachableWords, "", kCloseOnly));
    }
    {
        SCOPED_TRACE("no package at the site");
        mode = Site::NoPackage;
        open();
        EXPECT_EQ(check()["state"], "available");
        EXPECT_EQ(install_until_failure(),
                  outcome("error", "Couldn't install the update. " + kNoInformationWords, kCloseOnly));
    }
    {
        SCOPED_TRACE("signed for another version");
        mode = Site::Offers;
        signature = keys.sign(package, "timestamp:1764579600\tversion:0.3.1");
        open();
        EXPECT_EQ(check()["state"], "available");
        EXPECT_EQ(install_until_failure(),
                  outcome("error",
                          "Couldn't install the update. (The update was signed for version 0.3.1 but the update "
                          "endpoint announced version 0.3.0. The endpoint response may have been tampered with to "
                          "force installing a different release.)",
                          kCloseOnly));
    }
    EXPECT_EQ(read_file(appimage()), installed);
}

}  // namespace
}  // namespace mirastel::test::banner
