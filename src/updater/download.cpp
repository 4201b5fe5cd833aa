/*
 * Fetches an offered package into memory and hands it out only after its signature has been
 * verified. The request is built from the update record, with the call's own headers and timeout
 * taking precedence. The body arrives piece by piece through callbacks that report progress and
 * enforce the size ceiling. Finished marks the end of the transfer, not of the verification, so an
 * error can still follow it.
 */
#include "download.hpp"

#include "updater/minisign.hpp"

namespace mirastel::updater {

using bridge::Json;

Result<DownloadOptions> read_download_options(const Json& args) {
    DownloadOptions options;
    if (!args.is_object()) return options;
    if (const Json* it = find_member(args, "headers"); it && !it->is_null()) {
        auto headers = read_headers(*it);
        if (!headers) return std::unexpected(headers.error());
        options.headers = std::move(*headers);
    }
    if (const Json* it = find_member(args, "timeout"); it && !it->is_null()) {
        if (!is_whole_number(*it)) return fail("invalid type for `timeout`, expected a whole number of milliseconds");
        options.timeout = std::chrono::milliseconds(it->get<std::uint64_t>());
    }
    return options;
}

namespace {

// The progress events as the page receives them.
Json started_event(std::optional<std::uint64_t> content_length) {
    Json data = Json::object();
    // The page gets null when the response stated no length, and so cannot work out a percentage.
    data["contentLength"] = content_length ? Json(*content_length) : Json(nullptr);
    Json event = Json::object();
    event["event"] = "Started";
    event["data"] = std::move(data);
    return event;
}

Json progress_event(std::size_t chunk_length) {
    Json data = Json::object();
    data["chunkLength"] = chunk_length;
    Json event = Json::object();
    event["event"] = "Progress";
    event["data"] = std::move(data);
    return event;
}

Json finished_event() {
    Json event = Json::object();
    event["event"] = "Finished";
    return event;
}

// Downloads the record's package into memory, sending Started on the first piece, Progress per
// piece and Finished at the end. Blocks: runs on a worker thread.
Result<std::vector<unsigned char>> download_package(const UpdateRecord& record, const DownloadOptions& options,
                                                    const EventSink& events) {
    RequestOptions request;
    // A given but empty list counts as given: `headers: []` in the download call sends none of the
    // record's headers.
    request.headers = options.headers.value_or(record.headers);
    request.accept = "application/octet-stream";
    request.timeout = options.timeout ? options.timeout : record.timeout;
    request.proxy = record.proxy;
    request.insecure_transport = record.settings.insecure_transport;
    request.accept_invalid_certs = record.settings.accept_invalid_certs;
    request.accept_invalid_hostnames = record.settings.accept_invalid_hostnames;
    request.stall_timeout = record.settings.stall_timeout;

    std::vector<unsigned char> package;
    // Carries the length from the response head to the first piece, where Started reports it.
    std::optional<std::uint64_t> content_length;
    bool started = false;
    // `package` never grows past this, so `ceiling - package.size()` below cannot wrap around.
    // With a ceiling of 100 and 90 bytes held, a piece of 10 still fits and one of 11 fails.
    const std::size_t ceiling = record.settings.max_package_bytes;
    const BodyReceiver receiver{
        .head =
            [&](const ResponseHead& head) {
                content_length = head.content_length;
                // The same range is tested again after the fetch, where a refused status becomes
                // the error text.
                return head.status >= 200 && head.status < 300;
            },
        .piece = [&](std::span<const char> piece) -> Result<void> {
            if (!started) {
                started = true;
                // Started depends on a first piece, so an empty body gives Finished alone.
                events(started_event(content_length));
                // The stated length is only the server's claim, so memory is set aside for it only
                // within the ceiling. A larger claim is not refused here; the pieces are counted
                // as they arrive.
                if (content_length && *content_length <= ceiling)
                    package.reserve(static_cast<std::size_t>(*content_length));
            }
            // Sent before the size test, so the piece that breaks the ceiling is still reported.
            events(progress_event(piece.size()));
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
    // Reached only by a complete, successful transfer; the error returns above send no Finished.
    events(finished_event());
    return package;
}

}  // namespace

Result<std::vector<unsigned char>> download_and_verify(const UpdateRecord& record, const DownloadOptions& options,
                                                       const EventSink& events) {
    auto package = download_package(record, options, events);
    if (!package) return package;
    const SignatureCheck check{
        .pubkey = record.settings.pubkey,
        .signature = record.signature,
        .offered_version = record.version,
        .require_signed_version = record.settings.require_signed_version,
    };
    // The check reads the same buffer that is returned, so the bytes handed on are the ones that
    // were verified. On failure the caller gets the error and no bytes.
    if (auto verified = verify_package(*package, check); !verified) return std::unexpected(verified.error());
    return package;
}

}  // namespace mirastel::updater
