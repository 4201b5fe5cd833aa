#include "host/core_script.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "host_scripts.hpp"

namespace mirastel::host {
namespace {

struct Value {
    std::string_view placeholder;
    std::string text;
};

// The script with each placeholder replaced by its value, in one pass over the script: a value
// (a message's JSON, say) is never searched for placeholders itself.
std::string fill(std::string_view script, std::initializer_list<Value> values) {
    std::string out;
    out.reserve(script.size());
    std::size_t at = 0;
    for (auto mark = script.find('$'); mark != std::string_view::npos; mark = script.find('$', at)) {
        const auto rest = script.substr(mark);
        const auto* value =
            std::ranges::find_if(values, [&](const Value& v) { return rest.starts_with(v.placeholder); });
        const bool known = value != values.end();
        out.append(script.substr(at, mark - at)).append(known ? value->text : "$");
        at = mark + (known ? value->placeholder.size() : 1);
    }
    return out.append(script.substr(at));
}

std::string js_string(std::string_view text) {
    return bridge::Json(std::string(text)).dump(-1, ' ', true, bridge::Json::error_handler_t::replace);
}

}  // namespace

std::string bridge_core_script(std::string_view key) {
    return fill(scripts::core_script, {{"$KEY$", js_string(key)},
                                       {"$ENDPOINT$", js_string(kBridgeEndpoint)},
                                       {"$KEY_HEADER$", js_string(kBridgeKeyHeader)},
                                       {"$NO_ANSWER$", std::to_string(kNoAnswerStatus)}});
}

std::string channel_message_script(std::uint64_t channel, std::uint64_t index, const bridge::Json& message) {
    // ASCII-only JSON is also a valid script expression, whatever text the message holds.
    return fill(scripts::channel_message,
                {{"$CHANNEL$", std::to_string(channel)},
                 {"$INDEX$", std::to_string(index)},
                 {"$MESSAGE$", message.dump(-1, ' ', true, bridge::Json::error_handler_t::replace)}});
}

std::string channel_end_script(std::uint64_t channel, std::uint64_t count) {
    return fill(scripts::channel_end, {{"$CHANNEL$", std::to_string(channel)}, {"$COUNT$", std::to_string(count)}});
}

std::optional<std::uint64_t> channel_id(const bridge::Json& argument) {
    if (!argument.is_object()) return std::nullopt;
    const auto it = argument.find("__channel__");
    if (it == argument.end() || !it->is_number_integer() || *it < 0) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace mirastel::host
