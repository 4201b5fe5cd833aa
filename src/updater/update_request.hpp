#pragma once
// The request options of the updater's requests (the check and the download).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "updater/http_client.hpp"
#include "updater/settings.hpp"

namespace mirastel::updater {

// Asks with `accept` and the page's headers, time limit and proxy, under the transport rules of
// `settings` (insecure transport, certificate and host-name checks, stall limit).
RequestOptions update_request(const UpdaterSettings& settings, std::string accept, std::vector<Header> headers,
                              std::optional<std::chrono::milliseconds> timeout, std::optional<std::string> proxy);

}  // namespace mirastel::updater
