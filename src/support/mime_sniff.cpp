#include "support/mime_sniff.hpp"

#include <cstdint>
#include <string>

namespace mirastel {
namespace {

using Bytes = std::span<const unsigned char>;

struct Signature {
    std::string_view pattern;
    std::string_view mask;  // same length as pattern
    bool skip_whitespace;   // leading tab, LF, FF, CR and space are ignored
    std::string_view type;
};

bool is_whitespace(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool matches(Bytes data, const Signature& sig) {
    size_t start = 0;
    if (sig.skip_whitespace)
        while (start < data.size() && is_whitespace(data[start])) ++start;
    if (data.size() - start < sig.pattern.size()) return false;
    for (size_t i = 0; i < sig.pattern.size(); ++i) {
        const auto masked = static_cast<unsigned char>(data[start + i] & static_cast<unsigned char>(sig.mask[i]));
        if (masked != static_cast<unsigned char>(sig.pattern[i])) return false;
    }
    return true;
}

// HTML patterns: the tag name compared without case, followed by a tag-terminating byte
// (space or ">").
bool matches_html(Bytes data) {
    static constexpr std::string_view kTags[] = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    size_t start = 0;
    while (start < data.size() && is_whitespace(data[start])) ++start;
    for (auto tag : kTags) {
        if (data.size() - start < tag.size() + 1) continue;
        bool equal = true;
        for (size_t i = 0; i < tag.size() && equal; ++i) {
            unsigned char c = data[start + i];
            if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;  // ASCII upper case
            equal = c == static_cast<unsigned char>(tag[i]);
        }
        const unsigned char end = data[start + tag.size()];
        if (equal && (end == 0x20 || end == 0x3E)) return true;
    }
    return false;
}

using namespace std::string_view_literals;

const Signature kSignatures[] = {
    // Text documents (leading markup) and other documents.
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/postscript"},
    {"\xFE\xFF"sv, "\xFF\xFF"sv, false, "text/plain"},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, false, "text/plain"},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, false, "text/plain"},
    // Images.
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
};

std::uint32_t be32(Bytes d, size_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
           std::uint32_t{d[at + 3]};
}

// An ISO base media file whose major or a compatible brand starts with "mp4".
bool matches_mp4(Bytes d) {
    if (d.size() < 12) return false;
    const std::uint32_t box_size = be32(d, 0);
    if (box_size > d.size() || box_size % 4 != 0 || box_size < 12) return false;
    if (!(d[4] == 'f' && d[5] == 't' && d[6] == 'y' && d[7] == 'p')) return false;
    if (d[8] == 'm' && d[9] == 'p' && d[10] == '4') return true;
    for (size_t at = 16; at + 3 <= box_size; at += 4)
        if (d[at] == 'm' && d[at + 1] == 'p' && d[at + 2] == '4') return true;
    return false;
}

// A Matroska header whose DocType is "webm".
bool matches_webm(Bytes d) {
    if (d.size() < 4 || be32(d, 0) != 0x1A45DFA3) return false;
    for (size_t at = 4; at + 6 <= d.size() && at < 38; ++at)
        if (d[at] == 0x42 && d[at + 1] == 0x82 && d[at + 2] >= 0x80 &&
            std::string_view(reinterpret_cast<const char*>(&d[at + 3]), std::min<size_t>(4, d.size() - at - 3)) ==
                "webm")
            return true;
    return false;
}

}  // namespace

std::optional<std::string_view> sniff_content_type(Bytes data) {
    if (matches_html(data)) return "text/html";
    for (const auto& sig : kSignatures)
        if (matches(data, sig)) return sig.type;
    if (matches_mp4(data)) return "video/mp4";
    if (matches_webm(data)) return "video/webm";
    return std::nullopt;
}

}  // namespace mirastel
