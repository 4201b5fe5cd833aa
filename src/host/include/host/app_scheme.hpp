#pragma once
// The app-local origin: a private URL scheme that serves the page files built into the program.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirastel::host {

// The app-local origin that serves the embedded page.
inline constexpr const char* kAppScheme = "mirastel";
inline constexpr const char* kAppOrigin = "mirastel://localhost";

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Answers one request URL of the app-local scheme: the embedded file it names, or the page's
// index.html for any name that matches no file. Every answer also carries
// Access-Control-Allow-Origin with the app-local origin; nothing else is added.
AssetResponse answer_asset_request(std::string_view uri);

// The type the content-type table gives for a requested name (by the text after its last ".").
std::string_view content_type_for_name(std::string_view name);

// Decompresses the embedded file with the given key; none when there is no such file or its
// data does not decompress.
std::optional<std::string> load_embedded_file(std::string_view key);

// Registers the scheme with `context` as a secure scheme.
void register_app_scheme(WebKitWebContext* context);

}  // namespace mirastel::host
