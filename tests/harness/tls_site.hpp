#pragma once
// A loopback HTTPS site for tests (download site, manifests, packages), with a certificate for
// 127.0.0.1 and localhost issued by a test certificate authority made at test time. Programs
// and libraries under test trust it through SSL_CERT_FILE (see ScopedEnv and TestCa::ca_file).
//
// Thread safety: requests are answered on the server's own threads; handlers given to the
// constructor run there. requests() may be called from any thread.

#include <httplib.h>

#include "harness/scoped_env.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirastel::test {

// The certificate a test site shows.
enum class SiteCertificate {
    trusted,            // issued by the test CA for IP 127.0.0.1 and DNS localhost
    other_host,         // issued by the test CA, but for another host name only
    unknown_authority,  // for 127.0.0.1 and localhost, issued by a CA that nobody trusts
};

// A certificate authority and the server certificates above. Made once per test process with
// the openssl tool, in a temporary directory.
class TestCa {
public:
    static const TestCa& shared();

    const std::filesystem::path& ca_file() const { return m_ca_file; }  // PEM, for SSL_CERT_FILE
    // A directory holding the CA under its hashed name, for SSL_CERT_DIR.
    const std::filesystem::path& ca_dir() const { return m_ca_dir; }
    std::filesystem::path cert_file(SiteCertificate which = SiteCertificate::trusted) const;
    std::filesystem::path key_file(SiteCertificate which = SiteCertificate::trusted) const;

private:
    TestCa();
    std::filesystem::path m_dir, m_ca_file, m_ca_dir;
};

struct SiteRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;    // names as sent
    std::string header(const std::string& name) const;  // first value, any case, or ""
};

// The routes are set up by `routes` on the server before it starts. Plain HTTP when `tls` is
// false (for tests that need an http:// address next to the https one). `port` 0 takes any
// free port; a program built with a fixed download address needs its own.
class TlsSite {
public:
    using Routes = std::function<void(httplib::Server&)>;
    explicit TlsSite(const Routes& routes, bool tls = true, SiteCertificate certificate = SiteCertificate::trusted,
                     int port = 0);
    ~TlsSite();
    TlsSite(const TlsSite&) = delete;
    TlsSite& operator=(const TlsSite&) = delete;

    int port() const { return m_port; }
    // "https://127.0.0.1:PORT" (or http://), without a trailing slash.
    std::string base_url() const;
    std::string url(const std::string& path) const { return base_url() + path; }

    // The requests received so far, in the order they arrived.
    std::vector<SiteRequest> requests() const;
    void stop();

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_tls = true;
    mutable std::mutex m_mutex;
    std::vector<SiteRequest> m_requests;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
int unused_loopback_port();

}  // namespace mirastel::test
