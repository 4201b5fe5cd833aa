#pragma once
// Downloading an offered package with progress reports, and verifying it before installation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/error.hpp"
#include "updater/check.hpp"

namespace mirastel::updater {

struct DownloadOptions {
    std::optional<std::vector<Header>> headers;  // replace the record's headers when given
    std::optional<std::chrono::milliseconds> timeout;
};

// What a download reports while it runs, on its own thread.
struct DownloadProgress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;  // before the first piece
    std::function<void(std::size_t chunk_length)> received;                    // per piece
    std::function<void()> finished;                                            // after the last one
};

// Downloads the record's package into memory: at most its signed size, checked against its
// signed SHA-256, within a deadline that follows from that size. Blocks: runs on a worker thread.
Result<std::vector<unsigned char>> download_package(const UpdateRecord& record, const DownloadOptions& options,
                                                    const DownloadProgress& progress);

// Downloads and verifies the package against the record's signature and the settings' key.
Result<std::vector<unsigned char>> download_and_verify(const UpdateRecord& record, const DownloadOptions& options,
                                                       const DownloadProgress& progress);

}  // namespace mirastel::updater
