/*
 * Fetches an offered update package into memory and hands it back only once its length, SHA-256
 * digest and signature agree with the update record. Bytes are hashed piece by piece as they
 * arrive, so the digest is ready when the transfer ends. The signature check then runs over the
 * complete package, and a failure at any step returns an error in place of the bytes.
 */
#include "download.hpp"

#include <sodium.h>

#include <algorithm>

#include "support/debug_log.hpp"
#include "update_request.hpp"
#include "updater/minisign.hpp"

namespace mirastel::updater {

namespace {

// Writes the high half of each byte first and keeps leading zeros: 0x0A becomes "0a", so a 32-byte
// digest gives 64 lower-case characters.
std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string longer_than_signed(std::uint64_t size) {
    return "The download is longer than its signed size of " + std::to_string(size) +
           " bytes, so it could not be verified.";
}

}  // namespace

Result<std::vector<unsigned char>> download_package(const UpdateRecord& record, const DownloadOptions& options,
                                                    const DownloadProgress& progress) {
    // The package is held in memory, never more than its signed size: a longer answer is cut
    // there and refused. The signed size also bounds the time the transfer may take, so a server
    // that trickles a byte now and then fails at the deadline instead of holding the download.
    const std::uint64_t size = record.size;
    // Tested before the buffer is reserved, so this limit also bounds that allocation.
    if (size > record.settings.max_package_bytes)
        return fail("The update package is larger than the updater accepts (" +
                    std::to_string(record.settings.max_package_bytes) + " bytes).");
    auto deadline = download_deadline(record.settings, size);
    // The caller's timeout goes before the record's, and either can only shorten the deadline:
    // with 60 s allowed, 30 s gives 30 s, while 120 s leaves 60 s.
    if (const auto asked = options.timeout ? options.timeout : record.timeout) deadline = std::min(deadline, *asked);
    const auto request = update_request(record.settings, "application/octet-stream",
                                        options.headers.value_or(record.headers), deadline, record.proxy);

    // A repeated call returns 1, which is no failure; only a negative result is.
    if (sodium_init() < 0) return fail("The download could not be verified: the digest could not be initialised.");
    std::vector<unsigned char> package;
    package.reserve(static_cast<std::size_t>(size));
    crypto_hash_sha256_state digest;
    crypto_hash_sha256_init(&digest);
    std::optional<std::uint64_t> content_length;
    // Set by the first piece, so an answer without a body never reports a start.
    bool started = false;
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
            }
            progress.received(piece.size());
            const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
            // Cannot wrap, as the package never grows past `size`. With 1000 bytes signed and 990
            // held, a piece of 16 has room for 10: those are stored and hashed, then the piece is
            // refused.
            const std::size_t room = static_cast<std::size_t>(size) - package.size();
            const std::size_t taken = std::min(room, piece.size());
            package.insert(package.end(), bytes, bytes + taken);
            crypto_hash_sha256_update(&digest, bytes, taken);
            if (taken < piece.size()) return fail(longer_than_signed(size));
            return {};
        },
    };
    const auto head = fetch(record.download_url, request, receiver);
    if (!head) return fail(head.error().text);
    if (head->status < 200 || head->status >= 300)
        return fail("`Download request failed with status: " + std::to_string(head->status) + " " +
                    reason_phrase(head->status) + "`");
    // Marks the end of the transfer, not its acceptance: the length, digest and signature are
    // still to be checked.
    progress.finished();
    if (package.size() < size)
        return fail("The download is shorter than its signed size of " + std::to_string(size) +
                    " bytes, so it could not be verified.");
    std::array<unsigned char, crypto_hash_sha256_BYTES> sum{};
    crypto_hash_sha256_final(&digest, sum.data());
    // Compared as text, so the record's digest must be in lower case to match.
    if (hex(sum) != record.sha256) {
        debug_log("updater", "download: SHA-256 " + hex(sum) + ", signed " + record.sha256);
        return fail("The download's SHA-256 digest differs from the signed one, so it could not be verified.");
    }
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
