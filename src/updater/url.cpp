#include "updater/url.hpp"

#include <glib.h>

#include "support/raii.hpp"

namespace mirastel::updater {
namespace {

using GUriPtr = Handle<GUri, g_uri_unref>;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool needs_host(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::string parser_message(std::string_view text, const GError* error) {
    if (!g_uri_peek_scheme(std::string(text).c_str())) return "relative URL without a base";
    switch (error->code) {
        case G_URI_ERROR_BAD_PORT:
            return "invalid port number";
        case G_URI_ERROR_BAD_HOST:
            return "invalid domain character";
        case G_URI_ERROR_BAD_USER:
        case G_URI_ERROR_BAD_PASSWORD:
        case G_URI_ERROR_BAD_AUTH_PARAMS:
            return "invalid user information";
        default:
            return "invalid URL";
    }
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    const std::string input(text);
    GError* raw_error = nullptr;
    // Components are kept as they were encoded (so that an encoded version such as 1.0.0%2Bb is
    // sent as it stands); the default port and an empty path are normalised by scheme.
    const auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);
    GUriPtr uri(g_uri_parse(input.c_str(), flags, &raw_error));
    GErrorPtr error(raw_error);
    if (!uri) return fail(parser_message(text, error.get()));

    GCharPtr scheme(g_ascii_strdown(g_uri_get_scheme(uri.get()), -1));
    const char* host = g_uri_get_host(uri.get());
    if (needs_host(scheme.get()) && (!host || !*host)) return fail("empty host");

    std::string path = g_uri_get_path(uri.get());
    replace_all(path, "{", "%7B");
    replace_all(path, "}", "%7D");
    GCharPtr host_lower(host ? g_ascii_strdown(host, -1) : nullptr);
    GCharPtr joined(g_uri_join(flags, scheme.get(), g_uri_get_userinfo(uri.get()), host_lower.get(),
                               g_uri_get_port(uri.get()), path.c_str(), g_uri_get_query(uri.get()),
                               g_uri_get_fragment(uri.get())));
    return Url{scheme.get(), joined.get()};
}

std::string percent_encode_version(std::string_view version) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : version) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '+') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string fill_template(std::string_view normalised, const TemplateValues& values) {
    std::string text(normalised);
    const std::string version = percent_encode_version(values.current_version);
    const std::pair<const char*, const std::string*> variables[] = {
        {"current_version", &version},
        {"target", &values.target},
        {"arch", &values.arch},
        {"bundle_type", &values.bundle_type},
    };
    for (const auto& [name, value] : variables) replace_all(text, std::string("%7B%7B") + name + "%7D%7D", *value);
    for (const auto& [name, value] : variables) replace_all(text, std::string("{{") + name + "}}", *value);
    return text;
}

}  // namespace mirastel::updater
