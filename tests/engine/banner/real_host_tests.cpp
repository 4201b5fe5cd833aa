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
#include <stdexcept>
#include <string>
#include <vector>

#include "banner_page.hpp"
#include "demo_service/demo_service.hpp"
#include "harness/minisign_keys.hpp"
#include "harness/signed_release.hpp"
#include "harness/temp_dir.hpp"
#include "harness/tls_site.hpp"
#include "harness/versions.hpp"
#include "updater/release_control.hpp"

namespace mirastel::test::banner {
namespace {

using demo::DemoService;

const std::string kManifestPath = "/download/latest/update-linux-x86_64.json";
const std::string kBetaManifestPath = "/download/beta/update-linux-x86_64.json";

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

enum class Site { Offers, NoManifest, NoPackage, Unsigned };

class RealHostBanner : public ::testing::Test {
protected:
    RealHostBanner()
        : site([this](httplib::Server& server) {
              for (const auto& path : {kManifestPath, kBetaManifestPath}) {
                  server.Get(path, [this, path](const httplib::Request&, httplib::Response& response) {
                      if (mode == Site::NoManifest) {
                          response.status = 404;
                          return;
                      }
                      response.set_content(manifest_body(path), "application/json");
                  });
                  server.Get(path + ".minisig", [this, path](const httplib::Request&, httplib::Response& response) {
                      if (mode == Site::Unsigned) {
                          response.status = 404;
                          return;
                      }
                      response.set_content(signature_file_of(keys, manifest_body(path)), "text/plain");
                  });
              }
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

    // The manifest as the publisher signs it; the beta channel's offers a pre-release.
    std::string manifest_body(const std::string& path) {
        Json manifest = {{"version", path == kBetaManifestPath ? kBetaVersion : offered_version},
                         {"pub_date", "2026-12-01T09:00:00Z"},
                         {"url", site.url("/package")},
                         {"signature", signature}};
        manifest.update(package_bounds(package));
        if (path == kManifestPath) manifest.update(control);
        return published(manifest).dump();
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
    std::string signature = keys.sign(package, "timestamp:1764579600\tversion:" + kNextVersion);
    std::atomic<Site> mode = Site::Offers;
    // The offered release and its release-control members (rollout, withdrawn). Set before the
    // page asks.
    std::string offered_version = kNextVersion;
    Json control = Json::object();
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
    EXPECT_EQ(read_banner(*page),
              banner(true, "available", "Mirastel " + kNextVersion + " is available.", "", kInstallAndLater));
    page->picture("banner-offer.png");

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
              banner(true, "downloading", "Downloading Mirastel " + kNextVersion + "…", "50 %", kProgressOnly, half));
    page->picture("banner-progress.png");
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
    EXPECT_EQ(paths,
              (std::vector<std::string>{"GET " + kManifestPath, "GET " + kManifestPath + ".minisig", "GET /package"}));
}

TEST_F(RealHostBanner, APackageSignedByAnotherKeyIsNotInstalled) {
    MinisignKeys stranger;
    signature = stranger.sign(package, "timestamp:1764579600\tversion:" + kNextVersion);
    open();
    EXPECT_EQ(check(), banner(true, "available", "Mirastel " + kNextVersion + " is available.", "", kInstallAndLater));
    EXPECT_EQ(
        install_until_failure(),
        outcome("error", "Couldn't install the update. The download could not be verified, so nothing was installed.",
                kRetryAndClose));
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
                  outcome("error", "Couldn't install the update. " + kNoInformationWords, kRetryAndClose));
        // "Try again" downloads again, and this time the package is there.
        mode = Site::Offers;
        page->eval("document.getElementById('update-retry').click();");
        EXPECT_TRUE(page->wait_for_js("__relaunch.asked !== null", 30s));
        EXPECT_EQ(read_file(appimage()), package);
        write_file(appimage(), installed);
    }
    {
        SCOPED_TRACE("a manifest without its signature file");
        mode = Site::Unsigned;
        open();
        EXPECT_EQ(check(), banner(true, "error",
                                  "Couldn't check for updates. The update information isn't signed by its publisher, "
                                  "so nothing was offered.",
                                  "", kCloseOnly));
    }
    {
        SCOPED_TRACE("a manifest past its expiry");
        mode = Site::Offers;
        control = {{"expires", "2001-01-01T00:00:00Z"}};
        open();
        EXPECT_EQ(check(), banner(true, "error",
                                  "Couldn't check for updates. The update information is out of date. Try again later.",
                                  "", kCloseOnly));
        control = Json::object();
    }
    {
        SCOPED_TRACE("a certificate for another host");
        TlsSite other_host([](httplib::Server&) {}, true, SiteCertificate::other_host);
        open(other_host.url(kManifestPath), false);
        EXPECT_EQ(check(), banner(true, "error",
                                  "Couldn't check for updates. The update server's certificate isn't valid, so "
                                  "Mirastel didn't connect to it.",
                                  "", kCloseOnly));
    }
    {
        SCOPED_TRACE("signed for another version");
        mode = Site::Offers;
        signature = keys.sign(package, "timestamp:1764579600\tversion:" + kLaterVersion);
        open();
        EXPECT_EQ(check()["state"], "available");
        EXPECT_EQ(install_until_failure(),
                  outcome("error",
                          "Couldn't install the update. (The update was signed for version " + kLaterVersion +
                              " but the update "
                              "endpoint announced version " +
                              kNextVersion +
                              ". The endpoint response may have been tampered with to "
                              "force installing a different release.)",
                          kRetryAndClose));
    }
    EXPECT_EQ(read_file(appimage()), installed);
}

// ---- Release control ---------------------------------------------------------------------------

// The update state directory of the page's program, where the installation secret is kept.
std::filesystem::path state_dir(EngineHarness& page) {
    return page.home() / "data/com.mirastel.desktop/update";
}

// A silent check (the page's timer fired by the test); waits until the site has answered it.
void silent_check(EngineHarness& page, TlsSite& site) {
    const auto asked = site.requests().size();
    page.eval("__fire('timeout');");
    ASSERT_TRUE(page.wait_until([&] { return site.requests().size() > asked; }, 30s));
}

bool banner_offers(EngineHarness& page) {
    return page.wait_for_js("document.getElementById('update-banner').dataset.state === 'available'", 30s);
}

// Two installations, one inside a 50 % rollout and one outside: the silent check offers the
// release to the first only, a manual check to both; a paused rollout reaches neither.
TEST_F(RealHostBanner, AStagedRolloutReachesItsShareAndEveryManualCheckAPauseNobody) {
    control = {{"rollout", {{"percent", 50}}}};
    struct Case {
        const char* name;
        std::string secret;
        bool silent_offer;
    };
    // A secret of 32 equal bytes whose bucket for the offered version is inside the 50 %, and
    // one whose bucket is outside.
    const auto secret_with = [&](bool inside) {
        for (int byte = 0; byte < 256; ++byte) {
            const std::string secret(32, static_cast<char>(byte));
            const auto bucket = updater::rollout_bucket(
                {reinterpret_cast<const unsigned char*>(secret.data()), secret.size()}, offered_version);
            if ((bucket < 50) == inside) return secret;
        }
        throw std::runtime_error("no secret found");
    };
    const Case cases[] = {{"inside", secret_with(true), true}, {"outside", secret_with(false), false}};
    std::vector<SiteRequest> checks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        write_file(state_dir(*page) / "installation-secret", c.secret);
        silent_check(*page, site);
        if (c.silent_offer) {
            ASSERT_TRUE(banner_offers(*page));
            EXPECT_EQ(read_banner(*page),
                      banner(true, "available", "Mirastel " + kNextVersion + " is available.", "", kInstallAndLater));
        } else {
            // The answer has come; a page that offered it would show the banner by now.
            page->wait_until([] { return false; }, 1s);
            EXPECT_FALSE(read_banner(*page)["shown"].get<bool>()) << read_banner(*page).dump();
        }
        EXPECT_EQ(check(),
                  banner(true, "available", "Mirastel " + kNextVersion + " is available.", "", kInstallAndLater));
        // The secret is the one chosen: the program did not make another.
        EXPECT_EQ(read_file(state_dir(*page) / "installation-secret"), c.secret);
    }
    control = {{"rollout", {{"percent", 100}, {"paused", true}}}};
    EXPECT_EQ(check(), banner(true, "info", "You're up to date (version " + kVersion + ").", "", kCloseOnly));

