#include "harness/activation_bus.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "harness/temp_dir.hpp"

namespace mirastel::test {

ActivationBus::ActivationBus(const std::map<std::string, std::string>& environment) {
    const auto config = m_dir / "session.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" +
                   m_dir.path().string() +
                   "</listen><auth>EXTERNAL</auth>"
                   "<servicedir>" MIRASTEL_BINARY_DIR
                   "/dbus-1/services</servicedir>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    m_daemon = fork();
    if (m_daemon < 0) throw std::runtime_error("fork failed");
    if (m_daemon == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Its own process group, so that the services it started go with it.
        setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        const std::string config_arg = "--config-file=" + config.string();
        execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string address;
    char buffer[256];
    while (address.find('\n') == std::string::npos) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        address.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (const auto nl = address.find('\n'); nl != std::string::npos) address.resize(nl);
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
    m_address = address;
    GError* raw = nullptr;
    m_connection = GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        m_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    if (!m_connection) {
        GErrorPtr error(raw);
        throw std::runtime_error(std::string("could not connect to the test bus: ") + error->message);
    }
}

ActivationBus::~ActivationBus() {
    if (m_connection) g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
    m_connection = {};
    if (m_daemon > 0) {
        // The services the bus started are in its process group; without their bus they end
        // anyway, this only makes it prompt.
        kill(-m_daemon, SIGTERM);
        waitpid(m_daemon, nullptr, 0);
    }
}

GVariantPtr ActivationBus::call(const char* name, const char* path, const char* interface, const char* method,
                                GVariant* parameters, std::string* error, std::chrono::milliseconds timeout) {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(m_connection.get(), name, path, interface, method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &raw);
    if (!reply) {
        GErrorPtr owned(raw);
        if (error) {
            GCharPtr remote(g_dbus_error_get_remote_error(owned.get()));
            g_dbus_error_strip_remote_error(owned.get());
            *error = owned->message;
        }
        return GVariantPtr();
    }
    if (error) error->clear();
    return GVariantPtr(reply);
}

bool ActivationBus::has_owner(const char* name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", name));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

pid_t ActivationBus::owner_pid(const char* name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    guint32 pid = 0;
    if (!reply) return -1;
    g_variant_get(reply.get(), "(u)", &pid);
    return static_cast<pid_t>(pid);
}

}  // namespace mirastel::test
