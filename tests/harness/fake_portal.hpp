#pragma once
// A private session bus with a tiny stand-in for the desktop portal's settings interface: it
// answers the colour-scheme read and can announce a change. The program's own code stays real;
// only the desktop service it talks to is played here.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "harness/temp_dir.hpp"

namespace mirastel::test {

class FakePortal {
public:
    // Starts a dbus-daemon of its own and serves org.freedesktop.portal.Desktop on it.
    explicit FakePortal(std::uint32_t color_scheme);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // The address to put into DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return m_address; }
    // Changes the answer to later reads and emits SettingChanged for it.
    void change_color_scheme(std::uint32_t value);
    // Without an answer the portal refuses the read, as a desktop without the setting does.
    void set_answer(std::optional<std::uint32_t> value);
    int reads() const { return m_reads; }
    void reset_reads() { m_reads = 0; }

private:
    void serve();

    TempDir m_dir{"mirastel-portal"};
    pid_t m_daemon = -1;
    std::string m_address;
    std::atomic<std::uint32_t> m_value;
    std::atomic<bool> m_answers{true};
    std::atomic<std::uint32_t> m_emit_pending{0};
    std::atomic<bool> m_has_pending{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ready{false};
    std::atomic<int> m_reads{0};
    std::thread m_thread;
};

}  // namespace mirastel::test
