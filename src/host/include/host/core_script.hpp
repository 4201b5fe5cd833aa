#pragma once
// The page side of the bridge: the script that sets up `__HOST__` with the call transport,
// callback channels and the per-run key. Injected before every other script of a page.

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/bridge_api.hpp"

namespace mirastel::host {

// The private scheme that carries calls: POST mirastel-ipc://localhost/<operation identifier>.
inline constexpr const char* kBridgeScheme = "mirastel-ipc";
inline constexpr const char* kBridgeEndpoint = "mirastel-ipc://localhost/";
// The request header that carries the per-run key.
inline constexpr const char* kBridgeKeyHeader = "Mirastel-Bridge-Key";
// The status of a finished request whose call gets no answer: the page's promise stays pending.
inline constexpr unsigned kNoAnswerStatus = 202;

std::string bridge_core_script(std::string_view key);

// The script that hands message `index` of channel `channel` to the page.
std::string channel_message_script(std::uint64_t channel, std::uint64_t index, const bridge::Json& message);
// The script that hands the channel's end mark (the number of messages sent) to the page.
std::string channel_end_script(std::uint64_t channel, std::uint64_t count);

// The channel id a callback argument stands for, as the bridge core writes it into a call's
// arguments; nothing when `argument` is not a channel.
std::optional<std::uint64_t> channel_id(const bridge::Json& argument);

}  // namespace mirastel::host
