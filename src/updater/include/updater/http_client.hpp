#pragma once
// One HTTP GET over libsoup 3 (the web engine's own HTTP library, with TLS from GIO) with the
// updater's rules: fresh client per request, TLS verified against SSL_CERT_FILE / SSL_CERT_DIR
// when set, redirects kept on https unless insecure transport is allowed, no compression, and a
// transfer that stalls fails instead of hanging. The proxy: the caller's, else the one the
// environment names, else the desktop's (GIO's proxy resolver).
// Thread-safe: every call builds its own client on a main context of its own, and uses it from
// the calling thread only (libsoup 3.0 allows no other use).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace mirastel::updater {

using Header = std::pair<std::string, std::string>;

struct RequestOptions {
    std::vector<Header> headers;  // sent in order
    std::string accept;           // sent as Accept unless `headers` hold one
    std::optional<std::chrono::milliseconds> timeout;
    // Normalised address, used for every host (NO_PROXY does not apply to it); else the proxy
    // variables apply, and without any the desktop's proxy settings.
    std::optional<std::string> proxy;
    bool insecure_transport = false;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    std::chrono::seconds stall_timeout{60};
};

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};

struct HttpFailure {
    enum class Kind {
        builder,   // the client could not be built; nothing was sent
        request,   // nothing usable came back: resolution, connection, TLS, time limit
        redirect,  // a redirect could not be followed (limit, protocol)
        body,      // the answer broke off after its head
        receiver,  // the body receiver refused a piece; `text` is its own
    };
    Kind kind;
    std::string text;
};

struct BodyReceiver {
    // Called once with the head of the final answer before any piece. Returning false skips the
    // body: the transfer ends there and `fetch` returns the head.
    std::function<bool(const ResponseHead&)> head;
    // Called per received piece, in order. An error stops the transfer with that text.
    std::function<Result<void>(std::span<const char>)> piece;
};

// Sends GET `url`. Returns the final answer's head after its body went to `receiver`.
std::expected<ResponseHead, HttpFailure> fetch(const std::string& url, const RequestOptions& options,
                                               const BodyReceiver& receiver);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string reason_phrase(long status);

// A Content-Length value: an optional "+" and decimal digits fitting in 64 bits; else none.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Header names are tokens; values are visible ASCII, blanks, tabs and bytes above 0x7F.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace mirastel::updater
