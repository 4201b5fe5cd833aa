#include "host/event_hub.hpp"

#include <algorithm>

namespace mirastel::host {

bool EventHub::valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

std::uint64_t EventHub::listen(const bridge::Caller& caller, std::string event, bridge::Channel handler) {
    std::lock_guard lock(m_mutex);
    const auto id = m_next_id++;
    m_listeners.push_back(Listener{id, std::move(event), caller, std::move(handler)});
    return id;
}

bool EventHub::unlisten(const bridge::Caller& caller, std::string_view event, std::uint64_t id) {
    bridge::Channel ended;
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::ranges::find_if(m_listeners, [&](const Listener& listener) {
            return listener.id == id && listener.event == event && listener.owner.page == caller.page &&
                   listener.owner.window == caller.window;
        });
        if (it == m_listeners.end()) return false;
        ended = std::move(it->channel);
        m_listeners.erase(it);
    }
    ended.end();
    return true;
}

void EventHub::emit(std::string_view event, const bridge::Json& payload, std::optional<std::string_view> window) const {
    std::vector<std::pair<std::uint64_t, bridge::Channel>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& listener : m_listeners) {
            if (listener.event != event) continue;
            if (window && listener.owner.window != *window) continue;
            targets.emplace_back(listener.id, listener.channel);
        }
    }
    // Sent outside the lock: a channel may deliver at once, and delivery must not wait on
    // (or re-enter) the table.
    for (const auto& [id, channel] : targets)
        channel.send(bridge::Json{{"event", event}, {"id", id}, {"payload", payload}});
}

void EventHub::forget_page(std::uint64_t page) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [&](const Listener& listener) { return listener.owner.page == page; });
}

std::size_t EventHub::listener_count(std::optional<std::string_view> event) const {
    std::lock_guard lock(m_mutex);
    if (!event) return m_listeners.size();
    return static_cast<std::size_t>(std::count_if(m_listeners.begin(), m_listeners.end(),
                                                  [&](const Listener& listener) { return listener.event == *event; }));
}

}  // namespace mirastel::host
