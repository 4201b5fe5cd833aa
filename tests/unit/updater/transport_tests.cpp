// The updater's way to the download site: TLS verification and the two switches that lift its
// checks, where trusted authorities come from, proxies (the page's option, the environment,
// the desktop's settings), and the bounds of a check (manifest size, overall deadline).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "desktop_proxy.hpp"
#include "fixture.hpp"
#include "harness/connect_proxy.hpp"
#include "harness/versions.hpp"

namespace mirastel::test {
namespace {

using namespace std::chrono_literals;

const std::string kManifestPath = "/download/latest/update-linux-x86_64.json";
const std::string kTemplatePath = "/download/latest/update-{{target}}-{{arch}}.json";

std::string make_package() {
    std::string package = elf_x86_64_head();
    while (package.size() < 1000) package += "mirastel 0.3.0 ";
    return package;
}

class UpdateTransport : public UpdaterNetworkTest {
protected:
    // A download site with the given certificate: its manifest offers 0.3.0, signed, with the
    // package on the site itself unless offer_package_at names another address.
    class ReleaseSite {
    public:
        explicit ReleaseSite(SiteCertificate certificate = SiteCertificate::trusted)
            : site(
                  [this](httplib::Server& server) {
                      serve_signed(server, kManifestPath, keys(), [this](const httplib::Request&) {
                          std::lock_guard lock(mutex);
                          return manifest;
                      });
                      server.Get("/package", [this](const httplib::Request&, httplib::Response& response) {
                          response.set_content(package, "application/octet-stream");
                      });
                  },
                  true, certificate) {
            offer_package_at(site.url("/package"));
        }
        void offer_package_at(const std::string& url) {
            std::lock_guard lock(mutex);
            manifest = published(single_manifest("0.3.0", url,
                                                 keys().sign(package, "timestamp:1714564800\tversion:0.3.0"), package))
                           .dump();
        }
        std::string endpoint() const { return site.url(kTemplatePath); }

        const std::string package = make_package();
        std::mutex mutex;
        std::string manifest;
        TlsSite site;
    };

