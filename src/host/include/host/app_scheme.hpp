#pragma once
// The app-local origin: a private URL scheme that serves the page files built into the program.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirastel::host {

// The app-local origin that serves the embedded page.
inline constexpr const char* kAppScheme = "mirastel";
inline constexpr const char* kAppOrigin = "mirastel://localhost";

// The content policy of every answer of the app-local origin, sent as a response header. Scripts
// and styles come only from the origin itself: no inline script or style element, no eval, no
// remote script, no style attribute (the page sets styles only through classes and the style
// object). Pictures come from wherever the bookmarks name (http, https, data).
// Connections: the origin, the bridge's scheme and any http or https address, because the
// service address is chosen by the person in the sign-in form while the page runs, and a
// document's policy can be tightened but never widened after it has loaded; the page connects
// only to the address it was given. Injected user scripts are not bound by the script rules,
// but their requests are by connect-src, hence the bridge's scheme.
inline constexpr const char* kAppContentPolicy =
    "default-src 'none'; script-src 'self'; "
    "style-src 'self'; img-src 'self' https: http: data:; "
    "connect-src 'self' mirastel-ipc://localhost https: http:; font-src 'self'; object-src 'none'; "
    "frame-src 'none'; child-src 'none'; worker-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Answers one request URL of the app-local scheme: the embedded file it names, or the page's
// index.html for any name that matches no file.
AssetResponse answer_asset_request(std::string_view uri);

// The headers of an answer of the app-local scheme, in the order they are sent:
// Access-Control-Allow-Origin with the app-local origin, the content type and the content policy.
std::vector<std::pair<std::string, std::string>> asset_headers(const AssetResponse& answer);

// The type the content-type table gives for a requested name (by the text after its last ".").
std::string_view content_type_for_name(std::string_view name);

// Decompresses the embedded file with the given key; none when there is no such file or its
// data does not decompress.
std::optional<std::string> load_embedded_file(std::string_view key);

// Registers the scheme with `context` as a secure scheme.
void register_app_scheme(WebKitWebContext* context);

}  // namespace mirastel::host
