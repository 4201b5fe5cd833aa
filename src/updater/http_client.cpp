#include "updater/http_client.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "file_steps.hpp"
#include "support/debug_log.hpp"
#include "support/raii.hpp"
#include "user_agent.hpp"

namespace mirastel::updater {
namespace {

using Clock = std::chrono::steady_clock;

// The most redirects followed in a row; the next one fails the request.
constexpr int kRedirectLimit = 10;

// How addresses are parsed: as libsoup parses them.
constexpr auto kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

// The most of a body taken as one piece.
constexpr std::size_t kReadSize = 256 * 1024;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return value;
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return g_ascii_tolower(static_cast<char>(c)); });
    return text;
}

std::string for_url(const char* kind, const std::string& url) {
    return std::string(kind) + " for url (" + url + ")";
}

// ---- Proxies ------------------------------------------------------------------------------

bool proxy_scheme_supported(std::string_view proxy) {
    for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"})
        if (proxy.size() >= scheme.size() && strncasecmp(proxy.data(), scheme.data(), scheme.size()) == 0) return true;
    return false;
}

// A proxy address as GIO's proxies take it: a lower-case scheme, and "socks5" for curl's
// "socks5h" (GIO's SOCKS 5 proxy always leaves name resolution to the proxy).
std::string gio_proxy(const std::string& proxy) {
    const auto colon = proxy.find("://");
    std::string scheme = lower(proxy.substr(0, colon));
    if (scheme == "socks5h") scheme = "socks5";
    return scheme + proxy.substr(colon);
}

// Whether an entry of NO_PROXY names `host`: "*" names every host; an address or an address
// range ("10.0.0.0/8") the addresses in it; a name that name and every name below it, with or
// without a leading dot.
bool no_proxy_names(const std::string& list, const std::string& host) {
    const std::string name = lower(host);
    Handle<GInetAddress, g_object_unref> address(g_inet_address_new_from_string(host.c_str()));
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (Handle<GInetAddressMask, g_object_unref> mask(g_inet_address_mask_new_from_string(entry.c_str(), nullptr));
            mask) {
            if (address && g_inet_address_mask_matches(mask.get(), address.get())) return true;
            continue;
        }
        entry = lower(entry.starts_with('.') ? entry.substr(1) : entry);
        if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry) && !entry.empty())) return true;
    }
    return false;
}

// The proxy choice for one request.
struct ProxyChoice {
    enum class Kind { desktop, direct, proxy } kind = Kind::desktop;
    std::string proxy;
};

// The proxy for `uri`: the caller's for every host; else the environment's, read as curl reads
// it (the scheme's variable, lower case first, then all_proxy and ALL_PROXY; no_proxy, then
// NO_PROXY, names hosts reached directly); else the desktop's, through GIO's default resolver.
// None when a named proxy is of a kind the client cannot use.
std::optional<ProxyChoice> choose_proxy(GUri* uri, const RequestOptions& options) {
    if (options.proxy) {
        if (!proxy_scheme_supported(*options.proxy)) return std::nullopt;
        return ProxyChoice{ProxyChoice::Kind::proxy, gio_proxy(*options.proxy)};
    }
    const bool plain = g_ascii_strcasecmp(g_uri_get_scheme(uri), "http") == 0;
    static constexpr const char* kHttpVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    static constexpr const char* kHttpsVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    std::optional<std::string> named;
    for (const char* name : plain ? kHttpVariables : kHttpsVariables)
        if ((named = env(name))) break;
    if (!named) return ProxyChoice{};
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const auto list = env(name)) {
            if (no_proxy_names(*list, g_uri_get_host(uri) ? g_uri_get_host(uri) : ""))
                return ProxyChoice{ProxyChoice::Kind::direct, {}};
            break;
        }
    }
    // A proxy without a scheme is an HTTP proxy.
    if (named->find("://") == std::string::npos) named = "http://" + *named;
    if (!proxy_scheme_supported(*named)) return std::nullopt;
    return ProxyChoice{ProxyChoice::Kind::proxy, gio_proxy(*named)};
}

