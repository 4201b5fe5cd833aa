#pragma once
// A private session bus that starts services on demand from the build tree's D-Bus .service
// files (build/dbus-1/services), as the desktop's bus starts the installed ones. Services it
// starts inherit the environment given here, so a test points them at its own data directory
// and stand-in programs. The daemon and whatever it started end with the bus.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include "harness/temp_dir.hpp"
#include "support/raii.hpp"

namespace mirastel::test {

class ActivationBus {
public:
    // `environment`: variables set for the daemon and so for the services it starts.
    explicit ActivationBus(const std::map<std::string, std::string>& environment);
    ~ActivationBus();
    ActivationBus(const ActivationBus&) = delete;
    ActivationBus& operator=(const ActivationBus&) = delete;

    const std::string& address() const { return m_address; }
    GDBusConnection* connection() const { return m_connection.get(); }

    // Calls a method and waits for its answer: the reply's values, or null with `error` set to
    // the error's text.
    GVariantPtr call(const char* name, const char* path, const char* interface, const char* method,
                     GVariant* parameters, std::string* error = nullptr,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Whether `name` has an owner now.
    bool has_owner(const char* name);
    // The process id of the owner of `name`, or -1.
    pid_t owner_pid(const char* name);

private:
    // The bus's configuration and its socket.
    TempDir m_dir{"mirastel-activation-bus"};
    pid_t m_daemon = -1;
    std::string m_address;
    GObjectPtr<GDBusConnection> m_connection;
};

}  // namespace mirastel::test
