#pragma once
// Content types recognised from a resource's leading bytes, after the file-signature tables of
// the WHATWG MIME Sniffing standard (images, audio and video, fonts, archives, documents, and
// HTML or XML text recognised by its leading markup).

#include <optional>
#include <span>
#include <string_view>

namespace mirastel {

// The type whose signature matches the start of `data`, or none. Byte-order marks give
// "text/plain".
std::optional<std::string_view> sniff_content_type(std::span<const unsigned char> data);

}  // namespace mirastel
