#pragma once
// Owners for libdbus handles, for the libraries that talk on the session bus themselves (they
// link libdbus; this header is all of it that lives here).

#include <dbus/dbus.h>

#include <string>

#include "support/raii.hpp"

namespace mirastel {

using DBusMessagePtr = Handle<DBusMessage, dbus_message_unref>;

// A private connection must be closed before its last reference goes.
inline void close_private_connection(DBusConnection* connection) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}
using PrivateConnection = Handle<DBusConnection, close_private_connection>;

// A DBusError that is initialised when made and freed when it goes.
class BusError {
public:
    BusError() { dbus_error_init(&m_error); }
    ~BusError() { dbus_error_free(&m_error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError* get() { return &m_error; }
    bool is_set() const { return dbus_error_is_set(&m_error); }
    std::string message() const { return m_error.message ? m_error.message : "D-Bus call failed"; }

private:
    DBusError m_error;
};

}  // namespace mirastel
