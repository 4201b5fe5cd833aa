#pragma once
// The page files built into the program, each compressed with Brotli on its own.

#include <span>
#include <string_view>

namespace mirastel::host {

struct EmbeddedFile {
    std::string_view key;  // the file's path with a leading slash, e.g. "/index.html"
    std::span<const unsigned char> compressed;
};

// The whole file set, as generated at build time from web/.
std::span<const EmbeddedFile> embedded_files();

}  // namespace mirastel::host
