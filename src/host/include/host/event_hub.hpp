#pragma once
// Listeners that pages registered for named events, and the delivery of events to them. Events
// come from pages (the `event` group's emit) and from the host (dropped files, theme changes).
// Thread-safe; delivery goes through each listener's channel.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_api.hpp"

namespace mirastel::host {

class EventHub {
public:
    // Event names hold letters, digits and "-", "/", ":", "_" only.
    static bool valid_event_name(std::string_view name);

    // Registers `handler` for `event` on behalf of the calling page; returns the listener id.
    std::uint64_t listen(const bridge::Caller& caller, std::string event, bridge::Channel handler);
    // Removes the caller's listener and ends its channel. False when the caller has no such listener.
    bool unlisten(const bridge::Caller& caller, std::string_view event, std::uint64_t id);

    // Sends {event, id, payload} to every listener of `event`, or only to the listeners in the
    // window labelled `window` when one is given. Listeners get the event in registration order.
    void emit(std::string_view event, const bridge::Json& payload,
              std::optional<std::string_view> window = std::nullopt) const;

    // Drops the listeners of a page load that has ended; their channels lead nowhere now.
    void forget_page(std::uint64_t page);

    // The listeners of `event`, or of every event.
    std::size_t listener_count(std::optional<std::string_view> event = std::nullopt) const;

private:
    struct Listener {
        std::uint64_t id;
        std::string event;
        bridge::Caller owner;
        bridge::Channel channel;
    };

    mutable std::mutex m_mutex;
    std::uint64_t m_next_id = 1;
    std::vector<Listener> m_listeners;
};

}  // namespace mirastel::host
