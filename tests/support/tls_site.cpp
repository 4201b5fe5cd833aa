#include "support/tls_site.hpp"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace mirastel::test {

const TestCa& TestCa::shared() {
    static const TestCa ca;
    return ca;
}

// The three openssl runs build on each other: a self-signed authority, then a server key with a
// signing request, then the certificate that the authority signs from that request.
TestCa::TestCa() {
    // The directory lives as long as the process: its files are read by every TLS handshake.
    static TempDir dir("mirastel-test-ca");
    m_dir = dir.path();
    m_ca_file = m_dir / "ca.pem";
    m_cert_file = m_dir / "server.pem";
    m_key_file = m_dir / "server.key";
    const auto ca_key = (m_dir / "ca.key").string();
    const auto csr = (m_dir / "server.csr").string();
    const auto extensions = m_dir / "server.ext";
    write_file(extensions,
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n");
    run_command_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", ca_key, "-out", m_ca_file.string(), "-days", "7", "-subj",
                          "/CN=Mirastel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
    run_command_or_throw({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", m_key_file.string(), "-out", csr, "-subj", "/CN=localhost"});
    run_command_or_throw({"openssl", "x509", "-req", "-in", csr, "-CA", m_ca_file.string(), "-CAkey", ca_key,
                          "-CAcreateserial", "-out", m_cert_file.string(), "-days", "7", "-extfile",
                          extensions.string()});
}

// Names match whatever their case. An absent header gives an empty string, just like a header sent
// without a value.
std::string SiteRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

TlsSite::TlsSite(const Routes& routes, bool tls, int port) : m_tls(tls) {
    if (tls) {
        const auto& ca = TestCa::shared();
        auto server = std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str());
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
        // The handler runs on the server's threads while a test may be calling requests(). The
        // record is built beforehand, so the lock covers only the append.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(seen));
        // Unhandled passes the request on to the routes; Handled would end it here.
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
    // Waits up to 500 × 10 ms = 5 seconds for the new thread to start serving.
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TlsSite::~TlsSite() { stop(); }

// After the join the thread is no longer joinable, so the destructor can follow an explicit
// stop(). The server has to be stopped first, because listen_after_bind() blocks the thread until
// then.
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

// Binding to port 0 makes the kernel pick a free port, and getsockname() reads back which one. The
// port is not held after the close, so another process could still take it.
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
