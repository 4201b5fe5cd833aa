#include "bridge/bridge_api.hpp"

namespace mirastel::bridge {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(m_mutex);
    const auto rid = m_next++;
    m_entries.emplace(rid, std::move(resource));
    return rid;
}

std::shared_ptr<Resource> ResourceTable::get(std::uint64_t rid) const {
    std::lock_guard lock(m_mutex);
    if (rid > UINT32_MAX) return nullptr;
    const auto it = m_entries.find(static_cast<std::uint32_t>(rid));
    return it == m_entries.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint64_t rid) {
    std::lock_guard lock(m_mutex);
    if (rid > UINT32_MAX) return false;
    return m_entries.erase(static_cast<std::uint32_t>(rid)) > 0;
}

std::string invalid_arguments(std::string_view operation, std::string_view why) {
    if (const auto bar = operation.find('|'); bar != std::string_view::npos) operation.remove_prefix(bar + 1);
    return "invalid arguments for command " + std::string(operation) + ": " + std::string(why);
}

std::string ResourceTable::invalid_text(std::uint64_t rid) {
    return "The resource id " + std::to_string(rid) + " is invalid.";
}

struct Channel::State {
    Deliver deliver;
    Finish finish;
    std::mutex mutex;
    std::uint64_t next = 0;
    bool ended = false;
};

Channel::Channel(Deliver deliver, Finish finish) : m_state(std::make_shared<State>()) {
    m_state->deliver = std::move(deliver);
    m_state->finish = std::move(finish);
}

void Channel::send(Json message) const {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    if (m_state->ended) return;
    // Delivering under the lock keeps index order equal to hand-over order for the transport.
    m_state->deliver(m_state->next++, std::move(message));
}

void Channel::end() const {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    if (m_state->ended) return;
    m_state->ended = true;
    m_state->finish(m_state->next);
}

Call::Call(std::string operation, Json args, std::shared_ptr<ResourceTable> resources, ChannelFactory channels,
           Finish finish, Caller caller)
    : m_state(std::make_shared<State>()) {
    m_state->operation = std::move(operation);
    m_state->args = std::move(args);
    m_state->resources = resources ? std::move(resources) : std::make_shared<ResourceTable>();
    m_state->channels = std::move(channels);
    m_state->finish = std::move(finish);
    m_state->caller = std::move(caller);
}

Channel Call::channel(std::string_view name) const {
    const auto& args = m_state->args;
    if (!args.is_object() || !m_state->channels) return {};
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return {};
    return m_state->channels(*it);
}

void Call::resolve(Json value) const {
    std::call_once(m_state->once, [&] {
        m_state->settled = true;
        if (m_state->finish) m_state->finish(Outcome{true, std::move(value), {}});
    });
}

void Call::reject(std::string text) const {
    std::call_once(m_state->once, [&] {
        m_state->settled = true;
        if (m_state->finish) m_state->finish(Outcome{false, nullptr, std::move(text)});
    });
}

void Call::end_unanswered() const {
    std::call_once(m_state->once, [&] {
        m_state->settled = true;
        if (m_state->finish) m_state->finish(Outcome{true, nullptr, {}, false});
    });
}

bool Call::settled() const {
    return m_state->settled;
}

}  // namespace mirastel::bridge