    // Every request is the same, whichever installation sent it: no identifier reaches the site.
    std::vector<SiteRequest> requests;
    for (const auto& request : site.requests())
        if (!request.path.ends_with(".minisig")) requests.push_back(request);
    ASSERT_EQ(requests.size(), 5u);
    const auto sent = [](const SiteRequest& request) {
        std::string text = request.method + " " + request.path;
        for (const auto& [name, value] : request.headers)
            if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) text += "\n" + name + ": " + value;
        return text;
    };
    for (const auto& request : requests) EXPECT_EQ(sent(request), sent(requests[0]));
}

// A copy running a withdrawn version is offered the lower replacement, says why, and downloads,
// verifies and installs it as it would an update.
TEST_F(RealHostBanner, AWithdrawnVersionIsReplacedByTheManifestsLowerVersion) {
    offered_version = "0.1.9";
    control = {{"withdrawn", {kVersion}}, {"rollout", {{"percent", 0}}}};
    signature = keys.sign(package, "timestamp:1764579600\tversion:0.1.9");
    open();
    silent_check(*page, site);
    ASSERT_TRUE(banner_offers(*page));
    EXPECT_EQ(read_banner(*page),
              banner(true, "available", "This version was withdrawn by its publisher. Mirastel 0.1.9 replaces it.", "",
                     kInstallAndLater));
    gate.open();
    page->eval("document.getElementById('update-install').click();");
    ASSERT_TRUE(page->wait_for_js("__relaunch.asked !== null", 30s));
    EXPECT_EQ(read_file(appimage()), package);
    EXPECT_EQ(page->eval("return __warnings;"), Json::array());
}

