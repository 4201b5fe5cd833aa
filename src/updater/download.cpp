#include "download.hpp"

#include "update_request.hpp"
#include "updater/minisign.hpp"

namespace mirastel::updater {

Result<std::vector<unsigned char>> download_package(const UpdateRecord& record, const DownloadOptions& options,
                                                    const DownloadProgress& progress) {
    const auto request =
        update_request(record.settings, "application/octet-stream", options.headers.value_or(record.headers),
                       options.timeout ? options.timeout : record.timeout, record.proxy);

    std::vector<unsigned char> package;
    std::optional<std::uint64_t> content_length;
    bool started = false;
    const std::size_t ceiling = record.settings.max_package_bytes;
    const BodyReceiver receiver{
        .head =
            [&](const ResponseHead& head) {
                content_length = head.content_length;
                return head.status >= 200 && head.status < 300;
            },
        .piece = [&](std::span<const char> piece) -> Result<void> {
            if (!started) {
                started = true;
                progress.started(content_length);
                if (content_length && *content_length <= ceiling)
                    package.reserve(static_cast<std::size_t>(*content_length));
            }
            progress.received(piece.size());
            // The whole package is held in memory; a bound keeps a runaway answer from
            // exhausting it.
            if (piece.size() > ceiling - package.size())
                return fail("The update package is larger than the updater accepts (" + std::to_string(ceiling) +
                            " bytes).");
            const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
            package.insert(package.end(), bytes, bytes + piece.size());
            return {};
        },
    };
    const auto head = fetch(record.download_url, request, receiver);
    if (!head) return fail(head.error().text);
    if (head->status < 200 || head->status >= 300)
        return fail("`Download request failed with status: " + std::to_string(head->status) + " " +
                    reason_phrase(head->status) + "`");
    progress.finished();
    return package;
}

Result<std::vector<unsigned char>> download_and_verify(const UpdateRecord& record, const DownloadOptions& options,
                                                       const DownloadProgress& progress) {
    auto package = download_package(record, options, progress);
    if (!package) return package;
    const SignatureCheck check{
        .pubkey = record.settings.pubkey,
        .signature = record.signature,
        .offered_version = record.version,
        .require_signed_version = record.settings.require_signed_version,
    };
    if (auto verified = verify_package(*package, check); !verified) return std::unexpected(verified.error());
    return package;
}

}  // namespace mirastel::updater