    // Checks, then downloads the offered package; the texts of the two steps ("" for success).
    static std::pair<std::string, std::string> check_and_download(const UpdaterHarness& harness,
                                                                  const Json& options = Json::object()) {
        const auto checked = harness.call("check", options);
        if (!checked.outcome.ok) return {checked.outcome.error, "(not reached)"};
        if (!checked.outcome.value.is_object()) return {"no update: " + checked.outcome.value.dump(), "(not reached)"};
        const auto downloaded = harness.call("download", {{"rid", checked.outcome.value["rid"]}});
        return {"", downloaded.outcome.ok ? "" : downloaded.outcome.error};
    }
};

// A certificate for another host name and one from an unknown authority are refused by the
// check and by the download; each of the two switches lifts its own check and no other.
TEST_F(UpdateTransport, CertificatesAreVerifiedUnlessASwitchLiftsExactlyThatCheck) {
    struct Case {
        const char* name;
        SiteCertificate certificate;
        bool accept_invalid_certs;
        bool accept_invalid_hostnames;
        const char* refused;  // why the certificate is refused; null: accepted
    };
    const char* other_host = "it was issued for another host";
    const char* unknown = "it was issued by an authority that is not trusted here";
    const Case cases[] = {
        {"trusted", SiteCertificate::trusted, false, false, nullptr},
        {"another host's", SiteCertificate::other_host, false, false, other_host},
        {"another host's, invalid host names accepted", SiteCertificate::other_host, false, true, nullptr},
        {"another host's, invalid certificates accepted", SiteCertificate::other_host, true, false, other_host},
        {"unknown authority", SiteCertificate::unknown_authority, false, false, unknown},
        {"unknown authority, invalid certificates accepted", SiteCertificate::unknown_authority, true, false, nullptr},
        {"unknown authority, invalid host names accepted", SiteCertificate::unknown_authority, false, true, unknown},
    };
    // A refused certificate is told as such, with the reason, not as a site that cannot be reached.
    const auto refusal = [](const std::string& url, const char* reason) {
        return "error sending request for url (" + url + "): the server's certificate is not trusted: " + reason;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json switches = settings({});
        switches["dangerousAcceptInvalidCerts"] = c.accept_invalid_certs;
        switches["dangerousAcceptInvalidHostnames"] = c.accept_invalid_hostnames;

        // The check asks the site with this certificate.
        ReleaseSite tested(c.certificate);
        Json check_settings = switches;
        check_settings["endpoints"] = {tested.endpoint()};
        const auto check = UpdaterHarness(check_settings).call("check");
        if (!c.refused)
            EXPECT_TRUE(check.outcome.ok && check.outcome.value.is_object()) << error_of(check);
        else
            EXPECT_EQ(error_of(check), refusal(tested.site.url(kManifestPath), c.refused));

        // The download fetches the package from it, after a check at a trusted site.
        ReleaseSite trusted;
        trusted.offer_package_at(tested.site.url("/package"));
        Json download_settings = switches;
        download_settings["endpoints"] = {trusted.endpoint()};
        const auto [checked, downloaded] = check_and_download(UpdaterHarness(download_settings));
        EXPECT_EQ(checked, "");
        EXPECT_EQ(downloaded, !c.refused ? "" : refusal(tested.site.url("/package"), c.refused));
    }
}

// The trusted authorities: SSL_CERT_FILE names a bundle, SSL_CERT_DIR a hashed directory;
// without either only the system's authorities count, and the test CA is not among them.
TEST_F(UpdateTransport, TrustedAuthoritiesComeFromSslCertFileAndSslCertDir) {
    struct Case {
        const char* name;
        std::optional<std::string> file, dir;
        bool accepted;
    };
    const auto& ca = TestCa::shared();
    const Case cases[] = {
        {"SSL_CERT_FILE", ca.ca_file().string(), std::nullopt, true},
        {"SSL_CERT_DIR", std::nullopt, ca.ca_dir().string(), true},
        {"neither", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A site of its own for each case: GIO's TLS resumes a session with an address it has
        // met in this process without checking the certificate again, and a program's trusted
        // authorities do not change while it runs.
        ReleaseSite site;
        // Reading the system's whole bundle takes a while under a sanitizer: more than the short
        // stall limit the other tests use.
        Json patient = settings({site.endpoint()});
        patient["stallTimeoutSeconds"] = 30;
        ScopedEnv file("SSL_CERT_FILE", c.file), dir("SSL_CERT_DIR", c.dir);
        const auto [checked, downloaded] = check_and_download(UpdaterHarness(patient));
        if (c.accepted) {
            EXPECT_EQ(checked, "");
            EXPECT_EQ(downloaded, "");
        } else {
            EXPECT_EQ(checked, "error sending request for url (" + site.site.url(kManifestPath) +
                                   "): the server's certificate is not trusted: it was issued by an authority that is "
                                   "not trusted here");
        }
    }
}

// Which proxy carries the check and the download: the page's `proxy` option for every address
// (NO_PROXY does not apply to it), else the proxy variables with NO_PROXY, else the desktop's
// proxy settings.
TEST_F(UpdateTransport, TheProxyComesFromTheOptionTheEnvironmentOrTheDesktop) {
    ConnectProxy proxy;
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(unused_loopback_port());
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool option;                         // the page passes the proxy as the `proxy` option
        std::optional<std::string> desktop;  // the desktop's proxy setting
        bool through_proxy;
    };
    const Case cases[] = {
        {"the proxy option", {}, true, std::nullopt, true},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, false, std::nullopt, true},
        {"https_proxy", {{"https_proxy", proxy.url()}}, false, std::nullopt, true},
        {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, false, std::nullopt, true},
        {"NO_PROXY names the site",
         {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}},
         false,
         std::nullopt,
         false},
        {"no_proxy names the site",
         {{"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}},
         false,
         std::nullopt,
         false},
        {"the proxy option wins over NO_PROXY",
         {{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "*"}},
         true,
         std::nullopt,
         true},
        {"the desktop's proxy when nothing else names one", {}, false, proxy.url(), true},
        {"the environment's proxy before the desktop's", {{"HTTPS_PROXY", proxy.url()}}, false, dead_proxy, true},
        {"the option before the desktop's", {}, true, dead_proxy, true},
        {"no proxy anywhere", {}, false, std::nullopt, false},
    };
    ReleaseSite site;
    const std::string target = "127.0.0.1:" + std::to_string(site.site.port());
    std::size_t tunnels = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        for (const auto& [name, value] : c.environment) environment.push_back(std::make_unique<ScopedEnv>(name, value));
        std::optional<DesktopProxy> desktop;
        if (c.desktop) desktop.emplace(*c.desktop);

        const Json options = c.option ? Json{{"proxy", proxy.url()}} : Json::object();
        const auto [checked, downloaded] = check_and_download(UpdaterHarness(settings({site.endpoint()})), options);
        EXPECT_EQ(checked, "");
        EXPECT_EQ(downloaded, "");
        const auto targets = proxy.targets();
        const std::vector<std::string> expected =
            // The manifest, its signature file and the package.
            c.through_proxy ? std::vector<std::string>{target, target, target} : std::vector<std::string>{};
        EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<std::ptrdiff_t>(tunnels), targets.end()),
                  expected);
        tunnels = targets.size();
    }
}

