#pragma once
// Downloading an offered package with progress events, and verifying it before installation.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "support/error.hpp"
#include "updater/check.hpp"

namespace mirastel::updater {

struct DownloadOptions {
    std::optional<std::vector<Header>> headers;  // replace the record's headers when given
    std::optional<std::chrono::milliseconds> timeout;
};

// Reads `headers` and `timeout` of a download call; `restartAfterInstall` is accepted and ignored.
Result<DownloadOptions> read_download_options(const bridge::Json& args);

using EventSink = std::function<void(bridge::Json)>;

// Downloads the record's package into memory (sending Started on the first piece, Progress per
// piece and Finished at the end) and verifies it against the record's signature and the settings' key.
Result<std::vector<unsigned char>> download_and_verify(const UpdateRecord& record, const DownloadOptions& options,
                                                       const EventSink& events);

}  // namespace mirastel::updater
