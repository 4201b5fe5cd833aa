#include "desktop/keyring.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop_scripts.hpp"
#include "keyring_library.hpp"
#include "support/raii.hpp"

namespace mirastel::desktop {
namespace {

using bridge::Call;
using bridge::Json;

const SecretSchema* token_schema() {
    static const SecretSchema schema = {
        kTokenSchemaName,
        SECRET_SCHEMA_NONE,
        {{kTokenServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

using GHashTablePtr = Handle<GHashTable, g_hash_table_unref>;

// libsecret keeps one connection to the service per process; it goes with the group, so a later
// group meets the service (and the session bus) as it is then. Every call asks the service
// afresh: a dismissed unlock prompt or a slow answer says nothing about the next call.
struct Connection {
    // The session bus once reached, held so that libsecret's calls share it.
    GObjectPtr<GDBusConnection> bus;
    ~Connection() {
        if (const auto* library = secret_library_if_open()) library->service_disconnect();
    }
};

struct Pending;
using Step = void (*)(std::unique_ptr<Pending>);

// One call on its way to the Secret Service, with the attributes of its item and what to do once
// the session bus is reached. libsecret and GIO call back on the main context.
struct Pending {
    std::shared_ptr<Connection> connection;
    Call call;
    GHashTablePtr attributes;
    std::string token;  // set_token's
    Step proceed = nullptr;
};

std::unique_ptr<Pending> take(gpointer data) {
    return std::unique_ptr<Pending>(static_cast<Pending*>(data));
}

// The library; `prepare` has opened it before any call below.
const SecretLibrary* secret() {
    return *secret_library();
}

std::optional<std::string> text_argument(const Call& call, const char* name) {
    const auto it = call.args().find(name);
    if (it == call.args().end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The page tells "no keyring" and "locked" from the other failures by these texts. The session
// bus was reached before (see `reach_bus`), so what is left to tell is a bus on which nothing
// serves the Secret Service: nobody owns its name, it cannot be started, or what owns it is not one.
std::string reason_of(GError* raw) {
    GErrorPtr error(raw);
    if (!error) return "the keyring did not answer";
    if (error->domain == secret()->error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) return kKeyringLocked;
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
         error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || error->code == G_DBUS_ERROR_SPAWN_CHILD_SIGNALED ||
         error->code == G_DBUS_ERROR_SPAWN_FAILED || error->code == G_DBUS_ERROR_SPAWN_SETUP_FAILED ||
         error->code == G_DBUS_ERROR_SPAWN_CONFIG_INVALID || error->code == G_DBUS_ERROR_SPAWN_FILE_INVALID ||
         error->code == G_DBUS_ERROR_SPAWN_NO_MEMORY || error->code == G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID ||
         error->code == G_DBUS_ERROR_SPAWN_SERVICE_INVALID || error->code == G_DBUS_ERROR_SPAWN_FORK_FAILED ||
         error->code == G_DBUS_ERROR_FILE_NOT_FOUND || error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
         error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE))
        return kKeyringMissing;
    // The bus itself went away between the check and the call.
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) return kKeyringMissing;
    return error->message ? error->message : "the keyring did not answer";
}

void reject(Pending& pending, GError* error) {
    pending.call.reject(reason_of(error));
}

// Checks the arguments every operation takes; nullptr when the call was settled here.
std::unique_ptr<Pending> prepare(const std::shared_ptr<Connection>& connection, const Call& call,
                                 const char* operation) {
    // Without libsecret on the system no keyring is running.
    if (!secret_library()) {
        call.reject(kKeyringMissing);
        return nullptr;
    }
    auto service = text_argument(call, "service");
    if (!service || service->empty()) {
        call.reject(bridge::invalid_arguments(operation, "`service` must be a non-empty text"));
        return nullptr;
    }
    GHashTablePtr attributes(
        secret()->attributes_build(token_schema(), kTokenServiceAttribute, service->c_str(), nullptr));
    return std::make_unique<Pending>(Pending{connection, call, std::move(attributes), {}, nullptr});
}

// Reaches the session bus, then takes the call's next step. A bus that cannot be reached in any
// way (no address and nothing to start one, a socket nobody listens on, an address that is not
// one) means that no keyring runs; the ways fail with errors too varied to tell apart later.
void reach_bus(std::unique_ptr<Pending> request, Step proceed) {
    request->proceed = proceed;
    if (request->connection->bus) return proceed(std::move(request));
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto pending = take(data);
            GError* raw = nullptr;
            GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw));
            GErrorPtr error(raw);
            if (!bus) return pending->call.reject(kKeyringMissing);
            if (!pending->connection->bus) pending->connection->bus = std::move(bus);
            const Step next = pending->proceed;
            next(std::move(pending));
        },
        request.release());
}

struct ItemList {
    GList* items;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
    bool any_locked() const {
        for (GList* it = items; it; it = it->next)
            if (secret()->item_get_locked(static_cast<SecretItem*>(it->data))) return true;
        return false;
    }
};

// A search that unlocks what it finds: the person is asked for the keyring's password when it is
// locked, and a dismissed prompt leaves the items locked.
void search(std::unique_ptr<Pending> pending, SecretSearchFlags flags, GAsyncReadyCallback done) {
    GHashTable* attributes = pending->attributes.get();
    secret()->service_search(nullptr, token_schema(), attributes, flags, nullptr, done, pending.release());
}

void read_item(std::unique_ptr<Pending> request) {
    search(std::move(request), static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
           [](GObject*, GAsyncResult* result, gpointer data) {
               auto pending = take(data);
               GError* error = nullptr;
               ItemList found{secret()->service_search_finish(nullptr, result, &error)};
               if (error) return reject(*pending, error);
               if (!found.items) return pending->call.resolve(Json(nullptr));
               if (found.any_locked()) return pending->call.reject(kKeyringLocked);
               SecretValue* stored = secret()->item_get_secret(static_cast<SecretItem*>(found.items->data));
               const char* text = stored ? secret()->value_get_text(stored) : nullptr;
               Json value = text ? Json(text) : Json(nullptr);
               if (stored) secret()->value_unref(stored);
               pending->call.resolve(std::move(value));
           });
}

void get_token(const std::shared_ptr<Connection>& connection, const Call& call) {
    auto request = prepare(connection, call, "get_token");
    if (!request) return;
    reach_bus(std::move(request), read_item);
}

// An item with the same schema and service address is replaced, not duplicated; a locked
// collection is unlocked first (libsecret asks for the password).
void store_item(std::unique_ptr<Pending> request) {
    GHashTable* attributes = request->attributes.get();
    const std::string& token = request->token;
    secret()->password_storev(
        token_schema(), attributes, SECRET_COLLECTION_DEFAULT, kTokenLabel, token.c_str(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto pending = take(data);
            GError* error = nullptr;
            if (!secret()->password_store_finish(result, &error)) return reject(*pending, error);
            pending->call.resolve();
        },
        request.release());
}

void set_token(const std::shared_ptr<Connection>& connection, const Call& call) {
    auto request = prepare(connection, call, "set_token");
    if (!request) return;
    auto token = text_argument(call, "token");
    if (!token || token->empty())
        return call.reject(bridge::invalid_arguments(call.operation(), "`token` must be a non-empty text"));
    request->token = std::move(*token);
    reach_bus(std::move(request), store_item);
}

// Deleting: unlock the items (a locked item is not deleted, and no error says so), delete them,
// then search again, so that the call resolves only when no item is left.
void confirm_deleted(std::unique_ptr<Pending> deleted) {
    search(std::move(deleted), SECRET_SEARCH_ALL, [](GObject*, GAsyncResult* result, gpointer data) {
        auto pending = take(data);
        GError* error = nullptr;
        ItemList left{secret()->service_search_finish(nullptr, result, &error)};
        if (error) return reject(*pending, error);
        if (left.items) return pending->call.reject(kKeyringNotRemoved);
        pending->call.resolve();
    });
}

void on_cleared(GObject*, GAsyncResult* result, gpointer data) {
    auto pending = take(data);
    GError* error = nullptr;
    // False without an error: nothing was deleted; the search that follows tells.
    if (!secret()->service_clear_finish(nullptr, result, &error) && error) return reject(*pending, error);
    confirm_deleted(std::move(pending));
}

void on_found_for_deletion(GObject*, GAsyncResult* result, gpointer data) {
    auto pending = take(data);
    GError* error = nullptr;
    ItemList found{secret()->service_search_finish(nullptr, result, &error)};
    if (error) return reject(*pending, error);
    if (!found.items) return pending->call.resolve();
    if (found.any_locked()) return pending->call.reject(kKeyringLocked);
    GHashTable* attributes = pending->attributes.get();
    secret()->service_clear(nullptr, token_schema(), attributes, nullptr, on_cleared, pending.release());
}

void delete_items(std::unique_ptr<Pending> request) {
    search(std::move(request), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
           on_found_for_deletion);
}

void delete_token(const std::shared_ptr<Connection>& connection, const Call& call) {
    auto request = prepare(connection, call, "delete_token");
    if (!request) return;
    reach_bus(std::move(request), delete_items);
}

}  // namespace

bridge::OperationGroup keyring_group() {
    bridge::OperationGroup group{
        .name = "keyring", .operations = {}, .page_script = std::string(scripts::keyring_namespace)};
    auto connection = std::make_shared<Connection>();
    group.operations["get_token"] = [connection](const Call& call) { get_token(connection, call); };
    group.operations["set_token"] = [connection](const Call& call) { set_token(connection, call); };
    group.operations["delete_token"] = [connection](const Call& call) { delete_token(connection, call); };
    return group;
}

}  // namespace mirastel::desktop