// Through a proxy the tunnel's "200 Connection established" is not the site's answer: a TLS
// failure after it fails that endpoint's request, and the check goes on to the next endpoint.
TEST_F(UpdateTransport, ATlsFailureBehindAProxyMovesToTheNextEndpoint) {
    ConnectProxy proxy;
    ReleaseSite stranger(SiteCertificate::unknown_authority), good;
    UpdaterHarness harness(settings({stranger.endpoint(), good.endpoint()}));
    const auto result = harness.call("check", {{"proxy", proxy.url()}});
    ASSERT_TRUE(result.outcome.ok) << error_of(result);
    EXPECT_EQ(result.outcome.value.value("version", Json()), "0.3.0");
    EXPECT_EQ(proxy.targets().size(), 3u);  // the stranger's manifest; the good one's and its signature
}

// A manifest body is held in memory: past 1 MiB the check ends with a decoding failure, at
// once, without asking later endpoints.
TEST_F(UpdateTransport, AManifestPastOneMebibyteEndsTheCheck) {
    constexpr std::size_t limit = 1 << 20;
    const std::string manifest = published(single_manifest("0.3.0", "https://127.0.0.1/p", "c2ln")).dump();
    std::string body;
    bool chunked = false;
    TlsSite big([&](httplib::Server& server) {
        server.Get(kManifestPath + ".minisig", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(signature_file_of(keys(), body), "text/plain");
        });
        server.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& response) {
            if (!chunked) return response.set_content(body, "application/json");
            response.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body.data() + offset, std::min<std::size_t>(65536, body.size() - offset));
            });
        });
    });
    ReleaseSite good;
    struct Case {
        const char* name;
        std::size_t size;
        bool chunked;
        bool accepted;
    };
    for (const Case c : {Case{"exactly 1 MiB", limit, false, true}, Case{"1 MiB and a byte", limit + 1, false, false},
                         Case{"1 MiB and a byte, without a length", limit + 1, true, false}}) {
        SCOPED_TRACE(c.name);
        body = manifest + std::string(c.size - manifest.size(), ' ');
        chunked = c.chunked;
        UpdaterHarness harness(settings({big.url(kTemplatePath), good.endpoint()}));
        const auto result = harness.call("check");
        if (c.accepted) {
            EXPECT_TRUE(result.outcome.ok) << error_of(result);
        } else {
            EXPECT_EQ(error_of(result), "error decoding response body for url (" + big.url(kManifestPath) +
                                            "): the answer is larger than 1048576 bytes");
        }
    }
    for (const auto& request : good.site.requests()) ADD_FAILURE() << "asked " << request.path;
}

