#include "harness/call_driver.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

namespace mirastel::test {

struct CallRecorder::Shared {
    mutable std::mutex mutex;
    std::condition_variable settled;
    CallRecord record;
    std::map<std::uint64_t, bridge::Json> messages;  // by index: deliveries may come out of order

    CallRecord snapshot() const {
        CallRecord copy = record;
        for (const auto& [index, message] : messages) copy.messages.push_back(message);
        return copy;
    }
};

CallRecorder::CallRecorder() : m_shared(std::make_shared<Shared>()) {}

bridge::Call::ChannelFactory CallRecorder::channels() const {
    return [shared = m_shared](const bridge::Json&) {
        return bridge::Channel(
            [shared](std::uint64_t index, bridge::Json message) {
                std::lock_guard lock(shared->mutex);
                shared->messages.emplace(index, std::move(message));
            },
            [shared](std::uint64_t) {
                std::lock_guard lock(shared->mutex);
                shared->record.channel_ended = true;
            });
    };
}

bridge::Call::Finish CallRecorder::finish() const {
    return [shared = m_shared](bridge::Outcome outcome) {
        std::lock_guard lock(shared->mutex);
        shared->record.outcome = std::move(outcome);
        ++shared->record.finished;
        shared->settled.notify_all();
    };
}

CallRecord CallRecorder::record() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->snapshot();
}

CallRecord CallRecorder::wait(std::chrono::seconds limit, const std::string& what) const {
    std::unique_lock lock(m_shared->mutex);
    if (!m_shared->settled.wait_for(lock, limit, [&] { return m_shared->record.finished > 0; }))
        throw std::runtime_error(what + " did not settle within " + std::to_string(limit.count()) + " s");
    return m_shared->snapshot();
}

CallRecord call_operation(const bridge::OperationGroup& group, const std::string& operation, bridge::Json args,
                          std::shared_ptr<bridge::ResourceTable> resources) {
    const auto found = group.operations.find(operation);
    if (found == group.operations.end()) throw std::runtime_error("no operation " + operation);
    const CallRecorder recorder;
    const std::string name = "plugin:" + group.name + "|" + operation;
    const bridge::Call call(name, std::move(args), std::move(resources), recorder.channels(), recorder.finish());
    found->second(call);
    return recorder.wait(std::chrono::seconds(60), name);
}

std::string error_of(const CallRecord& record) {
    return record.outcome.ok ? "<resolved: " + record.outcome.value.dump() + ">" : record.outcome.error;
}

}  // namespace mirastel::test
