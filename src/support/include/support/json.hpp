#pragma once
// The JSON value every layer passes around: bridge arguments and results, the updater's settings
// and manifests, the product configuration.

#include <nlohmann/json.hpp>

#include <string_view>

namespace mirastel {

// Ordered, so that records reach the page with their members in the order they were written.
using Json = nlohmann::ordered_json;

// The value in `text`, or a discarded value when `text` is not JSON; never throws. Every document
// the program reads goes through here, so that the parser is built once and not once for each kind
// of string a caller holds.
Json parse_json(std::string_view text);

// Whether `text` is one JSON object and nothing else, checked without building it: for a large
// document only to be passed on as text.
bool is_json_object_text(std::string_view text);

}  // namespace mirastel