void apply_proxy(SoupSession* session, const ProxyChoice& choice) {
    switch (choice.kind) {
        case ProxyChoice::Kind::desktop:
            // GIO's default resolver reads the desktop's settings (GNOME's, or libproxy's).
            soup_session_set_proxy_resolver(session, g_proxy_resolver_get_default());
            break;
        case ProxyChoice::Kind::direct:
            soup_session_set_proxy_resolver(session, nullptr);
            break;
        case ProxyChoice::Kind::proxy: {
            GObjectPtr<GProxyResolver> resolver(g_simple_proxy_resolver_new(choice.proxy.c_str(), nullptr));
            soup_session_set_proxy_resolver(session, resolver.get());
            break;
        }
    }
}

// ---- Trusted authorities ------------------------------------------------------------------

// A file of a hashed certificate directory ("5d3c8ab4.0"), as OpenSSL looks them up.
bool hashed_certificate_name(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    const auto all = [](std::string_view part, const char* digits) {
        return part.find_first_not_of(digits) == std::string_view::npos;
    };
    return all(name.substr(0, 8), "0123456789abcdef") && all(name.substr(9), "0123456789");
}

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The authorities in SSL_CERT_FILE and the hashed directory SSL_CERT_DIR, as one database.
std::expected<GObjectPtr<GTlsDatabase>, std::string> load_authorities(const std::optional<std::string>& file,
                                                                      const std::optional<std::string>& dir) {
    GError* raw = nullptr;
    if (!dir) {
        GObjectPtr<GTlsDatabase> database(g_tls_file_database_new(file->c_str(), &raw));
        GErrorPtr error(raw);
        if (!database) return std::unexpected(error ? error->message : *file);
        return database;
    }
    // GIO's file database reads one file: the bundle and the directory's certificates are put
    // together in an anonymous file of this process.
    std::string bundle = file ? read_whole(*file) + "\n" : "";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(*dir, ignored))
        if (hashed_certificate_name(entry.path().filename().string())) bundle += read_whole(entry.path()) + "\n";
    UniqueFd memory(memfd_create("mirastel-authorities", MFD_CLOEXEC));
    if (memory.get() < 0) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
    for (std::size_t written = 0; written < bundle.size();) {
        const ssize_t n = write(memory.get(), bundle.data() + written, bundle.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::string("write: ") + std::strerror(errno));
        written += static_cast<std::size_t>(n);
    }
    // GIO's TLS reads the file again for each connection: this descriptor of it lives as long as
    // the database.
    const int kept = fcntl(memory.get(), F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return std::unexpected(std::string("fcntl: ") + std::strerror(errno));
    const std::string path = "/proc/self/fd/" + std::to_string(kept);
    GObjectPtr<GTlsDatabase> database(g_tls_file_database_new(path.c_str(), &raw));
    GErrorPtr error(raw);
    if (!database) {
        close(kept);
        return std::unexpected(error ? error->message : path);
    }
    g_object_set_data_full(G_OBJECT(database.get()), "mirastel-authorities-fd", GINT_TO_POINTER(kept),
                           [](gpointer fd) { close(GPOINTER_TO_INT(fd)); });
    return database;
}

// The database of the authorities SSL_CERT_FILE and SSL_CERT_DIR name (GIO's TLS reads neither
// variable by itself); empty when neither is set, and the system's authorities apply. Kept while
// the two variables stay as they are: a bundle takes a while to read.
std::expected<GObjectPtr<GTlsDatabase>, std::string> trusted_authorities() {
    const auto file = env("SSL_CERT_FILE"), dir = env("SSL_CERT_DIR");
    static std::mutex mutex;
    static std::optional<std::string> cached_file, cached_dir;
    static GObjectPtr<GTlsDatabase> cached;
    std::lock_guard lock(mutex);
    if (!file && !dir) {
        // The system's authorities again, for proxies too.
        if (cached) g_tls_backend_set_default_database(g_tls_backend_get_default(), nullptr);
        cached = {};
        cached_file = cached_dir = std::nullopt;
        return GObjectPtr<GTlsDatabase>();
    }
    if (cached && cached_file == file && cached_dir == dir) return cached;
    auto loaded = load_authorities(file, dir);
    if (!loaded) return loaded;
    cached = *loaded;
    cached_file = file;
    cached_dir = dir;
    // An HTTPS proxy's own TLS connection is made inside GIO, which checks it against the
    // process's default database only: that is made these authorities too, so the proxy is
    // checked against the same ones as the server behind it. Nothing else in this process talks
    // TLS through GIO (the web engine's network process is a process of its own).
    g_tls_backend_set_default_database(g_tls_backend_get_default(), cached.get());
    return loaded;
}

