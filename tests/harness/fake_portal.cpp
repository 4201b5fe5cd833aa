#include "harness/fake_portal.hpp"

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace mirastel::test {
namespace {

void append_variant_u(DBusMessageIter* iter, std::uint32_t value) {
    // The portal wraps the setting in a variant, inside the method's variant result.
    DBusMessageIter outer, inner;
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "v", &outer);
    dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner);
    dbus_uint32_t v = value;
    dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &v);
    dbus_message_iter_close_container(&outer, &inner);
    dbus_message_iter_close_container(iter, &outer);
}

}  // namespace

namespace {

// A bus that only routes messages: no service activation, so nothing else (an accessibility
// bus launcher, for one) is started on it and outlives the test. Its socket is in `dir` too.
std::string write_bus_config(const std::filesystem::path& dir) {
    const auto path = dir / "bus.conf";
    write_file(path,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" +
                   dir.string() +
                   "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    return path.string();
}

}  // namespace

FakePortal::FakePortal(std::uint32_t color_scheme) : m_value(color_scheme) {
    const std::string config = write_bus_config(m_dir.path());
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    m_daemon = fork();
    if (m_daemon < 0) throw std::runtime_error("fork failed");
    if (m_daemon == 0) {
        // The bus goes away with the test process, even when the process never destroys it
        // (the daemon ignores SIGTERM).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string config_arg = "--config-file=" + config;
        execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr);
        _exit(127);
    }
    close(out[1]);
    char buffer[512];
    ssize_t total = 0;
    while (total < static_cast<ssize_t>(sizeof buffer) - 1) {
        const ssize_t n = read(out[0], buffer + total, sizeof buffer - 1 - static_cast<size_t>(total));
        if (n <= 0) break;
        total += n;
        if (std::memchr(buffer, '\n', static_cast<size_t>(total))) break;
    }
    close(out[0]);
    buffer[total] = '\0';
    m_address = buffer;
    if (auto nl = m_address.find('\n'); nl != std::string::npos) m_address.resize(nl);
    if (m_address.empty()) throw std::runtime_error("dbus-daemon did not start");
    m_thread = std::thread([this] { serve(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_ready && std::chrono::steady_clock::now() < deadline) usleep(2000);
    if (!m_ready) throw std::runtime_error("the stand-in portal did not come up");
}

FakePortal::~FakePortal() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_daemon > 0) {
        kill(m_daemon, SIGTERM);
        waitpid(m_daemon, nullptr, 0);
    }
}

void FakePortal::set_answer(std::optional<std::uint32_t> value) {
    m_answers = value.has_value();
    if (value) m_value = *value;
}

void FakePortal::change_color_scheme(std::uint32_t value) {
    m_value = value;
    m_emit_pending = value;
    m_has_pending = true;
}

void FakePortal::serve() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(m_address.c_str(), &error);
    if (!connection || !dbus_bus_register(connection, &error)) {
        dbus_error_free(&error);
        return;
    }
    dbus_bus_request_name(connection, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    dbus_error_free(&error);
    m_ready = true;
    while (!m_stop) {
        dbus_connection_read_write(connection, 20);
        if (m_has_pending.exchange(false)) {
            DBusMessage* signal = dbus_message_new_signal("/org/freedesktop/portal/desktop",
                                                          "org.freedesktop.portal.Settings", "SettingChanged");
            DBusMessageIter iter;
            dbus_message_iter_init_append(signal, &iter);
            const char* ns = "org.freedesktop.appearance";
            const char* key = "color-scheme";
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &ns);
            dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &key);
            DBusMessageIter variant;
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "u", &variant);
            dbus_uint32_t v = m_emit_pending;
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &v);
            dbus_message_iter_close_container(&iter, &variant);
            dbus_connection_send(connection, signal, nullptr);
            dbus_message_unref(signal);
        }
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            if (dbus_message_is_method_call(message, "org.freedesktop.portal.Settings", "Read") && m_answers) {
                ++m_reads;
                DBusMessage* reply = dbus_message_new_method_return(message);
                DBusMessageIter iter;
                dbus_message_iter_init_append(reply, &iter);
                append_variant_u(&iter, m_value);
                dbus_connection_send(connection, reply, nullptr);
                dbus_message_unref(reply);
            } else if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                DBusMessage* reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "not served here");
                dbus_connection_send(connection, reply, nullptr);
                dbus_message_unref(reply);
            }
            dbus_message_unref(message);
        }
        dbus_connection_flush(connection);
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

}  // namespace mirastel::test
