#pragma once
// Reading members of JSON records that come from the page, the settings or a manifest.

#include <cstdint>
#include <string_view>

#include "bridge/bridge_api.hpp"

namespace mirastel::updater {

// The member `name` of a JSON object, or null when it is absent or `object` is no object.
inline const bridge::Json* find_member(const bridge::Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    for (const auto& [key, value] : object.get_ref<const bridge::Json::object_t&>())
        if (key == name) return &value;
    return nullptr;
}

// A JSON number that is a whole number of zero or more, however the writer typed it.
inline bool is_whole_number(const bridge::Json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace mirastel::updater
