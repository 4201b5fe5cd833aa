#include "desktop/color_scheme.hpp"

#include <dbus/dbus.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/dbus_owners.hpp"
#include "support/main_thread.hpp"

namespace mirastel::desktop {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr int kReplyTimeoutMs = 1000;

// Whether the desktop publishes a session bus: the address variable, or the socket in the user's
// runtime directory, where libdbus looks next. Without either, libdbus would try to launch a
// bus of its own through X11 (a fork of this large process at start-up, and where dbus-launch
// is installed a daemon that outlives the program), and a new bus has no portal to answer.
bool session_bus_published() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

PrivateConnection open_session_bus() {
    if (!session_bus_published()) return nullptr;
    BusError error;
    PrivateConnection connection(dbus_bus_get_private(DBUS_BUS_SESSION, error.get()));
    if (!connection) return nullptr;
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    return connection;
}

// Unwraps nested variants down to a uint32 (the portal wraps the value once or twice).
std::optional<std::uint32_t> read_uint(DBusMessageIter* iter) {
    for (int depth = 0; depth < 4; ++depth) {
        const int type = dbus_message_iter_get_arg_type(iter);
        if (type == DBUS_TYPE_UINT32) {
            dbus_uint32_t value = 0;
            dbus_message_iter_get_basic(iter, &value);
            return value;
        }
        if (type != DBUS_TYPE_VARIANT) return std::nullopt;
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        *iter = inner;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> read_color_scheme() {
    auto connection = open_session_bus();
    if (!connection) return std::nullopt;
    DBusMessagePtr call(dbus_message_new_method_call(kPortalService, kPortalPath, kSettingsInterface, "Read"));
    const char* ns = kNamespace;
    const char* key = kKey;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    BusError error;
    DBusMessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection.get(), call.get(), kReplyTimeoutMs, error.get()));
    if (!reply) return std::nullopt;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply.get(), &iter)) return std::nullopt;
    return read_uint(&iter);
}

void apply_color_scheme(std::optional<std::uint32_t> value) {
    if (!value) return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *value == 1 ? TRUE : FALSE, nullptr);
}

void watch_color_scheme(std::function<void(std::uint32_t)> on_change) {
    // The listener lives as long as the process; it only ever posts to the main thread. It
    // connects to the session bus itself, so that the window never waits for the bus.
    std::thread([on_change = std::move(on_change)]() mutable {
        auto connection = open_session_bus();
        if (!connection) return;
        BusError error;
        dbus_bus_add_match(connection.get(),
                           "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
                           "path='/org/freedesktop/portal/desktop',arg0='org.freedesktop.appearance',"
                           "arg1='color-scheme'",
                           error.get());
        if (error.is_set()) return;
        while (dbus_connection_read_write(connection.get(), -1)) {
            while (DBusMessage* raw = dbus_connection_pop_message(connection.get())) {
                DBusMessagePtr message(raw);
                if (!dbus_message_is_signal(message.get(), kSettingsInterface, "SettingChanged")) continue;
                DBusMessageIter iter;
                if (!dbus_message_iter_init(message.get(), &iter)) continue;
                const char* ns = nullptr;
                const char* key = nullptr;
                if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) continue;
                dbus_message_iter_get_basic(&iter, &ns);
                if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
                    continue;
                dbus_message_iter_get_basic(&iter, &key);
                if (std::strcmp(ns, kNamespace) != 0 || std::strcmp(key, kKey) != 0) continue;
                if (!dbus_message_iter_next(&iter)) continue;
                if (auto value = read_uint(&iter)) post_to_main([on_change, v = *value] { on_change(v); });
            }
        }
    }).detach();
}

}  // namespace mirastel::desktop
