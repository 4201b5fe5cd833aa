#pragma once
// The JSON value every layer passes around: bridge arguments and results, the updater's settings
// and manifests, the product configuration.

#include <nlohmann/json.hpp>

namespace mirastel {

// Ordered, so that records reach the page with their members in the order they were written.
using Json = nlohmann::ordered_json;

}  // namespace mirastel
