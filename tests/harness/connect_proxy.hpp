#pragma once
// A loopback proxy that tunnels CONNECT requests, as a corporate HTTP proxy does for HTTPS:
// it answers "200 Connection established" and then relays bytes both ways. Other methods are
// refused. It records the target of every tunnel asked for.
//
// Thread safety: connections are served on threads of their own; targets() may be called from
// any thread.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirastel::test {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // "host:port" of each CONNECT received, in order.
    std::vector<std::string> targets() const;

private:
    void accept_loop();
    void serve(int client);

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::vector<std::string> m_targets;
};

}  // namespace mirastel::test
