#pragma once
// Drives bridge calls the way the transport does: a Call whose channel messages and outcome are
// recorded, and a wait until it settles. Used by every suite that calls operations without a page.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_api.hpp"

namespace mirastel::test {

// What one call produced: its outcome, how often the transport was handed one (exactly once for
// a settled call), the channel messages in index order, and whether a channel got its end mark.
struct CallRecord {
    bridge::Outcome outcome;
    int finished = 0;
    std::vector<bridge::Json> messages;
    bool channel_ended = false;
};

// The transport's side of one call: give channels() and finish() to a Call (or to the
// dispatcher), then read what the call produced. Operations may settle on any thread.
class CallRecorder {
public:
    CallRecorder();

    bridge::Call::ChannelFactory channels() const;
    bridge::Call::Finish finish() const;

    // What the call produced so far.
    CallRecord record() const;
    // Waits until the call has settled; throws std::runtime_error naming `what` when it has not
    // within `limit`.
    CallRecord wait(std::chrono::seconds limit, const std::string& what) const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// Calls `operation` of `group` as "plugin:<group>|<operation>", the way the dispatcher hands a
// page's call on, and waits up to a minute for it to settle. Throws when the group has no such
// operation.
CallRecord call_operation(const bridge::OperationGroup& group, const std::string& operation,
                          bridge::Json args = bridge::Json::object(),
                          std::shared_ptr<bridge::ResourceTable> resources = nullptr);

// The rejection text, or a note that the call succeeded (so that a failed expectation says so).
std::string error_of(const CallRecord& record);

}  // namespace mirastel::test
