#pragma once
// Calls an operation of a group the way the bridge does and waits for the call to settle.

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "bridge/bridge_api.hpp"

namespace mirastel::test {

inline bridge::Outcome call_operation(const bridge::OperationGroup& group, const std::string& name, bridge::Json args) {
    auto promise = std::make_shared<std::promise<bridge::Outcome>>();
    auto settled = promise->get_future();
    const bridge::Call call("plugin:" + group.name + "|" + name, std::move(args), nullptr, nullptr,
                            [promise](bridge::Outcome outcome) { promise->set_value(std::move(outcome)); });
    const auto operation = group.operations.find(name);
    if (operation == group.operations.end()) throw std::runtime_error("no operation " + name);
    operation->second(call);
    if (settled.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("the call did not settle");
    return settled.get();
}

}  // namespace mirastel::test
