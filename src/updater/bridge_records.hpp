#pragma once
// The updater's side of the bridge records: reading the arguments of the page's calls, and
// writing the check's result and the download's progress events as the page receives them.

#include <cstdint>

#include "bridge/bridge_api.hpp"
#include "download.hpp"
#include "support/error.hpp"
#include "updater/check.hpp"

namespace mirastel::updater {

// Reads the options record of a check call: `headers` as [name, value] pairs, `timeout` in milliseconds,
// `proxy` as an absolute address, `target` as text, `manual` as a boolean.
Result<CheckOptions> read_check_options(const bridge::Call& call);

// Reads `headers` and `timeout` of a download call; `restartAfterInstall` is accepted and ignored.
Result<DownloadOptions> read_download_options(const bridge::Call& call);

// The page's view of a record: rid, currentVersion, version, date, body, rawJson in this order,
// then `replacesWithdrawn` (true) when the running version was withdrawn.
bridge::Json check_result(std::uint64_t rid, const UpdateRecord& record);

// Sends a download's progress on `channel` as the events Started, Progress and Finished. The
// channel must outlive the download.
DownloadProgress progress_events(const bridge::Channel& channel);

}  // namespace mirastel::updater
