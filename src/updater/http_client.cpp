#include "updater/http_client.hpp"

#include <gio/gio.h>
#include <strings.h>

#include <cstdlib>

#include "curl_library.hpp"
#include "support/debug_log.hpp"
#include "support/raii.hpp"
#include "user_agent.hpp"

namespace mirastel::updater {
namespace {

// libcurl's calls. `fetch` opens the library before anything below runs; a failure there ends
// the request, so this never sees one.
const CurlLibrary& libcurl() {
    return **curl_library();
}

struct CurlCleanup {
    void operator()(CURL* handle) const noexcept { libcurl().easy_cleanup(handle); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const noexcept { libcurl().slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;
using CurlListPtr = std::unique_ptr<curl_slist, CurlListFree>;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return value;
}

bool proxy_scheme_supported(std::string_view proxy) {
    for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
        if (proxy.size() >= scheme.size() && strncasecmp(proxy.data(), scheme.data(), scheme.size()) == 0) return true;
    return false;
}

// Whether the environment names a proxy for `url` (libcurl reads these itself, and the
// upper-case HTTP_PROXY is taken by `fetch`).
bool environment_names_proxy(const std::string& url) {
    const bool plain = url.starts_with("http:");
    for (const char* name : {"all_proxy", "ALL_PROXY"})
        if (env(name)) return true;
    if (plain) return env("http_proxy") || env("HTTP_PROXY");
    return env("https_proxy") || env("HTTPS_PROXY");
}

// The desktop's proxy for `url` (its network settings, as GIO's default resolver reads them),
// so that updates go the way the page's own requests go. None for a direct connection, a
// failed lookup or a kind of proxy libcurl cannot use. Blocks; worker threads only.
std::optional<std::string> desktop_proxy(const std::string& url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) return std::nullopt;
    GError* raw = nullptr;
    Handle<gchar*, g_strfreev> proxies(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    if (!proxies || !proxies.get()[0]) return std::nullopt;
    const std::string first = proxies.get()[0];
    if (!proxy_scheme_supported(first)) return std::nullopt;  // "direct://" among them
    return first;
}

// What one transfer learns while it runs. Lives on the stack of `fetch`.
struct Transfer {
    CURL* curl = nullptr;
    const BodyReceiver* receiver = nullptr;

    // The header block being read; a new status line starts a new one.
    long block_status = 0;
    bool block_has_location = false;
    std::optional<std::uint64_t> block_length;
    bool final_head_seen = false;  // a complete head that curl will not follow
    bool redirect_seen = false;

    // Stall detection: the last moment any byte of a head or body arrived.
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration stall_limit{};
    bool stalled = false;

    bool head_delivered = false;
    bool body_skipped = false;
    std::optional<std::string> receiver_error;
    ResponseHead head;

    bool deliver_head() {
        head_delivered = true;
        libcurl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        head.content_length = block_length;
        if (receiver->head && !receiver->head(head)) body_skipped = true;
        return !body_skipped;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.last_activity = std::chrono::steady_clock::now();
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer.block_status = 0;
        transfer.block_has_location = false;
        transfer.block_length.reset();
        const auto space = line.find(' ');
        if (space != std::string_view::npos)
            transfer.block_status = std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        const long status = transfer.block_status;
        const bool interim = status >= 100 && status < 200;
        const bool followed = status >= 300 && status < 400 && status != 304 && transfer.block_has_location;
        if (followed) transfer.redirect_seen = true;
        if (!interim && !followed) transfer.final_head_seen = true;
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.ends_with("\r\n"))
        value.remove_suffix(2);
    else if (value.ends_with("\n"))
        value.remove_suffix(1);
    if (name.size() == 8 && strncasecmp(name.data(), "location", 8) == 0) transfer.block_has_location = true;
    if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0)
        transfer.block_length = parse_content_length(value);
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.last_activity = std::chrono::steady_clock::now();
    if (!transfer.head_delivered && !transfer.deliver_head()) return 0;
    if (transfer.body_skipped) return 0;
    if (transfer.receiver->piece) {
        if (auto accepted = transfer.receiver->piece(std::span<const char>(data, length)); !accepted) {
            transfer.receiver_error = accepted.error().message;
            return 0;
        }
    }
    return length;
}

// Called by libcurl about once a second even while nothing arrives; ends a transfer that has
// received nothing for the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (std::chrono::steady_clock::now() - transfer.last_activity < transfer.stall_limit) return 0;
    transfer.stalled = true;
    return 1;
}

std::string for_url(const char* kind, const std::string& url) {
    return std::string(kind) + " for url (" + url + ")";
}

// The caller's headers in order, then Accept unless they hold one. None when the list cannot
// be built.
std::optional<CurlListPtr> request_headers(const RequestOptions& options) {
    CurlListPtr headers;
    const auto append = [&headers](const std::string& line) {
        curl_slist* extended = libcurl().slist_append(headers.get(), line.c_str());
        if (!extended) return false;
        headers.release();
        headers.reset(extended);
        return true;
    };
    bool has_accept = false;
    for (const auto& [name, value] : options.headers) {
        if (strcasecmp(name.c_str(), "accept") == 0) has_accept = true;
        // curl drops a header given as "Name:"; "Name;" is how it sends an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
    }
    if (!has_accept && !options.accept.empty() && !append("Accept: " + options.accept)) return std::nullopt;
    return headers;
}

// One HTTP/1.1 GET of `url` with `headers`, following redirects, with TLS verified unless the
// options say otherwise.
void set_request(CURL* c, const std::string& url, curl_slist* headers, const RequestOptions& options) {
    libcurl().easy_setopt(c, CURLOPT_URL, url.c_str());
    libcurl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    libcurl().easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    libcurl().easy_setopt(c, CURLOPT_USERAGENT, user_agent().c_str());  // curl keeps its own copy
    libcurl().easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    libcurl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    libcurl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    libcurl().easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    libcurl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The endpoints must be https, and a redirect may not quietly downgrade a request to http.
    libcurl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.insecure_transport ? "http,https" : "https");
    libcurl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
    libcurl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
    libcurl().easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
    libcurl().easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, options.accept_invalid_hostnames ? 0L : 2L);
    // libcurl does not read these two variables by itself.
    if (const auto file = env("SSL_CERT_FILE")) {
        libcurl().easy_setopt(c, CURLOPT_CAINFO, file->c_str());
        libcurl().easy_setopt(c, CURLOPT_PROXY_CAINFO, file->c_str());
    }
    if (const auto dir = env("SSL_CERT_DIR")) {
        libcurl().easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
        libcurl().easy_setopt(c, CURLOPT_PROXY_CAPATH, dir->c_str());
    }
}

