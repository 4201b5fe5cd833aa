#include "host/dispatcher.hpp"

#include <exception>

#include "support/json_nesting.hpp"

namespace mirastel::host {
namespace {

// Compares without stopping at the first difference, so that the time a refusal takes says
// nothing about how much of the key a page guessed right.
bool same_key(std::string_view expected, std::string_view given) {
    if (expected.size() != given.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return difference == 0;
}

// Arguments are copied and written out by recursion, one level at a time, so a page that
// nests them deeply enough would overflow the main thread's stack. Real arguments are shallow.
constexpr std::size_t kArgumentDepthLimit = 128;

// The rejection texts the bridge itself words.
std::string not_allowed_text(std::string_view operation) {
    return "Command " + std::string(operation) + " not allowed by ACL";
}

std::string group_not_found_text(std::string_view group) {
    return "plugin " + std::string(group) + " not found";
}

std::string operation_not_found_text(std::string_view operation) {
    return "Command " + std::string(operation) + " not found";
}

}  // namespace

std::pair<std::string, std::string> split_operation(std::string_view identifier) {
    constexpr std::string_view prefix = "plugin:";
    if (!identifier.starts_with(prefix)) return {std::string(identifier), {}};
    const auto rest = identifier.substr(prefix.size());
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return {std::string(rest), {}};
    return {std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

Dispatcher::Dispatcher(std::string key, PermissionList permissions)
    : m_key(std::move(key)), m_permissions(std::move(permissions)) {}

bool Dispatcher::add_group(bridge::OperationGroup group) {
    if (find_group(group.name)) return false;
    m_groups.push_back(std::move(group));
    return true;
}

const bridge::OperationGroup* Dispatcher::find_group(std::string_view name) const {
    for (const auto& group : m_groups)
        if (group.name == name) return &group;
    return nullptr;
}

KeyCheck Dispatcher::dispatch(IncomingCall call, std::shared_ptr<bridge::ResourceTable> resources,
                              bridge::Call::ChannelFactory channels, bridge::Call::Finish finish) const {
    if (!call.key) return KeyCheck::missing;
    if (m_key.empty() || !same_key(m_key, *call.key)) return KeyCheck::wrong;

    const auto reject = [&](std::string text) {
        finish(bridge::Outcome{false, nullptr, std::move(text)});
        return KeyCheck::accepted;
    };

    if (!m_permissions.allows(call.operation, call.caller.window, call.origin))
        return reject(not_allowed_text(call.operation));

    const auto [group_name, operation_name] = split_operation(call.operation);
    const auto* group = find_group(group_name);
    if (!group) return reject(group_not_found_text(group_name));
    const auto operation = group->operations.find(operation_name);
    if (operation == group->operations.end() || !operation->second)
        return reject(operation_not_found_text(operation_name));

    bridge::Json args = bridge::Json::object();
    if (!call.body.empty()) {
        args = parse_json(call.body);
        if (args.is_discarded())
            return reject(bridge::invalid_arguments(operation_name, "the arguments are not valid JSON"));
        if (json_nested_deeper_than(call.body, kArgumentDepthLimit))
            return reject(bridge::invalid_arguments(
                operation_name,
                "the arguments are nested more than " + std::to_string(kArgumentDepthLimit) + " levels deep"));
        if (args.is_null()) args = bridge::Json::object();
        if (!args.is_object())
            return reject(bridge::invalid_arguments(operation_name, "expected a record of named arguments"));
    }

    const bridge::Call handle(call.operation, std::move(args), std::move(resources), std::move(channels),
                              std::move(finish), std::move(call.caller));
    // Operations report failures as rejections; this only keeps a stray exception (a JSON
    // type error on a badly shaped argument, say) from escaping into the event loop.
    try {
        operation->second(handle);
    } catch (const std::exception& error) {
        handle.reject(error.what());
    }
    return KeyCheck::accepted;
}

}  // namespace mirastel::host
