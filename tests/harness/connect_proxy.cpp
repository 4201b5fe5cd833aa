#include "harness/connect_proxy.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace mirastel::test {
namespace {

constexpr int kPollMs = 50;

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// The client's end of a connection: plain, or TLS to the proxy.
class ClientEnd {
public:
    ClientEnd(int fd, SSL_CTX* tls) : m_fd(fd) {
        if (!tls) return;
        m_ssl.reset(SSL_new(tls));
        SSL_set_fd(m_ssl.get(), fd);
        m_ok = SSL_accept(m_ssl.get()) == 1;
    }
    ~ClientEnd() {
        if (m_ssl && m_ok) SSL_shutdown(m_ssl.get());
        ::close(m_fd);
    }
    bool ok() const { return m_ok; }
    int fd() const { return m_fd; }
    // Bytes already decrypted and waiting: poll(2) does not see them.
    bool pending() const { return m_ssl && SSL_pending(m_ssl.get()) > 0; }
    ssize_t recv(char* buffer, std::size_t size) {
        if (!m_ssl) return ::recv(m_fd, buffer, size, 0);
        return SSL_read(m_ssl.get(), buffer, static_cast<int>(size));
    }
    bool send(std::string_view data) {
        if (!m_ssl) return send_all(m_fd, data);
        while (!data.empty()) {
            const int n = SSL_write(m_ssl.get(), data.data(), static_cast<int>(data.size()));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int m_fd;
    std::unique_ptr<SSL, decltype(&SSL_free)> m_ssl{nullptr, &SSL_free};
    bool m_ok = true;
};

}  // namespace

ConnectProxy::ConnectProxy(std::optional<SiteCertificate> tls) {
    if (tls) {
        m_tls.reset(SSL_CTX_new(TLS_server_method()));
        const auto& ca = TestCa::shared();
        if (!m_tls || SSL_CTX_use_certificate_chain_file(m_tls.get(), ca.cert_file(*tls).c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls.get(), ca.key_file(*tls).c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the test proxy cannot load its certificate");
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listener < 0) throw std::runtime_error("the test proxy cannot make a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listener);
        throw std::runtime_error("the test proxy cannot listen on a loopback port");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    m_stopping = true;
    m_acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto& connection : connections) connection.join();
    ::close(m_listener);
}

std::string ConnectProxy::url() const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(m_mutex);
    return m_targets;
}

void ConnectProxy::accept_loop() {
    while (!m_stopping) {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) <= 0) continue;
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) continue;
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client_fd) {
    ClientEnd client(client_fd, m_tls.get());
    if (!client.ok()) return;  // the client refused the proxy's certificate
    // The request head: "CONNECT host:port HTTP/1.1", headers, blank line.
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && !m_stopping) {
        pollfd waiting{client.fd(), POLLIN, 0};
        if (!client.pending() && ::poll(&waiting, 1, kPollMs) <= 0) continue;
        const ssize_t n = client.recv(buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    if (!line.starts_with("CONNECT ") || head.find("\r\n\r\n") == std::string::npos) {
        client.send("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const auto target = line.substr(8, line.find(' ', 8) - 8);
    {
        std::lock_guard lock(m_mutex);
        m_targets.push_back(target);
    }
    const auto colon = target.rfind(':');
    const int upstream =
        colon == std::string::npos ? -1 : connect_to(target.substr(0, colon), target.substr(colon + 1));
    if (upstream < 0) {
        client.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    client.send("HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes that came after the head belong to the tunnel.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    bool open = send_all(upstream, early);
    while (open && !m_stopping) {
        pollfd ends[2] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
        const bool pending = client.pending();
        if (::poll(ends, 2, pending ? 0 : kPollMs) <= 0 && !pending) continue;
        if (open && (pending || (ends[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
            const ssize_t n = client.recv(buffer, sizeof buffer);
            open = n > 0 && send_all(upstream, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (open && (ends[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
            open = n > 0 && client.send(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }
    ::close(upstream);
}

}  // namespace mirastel::test
