#include "desktop/keyring.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "desktop_scripts.hpp"
#include "secret_library.hpp"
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

// Why the keyring cannot be used in this run, once a call has found out.
struct KeyringState {
    std::optional<std::string> unavailable;
    // libsecret keeps one connection to the service per process; it goes with the group, so a
    // later group meets the service as it is then.
    ~KeyringState() {
        if (const auto* secret = secret_library_if_open()) secret->service_disconnect();
    }
};

// One call on its way to the Secret Service. libsecret calls back on the main context.
struct Pending {
    std::shared_ptr<KeyringState> state;
    Call call;
};

// The library; `prepare` has opened it before any call below.
const SecretLibrary* secret() {
    return *secret_library();
}

std::optional<std::string> text_argument(const Call& call, const char* name) {
    const auto it = call.args().find(name);
    if (it == call.args().end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Rejects the call and remembers the reason, so that no later call asks the service again.
void give_up(Pending& pending, GError* raw) {
    GErrorPtr error(raw);
    std::string reason = error && error->message ? error->message : "the keyring did not answer";
    pending.state->unavailable = reason;
    pending.call.reject(std::move(reason));
}

std::unique_ptr<Pending> take(gpointer data) {
    return std::unique_ptr<Pending>(static_cast<Pending*>(data));
}

// Checks what every operation needs; nullopt when the call was settled here.
std::optional<std::string> prepare(const std::shared_ptr<KeyringState>& state, const Call& call,
                                   const char* operation) {
    if (state->unavailable) {
        call.reject(*state->unavailable);
        return std::nullopt;
    }
    // Without libsecret on the system no keyring is running.
    if (const auto library = secret_library(); !library) {
        state->unavailable = library.error().message;
        call.reject(library.error().message);
        return std::nullopt;
    }
    auto service = text_argument(call, "service");
    if (!service || service->empty()) {
        call.reject(std::string("invalid arguments for command ") + operation + ": `service` must be a non-empty text");
        return std::nullopt;
    }
    return service;
}

void get_token(const std::shared_ptr<KeyringState>& state, const Call& call) {
    const auto service = prepare(state, call, "get_token");
    if (!service) return;
    secret()->password_lookup(
        token_schema(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto pending = take(data);
            GError* error = nullptr;
            gchar* token = secret()->password_lookup_finish(result, &error);
            if (error) return give_up(*pending, error);
            Json value = token ? Json(token) : Json(nullptr);
            if (token) secret()->password_free(token);
            pending->call.resolve(std::move(value));
        },
        new Pending{state, call}, kTokenServiceAttribute, service->c_str(), nullptr);
}

void set_token(const std::shared_ptr<KeyringState>& state, const Call& call) {
    const auto service = prepare(state, call, "set_token");
    if (!service) return;
    const auto token = text_argument(call, "token");
    if (!token || token->empty())
        return call.reject("invalid arguments for command set_token: `token` must be a non-empty text");
    // An item with the same schema and service address is replaced, not duplicated.
    secret()->password_store(
        token_schema(), SECRET_COLLECTION_DEFAULT, kTokenLabel, token->c_str(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto pending = take(data);
            GError* error = nullptr;
            if (!secret()->password_store_finish(result, &error)) return give_up(*pending, error);
            pending->call.resolve();
        },
        new Pending{state, call}, kTokenServiceAttribute, service->c_str(), nullptr);
}

void delete_token(const std::shared_ptr<KeyringState>& state, const Call& call) {
    const auto service = prepare(state, call, "delete_token");
    if (!service) return;
    secret()->password_clear(
        token_schema(), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto pending = take(data);
            GError* error = nullptr;
            // False without an error means there was nothing to delete, which is what was asked.
            if (!secret()->password_clear_finish(result, &error) && error) return give_up(*pending, error);
            pending->call.resolve();
        },
        new Pending{state, call}, kTokenServiceAttribute, service->c_str(), nullptr);
}

}  // namespace

bridge::OperationGroup keyring_group() {
    bridge::OperationGroup group{
        .name = "keyring", .operations = {}, .page_script = std::string(scripts::keyring_namespace)};
    auto state = std::make_shared<KeyringState>();
    group.operations["get_token"] = [state](const Call& call) { get_token(state, call); };
    group.operations["set_token"] = [state](const Call& call) { set_token(state, call); };
    group.operations["delete_token"] = [state](const Call& call) { delete_token(state, call); };
    return group;
}

}  // namespace mirastel::desktop