// ---- The exchange -------------------------------------------------------------------------

// The certificate problems each of the two dangerous switches lets pass.
constexpr auto kCertificateChecks =
    GTlsCertificateFlags(G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_NOT_ACTIVATED | G_TLS_CERTIFICATE_EXPIRED |
                         G_TLS_CERTIFICATE_REVOKED | G_TLS_CERTIFICATE_INSECURE | G_TLS_CERTIFICATE_GENERIC_ERROR);
constexpr auto kHostNameCheck = G_TLS_CERTIFICATE_BAD_IDENTITY;

// The result of one asynchronous call, handed over by its callback.
struct Waiter {
    GObjectPtr<GAsyncResult> result;
    static void ready(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Waiter*>(self)->result = GObjectPtr<GAsyncResult>::retain(result);
    }
};

void destroy_source(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}
// An attached source, detached and released with its owner.
using AttachedSource = Handle<GSource, destroy_source>;
using MainContextPtr = Handle<GMainContext, g_main_context_unref>;

// One request's machinery on the calling thread: a main context of its own, made the thread's
// default so that the session and every source of it belong to this thread alone (libsoup 3.0
// lets a session be used from one thread only); a session; the cancellable that ends the
// request; and the two clocks that may fire it, the overall time limit and the stall limit.
class Exchange {
public:
    explicit Exchange(const RequestOptions& options)
        : m_context(g_main_context_new()), m_stall_limit(options.stall_timeout) {
        g_main_context_push_thread_default(m_context.get());
        m_session = GObjectPtr<SoupSession>(soup_session_new());
        // No compression is negotiated: without the decoder no Accept-Encoding is sent.
        soup_session_remove_feature_by_type(m_session.get(), SOUP_TYPE_CONTENT_DECODER);
        m_cancellable = GObjectPtr<GCancellable>(g_cancellable_new());
        m_last_activity = Clock::now();
        if (options.timeout) {
            const auto ms = std::clamp<std::int64_t>(options.timeout->count(), 1, G_MAXUINT);
            m_deadline.reset(g_timeout_source_new(static_cast<guint>(ms)));
            g_source_set_callback(m_deadline.get(), &Exchange::on_deadline, this, nullptr);
            g_source_attach(m_deadline.get(), m_context.get());
        }
        // Without a stall limit a server that stops sending keeps the transfer, and the page,
        // waiting forever. It also bounds connecting.
        const auto tick = std::clamp<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(m_stall_limit).count() / 4, 50, 1000);
        m_stall_watch.reset(g_timeout_source_new(static_cast<guint>(tick)));
        g_source_set_callback(m_stall_watch.get(), &Exchange::on_stall_tick, this, nullptr);
        g_source_attach(m_stall_watch.get(), m_context.get());
    }

    // The order matters: nothing fires once the request is cancelled, the message and stream go
    // before their session, and what the session leaves to finish (closing connections) runs
    // before the context goes.
    ~Exchange() {
        g_cancellable_cancel(m_cancellable.get());
        m_deadline.reset();
        m_stall_watch.reset();
        m_stream = {};
        m_message = {};
        soup_session_abort(m_session.get());
        m_session = {};
        m_cancellable = {};
        while (g_main_context_iteration(m_context.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(m_context.get());
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    SoupSession* session() const { return m_session.get(); }
    GCancellable* cancellable() const { return m_cancellable.get(); }
    bool timed_out() const { return m_timed_out; }
    void mark_activity() { m_last_activity = Clock::now(); }

    // Runs this request's context until the call that `waiter` waits for has finished.
    GAsyncResult* wait(Waiter& waiter) {
        while (!waiter.result) g_main_context_iteration(m_context.get(), TRUE);
        return waiter.result.get();
    }

    // Runs this request's context until `stream` has something to read, or the request is
    // cancelled.
    void wait_readable(GPollableInputStream* stream) {
        bool ready = false;
        AttachedSource source(g_pollable_input_stream_create_source(stream, m_cancellable.get()));
        g_source_set_callback(source.get(), G_SOURCE_FUNC(+[](GObject*, gpointer flag) -> gboolean {
                                  *static_cast<bool*>(flag) = true;
                                  return G_SOURCE_REMOVE;
                              }),
                              &ready, nullptr);
        g_source_attach(source.get(), m_context.get());
        while (!ready) g_main_context_iteration(m_context.get(), TRUE);
    }

    // The message and body stream in flight, owned here so that the session outlives them.
    void hold(GObjectPtr<SoupMessage> message, GObjectPtr<GInputStream> stream) {
        m_stream = std::move(stream);
        m_message = std::move(message);
    }
    SoupMessage* message() const { return m_message.get(); }
    GInputStream* stream() const { return m_stream.get(); }

private:
    static gboolean on_deadline(gpointer self) {
        auto& exchange = *static_cast<Exchange*>(self);
        exchange.m_timed_out = true;
        g_cancellable_cancel(exchange.m_cancellable.get());
        return G_SOURCE_REMOVE;
    }
    static gboolean on_stall_tick(gpointer self) {
        auto& exchange = *static_cast<Exchange*>(self);
        if (Clock::now() - exchange.m_last_activity < exchange.m_stall_limit) return G_SOURCE_CONTINUE;
        exchange.m_timed_out = true;
        g_cancellable_cancel(exchange.m_cancellable.get());
        return G_SOURCE_REMOVE;
    }

    MainContextPtr m_context;
    GObjectPtr<SoupSession> m_session;
    GObjectPtr<GCancellable> m_cancellable;
    AttachedSource m_deadline;
    AttachedSource m_stall_watch;
    GObjectPtr<SoupMessage> m_message;
    GObjectPtr<GInputStream> m_stream;
    Clock::duration m_stall_limit;
    Clock::time_point m_last_activity;
    bool m_timed_out = false;
};

// What a request tolerates of a server's certificate, and what it refused.
struct CertificateRules {
    GTlsCertificateFlags tolerated = GTlsCertificateFlags(0);
    GTlsCertificateFlags refused = GTlsCertificateFlags(0);
};

gboolean on_accept_certificate(SoupMessage*, GTlsCertificate*, GTlsCertificateFlags errors, gpointer data) {
    auto& rules = *static_cast<CertificateRules*>(data);
    const auto refused = GTlsCertificateFlags(errors & ~rules.tolerated);
    rules.refused = GTlsCertificateFlags(rules.refused | refused);
    return refused == 0;
}

// Why a certificate was refused, in words.
std::string certificate_problem(GTlsCertificateFlags flags, const GError* error) {
    static constexpr std::pair<GTlsCertificateFlags, const char*> reasons[] = {
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "it was issued for another host"},
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "it was issued by an authority that is not trusted here"},
        {G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet"},
        {G_TLS_CERTIFICATE_REVOKED, "it was revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "its algorithm is insecure"},
    };
    std::string text;
    for (const auto& [flag, words] : reasons)
        if (flags & flag) text += (text.empty() ? "" : ", ") + std::string(words);
    if (text.empty()) text = error ? error->message : "it was refused";
    return text;
}

// A TLS failure of the server's certificate, or of an HTTPS proxy's (whose handshake GIO makes
// out of this request's sight).
bool certificate_failure(const CertificateRules& rules, const GError* error) {
    return rules.refused != 0 || g_error_matches(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE);
}

bool same_origin(GUri* a, GUri* b) {
    return g_ascii_strcasecmp(g_uri_get_scheme(a), g_uri_get_scheme(b)) == 0 &&
           g_ascii_strcasecmp(g_uri_get_host(a) ? g_uri_get_host(a) : "", g_uri_get_host(b) ? g_uri_get_host(b) : "") ==
               0 &&
           g_uri_get_port(a) == g_uri_get_port(b);
}

// A GET of `uri` with the caller's headers in order, then Accept unless they hold one, and the
// User-Agent unless they hold one. A redirect to another origin drops every header the caller
// set: any of them may be a credential (Authorization, Proxy-Authorization, an API key).
GObjectPtr<SoupMessage> new_request(GUri* uri, const RequestOptions& options, bool other_origin,
                                    CertificateRules& rules) {
    GObjectPtr<SoupMessage> message(soup_message_new_from_uri(SOUP_METHOD_GET, uri));
    // Redirects are followed here, so that the limit and the schemes are ours.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    g_signal_connect(message.get(), "accept-certificate", G_CALLBACK(on_accept_certificate), &rules);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
    bool has_accept = false, has_user_agent = false;
    for (const auto& [name, value] : options.headers) {
        if (other_origin) break;
        has_accept |= g_ascii_strcasecmp(name.c_str(), "accept") == 0;
        has_user_agent |= g_ascii_strcasecmp(name.c_str(), "user-agent") == 0;
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (!has_accept && !options.accept.empty()) soup_message_headers_append(headers, "Accept", options.accept.c_str());
    if (!has_user_agent) soup_message_headers_append(headers, "User-Agent", user_agent().c_str());
    return message;
}

bool redirect_status(guint status) {
    return status >= 300 && status < 400 && status != 304;
}

}  // namespace

std::expected<ResponseHead, HttpFailure> fetch(const std::string& url, const RequestOptions& options,
                                               const BodyReceiver& receiver) {
    using Kind = HttpFailure::Kind;
    CertificateRules rules;
    const auto failure = [&](Kind kind, const GError* error = nullptr, bool timed_out = false) {
        static constexpr const char* kinds[] = {"builder error", "error sending request", "error following redirect",
                                                "request or response body error"};
        std::string text = for_url(kinds[static_cast<int>(kind)], url);
        if (timed_out) {
            text += ": operation timed out";
        } else if (kind == Kind::request && certificate_failure(rules, error)) {
            // Told apart from a lost connection: a certificate that does not hold may be an
            // interception, and the person is told so in other words than for a network outage.
            text += ": the server's certificate is not trusted: " + certificate_problem(rules.refused, error);
            log_line(text);
        }
        debug_log("updater", text + (error ? std::string(" (") + error->message + ")" : std::string()));
        return std::unexpected(HttpFailure{kind, std::move(text)});
    };

    Handle<GUri, g_uri_unref> uri(g_uri_parse(url.c_str(), kUriFlags, nullptr));
    if (!uri) return failure(Kind::builder);
    const bool https = g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), "https") == 0;
    const bool http = g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), "http") == 0;
    // Every address is https, whoever gave it (the settings, a manifest, a redirect), unless
    // insecure transport was asked for.
    if (!https && !(http && options.insecure_transport)) return failure(Kind::builder);
    const auto authorities = trusted_authorities();
    if (!authorities) {
        debug_log("updater", "trusted authorities: " + authorities.error());
        return failure(Kind::request);
    }
    if (options.accept_invalid_certs) rules.tolerated = GTlsCertificateFlags(rules.tolerated | kCertificateChecks);
    if (options.accept_invalid_hostnames) rules.tolerated = GTlsCertificateFlags(rules.tolerated | kHostNameCheck);

    Exchange exchange(options);
    if (*authorities) soup_session_set_tls_database(exchange.session(), authorities->get());

    Handle<GUri, g_uri_unref> first(g_uri_ref(uri.get()));
    for (int redirects = 0;; ++redirects) {
        const auto proxy = choose_proxy(uri.get(), options);
        if (!proxy) return failure(Kind::builder);
        apply_proxy(exchange.session(), *proxy);

        auto request = new_request(uri.get(), options, !same_origin(first.get(), uri.get()), rules);
        debug_log("updater", "asking " + std::string(GCharPtr(g_uri_to_string(uri.get())).get()));
        Waiter sent;
        soup_session_send_async(exchange.session(), request.get(), G_PRIORITY_DEFAULT, exchange.cancellable(),
                                &Waiter::ready, &sent);
        GError* raw = nullptr;
        GObjectPtr<GInputStream> sent_stream(soup_session_send_finish(exchange.session(), exchange.wait(sent), &raw));
        GErrorPtr error(raw);
        const bool answered = static_cast<bool>(sent_stream);
        exchange.hold(std::move(request), std::move(sent_stream));
        if (!answered) return failure(Kind::request, error.get(), exchange.timed_out());
        exchange.mark_activity();

        SoupMessage* message = exchange.message();
        const guint status = soup_message_get_status(message);
        const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
        if (!redirect_status(status) || !location) break;
        // The endpoints must be https, and a redirect may not quietly downgrade a request to http.
        if (redirects == kRedirectLimit) return failure(Kind::redirect);
        Handle<GUri, g_uri_unref> next(g_uri_parse_relative(uri.get(), location, kUriFlags, nullptr));
        if (!next) return failure(Kind::redirect);
        const char* scheme = g_uri_get_scheme(next.get());
        const bool next_https = g_ascii_strcasecmp(scheme, "https") == 0;
        const bool next_http = g_ascii_strcasecmp(scheme, "http") == 0;
        if (!next_https && !(next_http && options.insecure_transport)) return failure(Kind::redirect);
        uri = std::move(next);
    }

    SoupMessage* message = exchange.message();
    GInputStream* stream = exchange.stream();
    ResponseHead head;
    head.status = static_cast<long>(soup_message_get_status(message));
    if (const char* length = soup_message_headers_get_one(soup_message_get_response_headers(message), "Content-Length"))
        head.content_length = parse_content_length(length);
    debug_log("updater", url + " answered with status " + std::to_string(head.status));
    if (receiver.head && !receiver.head(head)) return head;  // the body is of no use

    // What has arrived is taken at once, up to a buffer full, and is one piece; then the stream
    // is waited on until more comes (or the request is cancelled). A stream that cannot be polled
    // is read with one asynchronous read per piece.
    std::vector<char> buffer(kReadSize);
    auto* pollable =
        G_IS_POLLABLE_INPUT_STREAM(stream) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))
            ? G_POLLABLE_INPUT_STREAM(stream)
            : nullptr;
    for (bool ended = false; !ended;) {
        std::size_t length = 0;
        bool waiting = false;
        GErrorPtr error;
        if (pollable) {
            while (length < buffer.size()) {
                GError* raw = nullptr;
                const gssize more = g_pollable_input_stream_read_nonblocking(
                    pollable, buffer.data() + length, buffer.size() - length, exchange.cancellable(), &raw);
                error.reset(raw);
                if (more < 0) {
                    waiting = g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
                    if (!waiting) return failure(Kind::body, error.get(), exchange.timed_out());
                    break;
                }
                if (more == 0) {
                    ended = true;
                    break;
                }
                length += static_cast<std::size_t>(more);
            }
        } else {
            Waiter read;
            g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, exchange.cancellable(),
                                      &Waiter::ready, &read);
            GError* raw = nullptr;
            const gssize got = g_input_stream_read_finish(stream, exchange.wait(read), &raw);
            error.reset(raw);
            if (got < 0) return failure(Kind::body, error.get(), exchange.timed_out());
            ended = got == 0;
            length = static_cast<std::size_t>(std::max<gssize>(got, 0));
        }
        if (length > 0) {
            exchange.mark_activity();
            if (receiver.piece) {
                if (auto accepted = receiver.piece(std::span<const char>(buffer.data(), length)); !accepted)
                    return std::unexpected(HttpFailure{Kind::receiver, accepted.error().message});
            }
        }
        if (waiting) exchange.wait_readable(pollable);
    }
    return head;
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
