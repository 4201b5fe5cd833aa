#include "desktop/window_bus.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "support/raii.hpp"

namespace mirastel::desktop {
namespace {

constexpr const char* kInterfaceXml = R"(<node>
  <interface name="com.mirastel.desktop.Window">
    <method name="Search">
      <arg type="s" name="text" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

GDBusInterfaceInfo* window_interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
    return node->interfaces[0];
}

// A startup id is printable ASCII ("<launcher>_TIME<timestamp>", or a Wayland activation token).
bool acceptable_startup_id(std::string_view id) {
    if (id.size() > kStartupIdLimit) return false;
    for (const char c : id) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

// The user the bus says runs the connection `sender`, asked of the bus itself.
std::optional<guint32> unix_user_sync(GDBusConnection* connection, const char* sender, int timeout_ms) {
    GVariantPtr reply(g_dbus_connection_call_sync(connection, kBusName, kBusPath, kBusName, "GetConnectionUnixUser",
                                                  g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr));
    if (!reply) return std::nullopt;
    guint32 uid = 0;
    g_variant_get(reply.get(), "(u)", &uid);
    return uid;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

}  // namespace

// Calls whose caller is still being asked of the bus; more are refused, so that a flood of
// calls holds no more than this.
constexpr int kPendingLimit = 16;

struct WindowBus::State {
    std::function<void(SearchRequest)> on_search;
    int pending = 0;
    guint owner_id = 0;
    guint registration_id = 0;
    GObjectPtr<GDBusConnection> connection;
};

namespace {

using State = WindowBus::State;

// A call waiting for the bus to say who made it. Holds the state weakly: the window may be gone
// by the time the bus answers.
struct PendingSearch {
    std::weak_ptr<State> state;
    GObjectPtr<GDBusMethodInvocation> invocation;
    SearchRequest request;
};

void caller_checked(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingSearch> pending(static_cast<PendingSearch*>(data));
    if (const auto owner = pending->state.lock()) --owner->pending;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    guint32 uid = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &uid);
    // The reply takes the invocation's reference.
    GDBusMethodInvocation* invocation = pending->invocation.release();
    if (!reply || uid != getuid()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "Only the user of this window may search in it");
        return;
    }
    const auto state = pending->state.lock();
    if (!state) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "The window has closed");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    state->on_search(std::move(pending->request));
}

void method_called(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // The bus checked the method and its signature against the interface before this.
    if (g_strcmp0(method, "Search") != 0 || sender == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "No such method");
        return;
    }
    const char* text = nullptr;
    const char* startup_id = nullptr;
    g_variant_get(parameters, "(&s&s)", &text, &startup_id);
    const std::string_view text_view(text);
    if (text_view.size() > kSearchTextLimit || !g_utf8_validate(text, static_cast<gssize>(text_view.size()), nullptr)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "The search text must be UTF-8 of at most 4096 bytes");
        return;
    }
    if (!acceptable_startup_id(startup_id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "The startup id must be printable ASCII of at most 256 characters");
        return;
    }
    auto* self = static_cast<std::weak_ptr<State>*>(data);
    const auto state = self->lock();
    if (!state || state->pending >= kPendingLimit) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.LimitsExceeded",
                                                   "Too many searches at once");
        return;
    }
    ++state->pending;
    auto* pending = new PendingSearch{*self, GObjectPtr<GDBusMethodInvocation>::retain(invocation),
                                      SearchRequest{std::string(text_view), std::string(startup_id)}};
    g_dbus_connection_call(connection, kBusName, kBusPath, kBusName, "GetConnectionUnixUser",
                           g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           caller_checked, pending);
}

const GDBusInterfaceVTable kVtable = {method_called, nullptr, nullptr, {}};

void unregister(State& state) {
    if (state.registration_id != 0 && state.connection)
        g_dbus_connection_unregister_object(state.connection.get(), state.registration_id);
    state.registration_id = 0;
}

}  // namespace

