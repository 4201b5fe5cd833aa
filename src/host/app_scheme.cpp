#include "host/app_scheme.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "embedded_files.hpp"
#include "scheme_response.hpp"
#include "support/mime_sniff.hpp"

namespace mirastel::host {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Replaces every maximal ill-formed UTF-8 subsequence with U+FFFD.
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF)
            need = 1;
        else if (b == 0xE0)
            need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
            need = 2;
        else if (b == 0xED)
            need = 2, hi = 0x9F;
        else if (b == 0xF0)
            need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3)
            need = 3;
        else if (b == 0xF4)
            need = 3, hi = 0x8F;
        if (need == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= need && i + k < in.size(); ++k) {
            const unsigned char c = byte(i + k);
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
        }
        if (k == need + 1) {
            out.append(in.substr(i, need + 1));
            i += need + 1;
        } else {
            out += kReplacement;
            i += k;  // the valid prefix is consumed with the replacement
        }
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void handle_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri) return finish_with_error(request, G_IO_ERROR_FAILED, "Could not get uri.");
    auto answer = answer_asset_request(uri);
    SchemeAnswer response{.status = static_cast<unsigned>(answer.status),
                          .content_type = answer.content_type,
                          .headers = asset_headers(answer),
                          .body = std::move(answer.body)};
    finish_with_answer(request, std::move(response));
}

}  // namespace

std::string_view content_type_for_name(std::string_view name) {
    const auto dot = name.rfind('.');
    const auto suffix = dot == std::string_view::npos ? name : name.substr(dot + 1);
    struct Entry {
        std::string_view suffix, type;
    };
    static constexpr Entry kTable[] = {
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& entry : kTable)
        if (entry.suffix == suffix) return entry.type;
    return "text/html";
}

std::optional<std::string> load_embedded_file(std::string_view key) {
    const auto files = embedded_files();
    const auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.key == key; });
    if (it == files.end()) return std::nullopt;

    std::string out(it->compressed.size(), '\0');
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    size_t available_in = it->compressed.size();
    const uint8_t* next_in = it->compressed.data();
    size_t produced = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        if (produced == out.size()) out.resize(std::max<size_t>(out.size() * 2, 256));
        size_t available_out = out.size() - produced;
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + produced);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    out.resize(produced);
    return out;
}

std::vector<std::pair<std::string, std::string>> asset_headers(const AssetResponse& answer) {
    return {{"Access-Control-Allow-Origin", kAppOrigin},
            {"Content-Type", answer.content_type},
            {"Content-Security-Policy", kAppContentPolicy}};
}

AssetResponse answer_asset_request(std::string_view uri) {
    // Query and fragment play no part in which file is served.
    uri = uri.substr(0, std::min(uri.find('?'), uri.find('#')));

    const std::string_view origin = kAppOrigin;
    std::string_view raw_path;
    if (uri.substr(0, origin.size()) == origin) raw_path = uri.substr(origin.size());

    if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
    const std::string path = utf8_lossy(percent_decode(raw_path));

    std::string name;
    if (path.empty())
        name = "index.html";
    else
        name = path.front() == '/' ? path.substr(1) : path;

    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    std::optional<std::string> content;
    for (const auto& key : candidates)
        if ((content = load_embedded_file(key))) break;

    if (!content) return {500, "text/plain", "asset not found: " + name};

    std::string_view type;
    if (!ends_with(name, ".svg")) {
        const auto bytes = std::span(reinterpret_cast<const unsigned char*>(content->data()), content->size());
        if (auto sniffed = sniff_content_type(bytes); sniffed && *sniffed != "text/plain") type = *sniffed;
    }
    if (type.empty()) type = content_type_for_name(name);
    return {200, std::string(type), std::move(*content)};
}

void register_app_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kAppScheme, handle_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kAppScheme);
}

}  // namespace mirastel::host