// The overall time limit, if any, and the stall limit that `on_progress` enforces.
void set_time_limits(CURL* c, const RequestOptions& options, Transfer& transfer) {
    if (options.timeout) libcurl().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
    // Without a stall limit a server that stops sending keeps the transfer, and the page,
    // waiting forever.
    transfer.stall_limit = options.stall_timeout;
    libcurl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.stall_timeout.count()));
    libcurl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    libcurl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    libcurl().easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
}

// The proxy for `url`: the caller's, else the one the environment names, else the desktop's.
// False when the caller's proxy is of a kind libcurl cannot use.
bool set_proxy(CURL* c, const std::string& url, const RequestOptions& options) {
    std::optional<std::string> proxy = options.proxy;
    if (proxy) {
        if (!proxy_scheme_supported(*proxy)) return false;
        // A proxy the caller names is used for every address, whatever NO_PROXY says.
        libcurl().easy_setopt(c, CURLOPT_NOPROXY, "");
    } else if (environment_names_proxy(url)) {
        // libcurl honours only the lower-case http_proxy; the upper-case one is taken here.
        if (url.starts_with("http:") && !env("http_proxy")) proxy = env("HTTP_PROXY");
    } else {
        proxy = desktop_proxy(url);
    }
    if (proxy) libcurl().easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
    // The proxy's answer to CONNECT is not the head of the answer: a TLS failure after it is a
    // failed request, not a body broken off.
    libcurl().easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return true;
}

void set_receivers(CURL* c, Transfer& transfer) {
    libcurl().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    libcurl().easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    libcurl().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    libcurl().easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
}

// What a transfer that ended with `code` failed at, in the words the page reads.
HttpFailure transfer_failure(CURLcode code, const Transfer& transfer, const std::string& url) {
    using Kind = HttpFailure::Kind;
    Kind kind = Kind::request;
    if (code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.redirect_seen))
        kind = Kind::redirect;
    else if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)
        kind = Kind::builder;
    else if (transfer.final_head_seen)
        kind = Kind::body;
    static constexpr const char* kinds[] = {"builder error", "error sending request", "error following redirect",
                                            "request or response body error"};
    std::string text = for_url(kinds[static_cast<int>(kind)], url);
    if (code == CURLE_OPERATION_TIMEDOUT || transfer.stalled) text += ": operation timed out";
    debug_log("updater", text + " (" + libcurl().easy_strerror(code) + ")");
    return HttpFailure{kind, std::move(text)};
}

}  // namespace

std::expected<ResponseHead, HttpFailure> fetch(const std::string& url, const RequestOptions& options,
                                               const BodyReceiver& receiver) {
    const auto builder_error = [&](const std::string& reason = {}) {
        return std::unexpected(HttpFailure{HttpFailure::Kind::builder,
                                           for_url("builder error", url) + (reason.empty() ? "" : ": " + reason)});
    };
    if (const auto library = curl_library(); !library) {
        debug_log("updater", library.error().message);
        return builder_error(library.error().message);
    }
    CurlPtr curl(libcurl().easy_init());
    if (!curl) return builder_error();
    const auto headers = request_headers(options);
    if (!headers) return builder_error();

    Transfer transfer;
    transfer.curl = curl.get();
    transfer.receiver = &receiver;
    set_request(curl.get(), url, headers->get(), options);
    set_time_limits(curl.get(), options, transfer);
    if (!set_proxy(curl.get(), url, options)) return builder_error();
    set_receivers(curl.get(), transfer);

    debug_log("updater", "asking " + url);
    transfer.last_activity = std::chrono::steady_clock::now();
    const CURLcode code = libcurl().easy_perform(curl.get());
    if (transfer.receiver_error)
        return std::unexpected(HttpFailure{HttpFailure::Kind::receiver, *transfer.receiver_error});
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_skipped))
        return std::unexpected(transfer_failure(code, transfer, url));
    if (!transfer.head_delivered) transfer.deliver_head();
    debug_log("updater", url + " answered with status " + std::to_string(transfer.head.status));
    return transfer.head;
}

std::string reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace mirastel::updater