std::string window_bus_name(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // One name for one folder, however the path to it was spelled.
    auto canonical = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec) canonical = data_dir;
    const std::string path = canonical.string();
    GCharPtr hex(
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(path.data()), path.size()));
    return "com.mirastel.desktop.Window.d" + std::string(hex.get(), 32);
}

WindowBus::WindowBus(const std::filesystem::path& data_dir, std::function<void(SearchRequest)> on_search)
    : m_state(std::make_shared<State>()) {
    m_state->on_search = std::move(on_search);
    const std::string name = window_bus_name(data_dir);
    // The object is offered on the connection before the name is asked for, so that a caller
    // who sees the name finds the object.
    m_state->owner_id = g_bus_own_name(
        G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection* connection, const char*, gpointer data) {
            const auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
            if (!state) return;
            state->connection = GObjectPtr<GDBusConnection>::retain(connection);
            state->registration_id = g_dbus_connection_register_object(
                connection, kWindowObjectPath, window_interface_info(), &kVtable, new std::weak_ptr<State>(state),
                +[](gpointer weak) { delete static_cast<std::weak_ptr<State>*>(weak); }, nullptr);
        },
        nullptr,
        // Another window has the name, or there is no bus: this window answers nobody.
        +[](GDBusConnection*, const char*, gpointer data) {
            if (const auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) unregister(*state);
        },
        new std::weak_ptr<State>(m_state), +[](gpointer weak) { delete static_cast<std::weak_ptr<State>*>(weak); });
}

WindowBus::~WindowBus() {
    unregister(*m_state);
    if (m_state->owner_id != 0) g_bus_unown_name(m_state->owner_id);
}

bool hand_search_to_open_window(const std::filesystem::path& data_dir, std::string_view text,
                                std::string_view startup_id, std::chrono::milliseconds timeout) {
    if (text.size() > kSearchTextLimit || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!connection) return false;
    const std::string name = window_bus_name(data_dir);
    GVariantPtr owner(g_dbus_connection_call_sync(connection.get(), kBusName, kBusPath, kBusName, "GetNameOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), nullptr, nullptr));
    if (!owner) return false;
    const char* unique = nullptr;
    g_variant_get(owner.get(), "(&s)", &unique);
    // The text goes to a window of this user only, and to the owner just checked, by its own
    // name: the well-known name could change hands in between.
    const auto uid = unix_user_sync(connection.get(), unique, remaining_ms(deadline));
    if (!uid || *uid != getuid()) return false;
    const std::string text_copy(text);
    const std::string id_copy = acceptable_startup_id(startup_id) ? std::string(startup_id) : std::string();
    GVariantPtr reply(g_dbus_connection_call_sync(connection.get(), unique, kWindowObjectPath, kWindowInterface,
                                                  "Search", g_variant_new("(ss)", text_copy.c_str(), id_copy.c_str()),
                                                  G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  remaining_ms(deadline), nullptr, nullptr));
    return reply != nullptr;
}

void present_for_request(GtkWindow* window, const SearchRequest& request) {
    // The id's timestamp, "<launcher>_TIME<milliseconds>", is the time of the person's action
    // that started the program; a window manager with focus-stealing prevention goes by it.
    guint32 timestamp = GDK_CURRENT_TIME;
    if (const auto at = request.startup_id.rfind("_TIME"); at != std::string::npos) {
        const char* digits = request.startup_id.c_str() + at + 5;
        char* end = nullptr;
        const auto value = g_ascii_strtoull(digits, &end, 10);
        if (end != digits && *end == '\0' && value <= G_MAXUINT32) timestamp = static_cast<guint32>(value);
    }
    // GTK hands the id to the desktop (on Wayland, as the activation token) and ends its startup
    // notification; presenting raises the window and gives it the focus.
    if (!request.startup_id.empty()) gtk_window_set_startup_id(window, request.startup_id.c_str());
    gtk_window_present_with_time(window, timestamp);
}

}  // namespace mirastel::desktop