// "Get beta versions" switches the address the checks ask, and is kept in the data directory.
TEST_F(RealHostBanner, TheBetaCheckboxSwitchesTheManifestAsked) {
    open(true);
    ASSERT_TRUE(page->wait_for_js("!document.getElementById('dashboard').classList.contains('hidden')"));
    page->eval("document.getElementById('menu-button').click();");
    const char* read_item = R"(
        const item = document.getElementById("beta-channel");
        return [item.classList.contains("hidden"), item.getAttribute("aria-checked"), item.textContent];)";
    EXPECT_EQ(page->eval(read_item), Json::array({false, "false", "☐ Get beta versions"}));
    page->eval("document.getElementById('beta-channel').click();");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('beta-channel').getAttribute('aria-checked') === 'true'"));
    EXPECT_EQ(page->eval(read_item), Json::array({false, "true", "☑ Get beta versions"}));
    EXPECT_TRUE(page->wait_for_js("document.getElementById('update-banner').dataset.state === 'available'", 30s));
    page->picture("banner-beta-menu.png");
    EXPECT_EQ(read_banner(*page)["text"], "Mirastel " + kBetaVersion + " is available.");
    EXPECT_EQ(read_file(state_dir(*page) / "channel"), "beta\n");
    EXPECT_EQ(site.requests().back().path, kBetaManifestPath + ".minisig");

    // Back to stable: a stable version runs, so there is nothing to wait for.
    page->eval("document.getElementById('beta-channel').click();");
    ASSERT_TRUE(page->wait_for_js("document.getElementById('beta-channel').getAttribute('aria-checked') === 'false'"));
    EXPECT_TRUE(page->eval("return document.getElementById('beta-note').classList.contains('hidden');").get<bool>());
    EXPECT_EQ(check()["text"], "Mirastel " + kNextVersion + " is available.");
    EXPECT_EQ(site.requests().back().path, kManifestPath + ".minisig");
}

}  // namespace
}  // namespace mirastel::test::banner
