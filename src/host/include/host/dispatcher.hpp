#pragma once
// Dispatch of bridge calls, without the transport: the key, the permission list, the group and
// the operation are checked in that order, and a call that passes all four is handed over.
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "host/permissions.hpp"

namespace mirastel::host {

struct IncomingCall {
    std::string operation;           // full identifier, "plugin:<group>|<operation>"
    std::optional<std::string> key;  // the key the call carried, if it carried one
    // The calling page's origin as the engine reports it. Never taken from the page's message.
    std::string origin;
    std::string body;  // the arguments as JSON text; empty means none
    bridge::Caller caller;
};

enum class KeyCheck { accepted, missing, wrong };

// Splits "plugin:<group>|<operation>" into its group and operation names. An identifier of
// another form yields the whole text as the group name and an empty operation name.
std::pair<std::string, std::string> split_operation(std::string_view identifier);

class Dispatcher {
public:
    Dispatcher(std::string key, PermissionList permissions);

    // False, and nothing registered, when a group of that name is already there.
    bool add_group(bridge::OperationGroup group);
    // In registration order.
    const std::vector<bridge::OperationGroup>& groups() const { return m_groups; }

    // Runs the checks and, when they pass, the operation. A call whose key is not this run's
    // key is not answered at all: `finish` is never called and the result says why. Every
    // other outcome reaches `finish` exactly once, now or later, from any thread.
    KeyCheck dispatch(IncomingCall call, std::shared_ptr<bridge::ResourceTable> resources,
                      bridge::Call::ChannelFactory channels, bridge::Call::Finish finish) const;

private:
    const bridge::OperationGroup* find_group(std::string_view name) const;

    std::string m_key;
    PermissionList m_permissions;
    std::vector<bridge::OperationGroup> m_groups;
};

}  // namespace mirastel::host
