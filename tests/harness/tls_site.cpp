#include "harness/tls_site.hpp"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "harness/command.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {

const TestCa& TestCa::shared() {
    static const TestCa ca;
    return ca;
}

namespace {

const char* certificate_name(SiteCertificate which) {
    switch (which) {
        case SiteCertificate::other_host:
            return "other-host";
        case SiteCertificate::unknown_authority:
            return "unknown-authority";
        case SiteCertificate::trusted:
            break;
    }
    return "server";
}

// A CA key pair and its self-signed certificate.
void make_ca(const std::filesystem::path& key, const std::filesystem::path& cert, const std::string& name) {
    run_command_or_throw({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:prime256v1",
                          "-nodes",
                          "-keyout",
                          key.string(),
                          "-out",
                          cert.string(),
                          "-days",
                          "7",
                          "-subj",
                          "/CN=" + name,
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
}

// A server certificate for `names` (a subjectAltName value) issued by the given CA.
void issue(const std::filesystem::path& dir, const std::string& base, const std::string& names,
           const std::filesystem::path& ca_key, const std::filesystem::path& ca_cert) {
    const auto key = dir / (base + ".key");
    const auto csr = dir / (base + ".csr");
    const auto extensions = dir / (base + ".ext");
    write_file(extensions, "subjectAltName=" + names +
                               "\n"
                               "basicConstraints=critical,CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=serverAuth\n");
    run_command_or_throw({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + base});
    run_command_or_throw({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey",
                          ca_key.string(), "-CAcreateserial", "-out", (dir / (base + ".pem")).string(), "-days", "7",
                          "-extfile", extensions.string()});
}

}  // namespace

TestCa::TestCa() {
    // The directory lives as long as the process: its files are read by every TLS handshake.
    static TempDir dir("mirastel-test-ca");
    m_dir = dir.path();
    m_ca_file = m_dir / "ca.pem";
    m_ca_dir = m_dir / "ca-dir";
    const auto ca_key = m_dir / "ca.key";
    make_ca(ca_key, m_ca_file, "Mirastel Test CA");
    issue(m_dir, "server", "IP:127.0.0.1,DNS:localhost", ca_key, m_ca_file);
    issue(m_dir, "other-host", "DNS:elsewhere.example", ca_key, m_ca_file);
    const auto stranger_key = m_dir / "stranger-ca.key";
    const auto stranger_cert = m_dir / "stranger-ca.pem";
    make_ca(stranger_key, stranger_cert, "Mirastel Stranger CA");
    issue(m_dir, "unknown-authority", "IP:127.0.0.1,DNS:localhost", stranger_key, stranger_cert);
    std::filesystem::create_directories(m_ca_dir);
    std::filesystem::copy_file(m_ca_file, m_ca_dir / "ca.pem");
    run_command_or_throw({"openssl", "rehash", m_ca_dir.string()});
}

std::filesystem::path TestCa::cert_file(SiteCertificate which) const {
    return m_dir / (std::string(certificate_name(which)) + ".pem");
}

std::filesystem::path TestCa::key_file(SiteCertificate which) const {
    return m_dir / (std::string(certificate_name(which)) + ".key");
}

std::string SiteRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

TlsSite::TlsSite(const Routes& routes, bool tls, SiteCertificate certificate, int port) : m_tls(tls) {
    if (tls) {
        const auto& ca = TestCa::shared();
        auto server =
            std::make_unique<httplib::SSLServer>(ca.cert_file(certificate).c_str(), ca.key_file(certificate).c_str());
        if (!server->is_valid()) throw std::runtime_error("the test TLS server cannot load its certificate");
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    // Recorded before the answer is routed, so a client that has its answer always finds its
    // request here (the logger runs only after the answer is sent, which races with the test).
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        SiteRequest seen{request.method, request.path, {}};
        for (const auto& [name, value] : request.headers) seen.headers.emplace(name, value);
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(seen));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    if (routes) routes(*m_server);
    if (port == 0) {
        m_port = m_server->bind_to_any_port("127.0.0.1");
    } else if (m_server->bind_to_port("127.0.0.1", port)) {
        m_port = port;
    }
    if (m_port <= 0) throw std::runtime_error("the test site cannot bind a loopback port");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 500 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TlsSite::~TlsSite() {
    stop();
}

void TlsSite::stop() {
    if (!m_thread.joinable()) return;
    m_server->stop();
    m_thread.join();
}

std::string TlsSite::base_url() const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

std::vector<SiteRequest> TlsSite::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int unused_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    close(fd);  // nothing listens there now
    return ntohs(address.sin_port);
}

}  // namespace mirastel::test
