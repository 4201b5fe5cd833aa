#pragma once
// A loopback proxy that tunnels CONNECT requests, as a corporate HTTP proxy does for HTTPS:
// it answers "200 Connection established" and then relays bytes both ways. Other methods are
// refused. It records the target of every tunnel asked for. Made with a certificate, it is an
// HTTPS proxy: the client speaks TLS to the proxy itself (the test CA's certificates), and the
// tunnel runs inside that.
//
// Thread safety: connections are served on threads of their own; targets() may be called from
// any thread.

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/tls_site.hpp"

namespace mirastel::test {

class ConnectProxy {
public:
    explicit ConnectProxy(std::optional<SiteCertificate> tls = std::nullopt);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT", or https:// for an HTTPS proxy
    std::string url() const;
    // "host:port" of each CONNECT received, in order.
    std::vector<std::string> targets() const;

private:
    void accept_loop();
    void serve(int client);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_tls{nullptr, &SSL_CTX_free};
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<std::string> m_targets;
};

}  // namespace mirastel::test
