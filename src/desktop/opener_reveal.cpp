// reveal_item_in_dir: asks the file manager over the session bus to show files in their folders.

#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "desktop/opener.hpp"
#include "support/dbus_owners.hpp"
#include "support/raii.hpp"

namespace mirastel::desktop {
namespace {

Result<PrivateConnection> connect(const std::optional<std::string>& bus_address) {
    dbus_threads_init_default();
    BusError error;
    PrivateConnection connection;
    if (bus_address) {
        connection.reset(dbus_connection_open_private(bus_address->c_str(), error.get()));
        if (connection && !dbus_bus_register(connection.get(), error.get())) connection.reset();
    } else {
        connection.reset(dbus_bus_get_private(DBUS_BUS_SESSION, error.get()));
    }
    if (!connection) return fail(error.is_set() ? error.message() : "Cannot connect to the session bus");
    // A lost bus must not end the program.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    return connection;
}

Result<void> call(DBusConnection* connection, DBusMessage* message) {
    BusError error;
    DBusMessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, message, DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    if (!reply) return fail(error.is_set() ? error.message() : "D-Bus call failed");
    return {};
}

Result<void> show_items(DBusConnection* connection, const std::vector<std::string>& paths) {
    std::vector<std::string> uris;
    for (const auto& path : paths) {
        GError* raw = nullptr;
        GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
        GErrorPtr error(raw);
        if (!uri) return fail(error ? error->message : "Invalid path " + path);
        uris.emplace_back(uri.get());
    }
    DBusMessagePtr message(dbus_message_new_method_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                        "org.freedesktop.FileManager1", "ShowItems"));
    if (!message) return fail("Out of memory");
    DBusMessageIter args;
    DBusMessageIter array;
    dbus_message_iter_init_append(message.get(), &args);
    bool ok = dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &array);
    for (const auto& uri : uris) {
        const char* text = uri.c_str();
        ok = ok && dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &text);
    }
    ok = ok && dbus_message_iter_close_container(&args, &array);
    const char* startup_id = "";
    ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &startup_id);
    if (!ok) return fail("Out of memory");
    return call(connection, message.get());
}

Result<void> open_directory(DBusConnection* connection, const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) return fail_os(errno);
    DBusMessagePtr message(dbus_message_new_method_call("org.freedesktop.portal.Desktop",
                                                        "/org/freedesktop/portal/desktop",
                                                        "org.freedesktop.portal.OpenURI", "OpenDirectory"));
    if (!message) return fail("Out of memory");
    DBusMessageIter args;
    DBusMessageIter options;
    dbus_message_iter_init_append(message.get(), &args);
    const char* parent_window = "";
    const int descriptor = fd.get();
    bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent_window);
    ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_UNIX_FD, &descriptor);
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    ok = ok && dbus_message_iter_close_container(&args, &options);
    if (!ok) return fail("Out of memory");
    return call(connection, message.get());
}

}  // namespace

Result<void> reveal_items_in_dir(const std::vector<std::string>& paths, const std::optional<std::string>& bus_address) {
    if (paths.empty()) return fail("No paths to reveal");
    auto connection = connect(bus_address);
    if (!connection) return std::unexpected(connection.error());
    if (show_items(connection->get(), paths)) return {};
    for (const auto& path : paths) {
        if (auto shown = open_directory(connection->get(), path); !shown) return shown;
    }
    return {};
}

}  // namespace mirastel::desktop
