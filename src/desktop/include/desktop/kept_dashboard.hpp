#pragma once
// The `dashboard` bridge namespace: the page hands the host the dashboard it shows, and reads it
// back at an offline start (search/kept_dashboard.hpp has the files). Also the search text the
// program was started with (mirastel --search TEXT), which the page takes once.
//
// Operations, each with `service` (the service address) and `account` (the page's SHA-256
// digest of the token) unless said otherwise:
//   keep           + `fetchedAt` (ms since the epoch) and `document` (the dashboard as JSON text)
//   read           resolves with { fetchedAt, document (JSON text) } or null
//   remove         this service's and account's copy
//   remove_others  every copy of this service but this account's
//   remove_all     every copy (no arguments)
//   take_start_search   the start's search text, once; null afterwards and without one
// The file work runs on one worker thread of the group, in the order the calls came, so that a
// removal that follows a keep always wins.

#include <filesystem>
#include <optional>
#include <string>

#include "bridge/bridge_api.hpp"

namespace mirastel::desktop {

// `data_dir`: where the files live; without one, every file operation is refused.
// Main thread only.
bridge::OperationGroup kept_dashboard_group(std::optional<std::filesystem::path> data_dir,
                                            std::optional<std::string> start_search);

}  // namespace mirastel::desktop