// Without the page's `timeout`, a check request still ends: a site that sends a byte now and
// then (never stalling) is cut off at the check's deadline.
TEST_F(UpdateTransport, ACheckWithoutTimeoutEndsAtItsDeadline) {
    std::atomic<bool> release{false};
    TlsSite dripping([&](httplib::Server& server) {
        server.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
                for (int i = 0; i < 100 && !release; ++i) {
                    sink.write(" ", 1);
                    std::this_thread::sleep_for(200ms);
                }
                sink.done();
                return true;
            });
        });
    });
    Json deadline = settings({dripping.url(kTemplatePath)});
    deadline["checkDeadlineSeconds"] = 2;
    UpdaterHarness harness(deadline);
    const auto started = std::chrono::steady_clock::now();
    const auto result = harness.call("check");
    release = true;
    EXPECT_NE(error_of(result).find("operation timed out"), std::string::npos) << error_of(result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

// An HTTPS proxy (TLS to the proxy itself) is checked against the same authorities as the site
// behind it: one whose certificate the SSL_CERT_FILE authority issued carries the check and the
// download, and one for another host is refused as a certificate problem.
TEST_F(UpdateTransport, AnHttpsProxyIsCheckedAgainstTheSameAuthorities) {
    ReleaseSite site;
    ConnectProxy trusted(SiteCertificate::trusted);
    const auto [checked, downloaded] =
        check_and_download(UpdaterHarness(settings({site.endpoint()})), {{"proxy", trusted.url()}});
    EXPECT_EQ(checked, "");
    EXPECT_EQ(downloaded, "");
    EXPECT_EQ(trusted.targets().size(), 3u);  // the manifest, its signature file and the package

    ConnectProxy other_host(SiteCertificate::other_host);
    const auto refused = UpdaterHarness(settings({site.endpoint()})).call("check", {{"proxy", other_host.url()}});
    EXPECT_EQ(error_of(refused), "error sending request for url (" + site.site.url(kManifestPath) +
                                     "): the server's certificate is not trusted: Unacceptable TLS certificate");
    EXPECT_TRUE(other_host.targets().empty());
}

// A redirect to another origin drops every header the caller set (any may be a credential); a
// redirect within the origin keeps them.
TEST_F(UpdateTransport, ARedirectToAnotherOriginDropsTheCallersHeaders) {
    ReleaseSite other;
    TlsSite first([&](httplib::Server& server) {
        server.Get("/away", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(other.site.url(kManifestPath));
        });
        server.Get("/away.minisig", [&](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(other.site.url(kManifestPath + ".minisig"));
        });
        server.Get("/here",
                   [&](const httplib::Request&, httplib::Response& response) { response.set_redirect("/there"); });
        server.Get("/there", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content("{}", "application/json");
        });
    });
    const Json headers = Json::array({Json::array({"X-Api-Key", "k"}), Json::array({"Proxy-Authorization", "Basic p"}),
                                      Json::array({"Authorization", "Bearer t"}), Json::array({"Accept", "text/x"})});
    UpdaterHarness away(settings({first.url("/away")}));
    const auto result = away.call("check", {{"headers", headers}});
    ASSERT_TRUE(result.outcome.ok) << error_of(result);
    const auto arrived = other.site.requests();
    ASSERT_FALSE(arrived.empty());
    for (const auto& request : arrived) {
        for (const char* name : {"X-Api-Key", "Proxy-Authorization", "Authorization"})
            EXPECT_EQ(request.header(name), "") << name << " reached " << request.path;
        EXPECT_EQ(request.header("Accept"), "application/json") << request.path;
        EXPECT_EQ(request.header("User-Agent"), "mirastel-updater/" + test::kVersion) << request.path;
    }
    UpdaterHarness here(settings({first.url("/here")}));
    here.call("check", {{"headers", headers}});
    const auto requests = first.requests();
    const auto there = std::ranges::find_if(requests, [](const SiteRequest& r) { return r.path == "/there"; });
    ASSERT_NE(there, requests.end());
    EXPECT_EQ(there->header("X-Api-Key"), "k");
    EXPECT_EQ(there->header("Authorization"), "Bearer t");
}

}  // namespace
}  // namespace mirastel::test
