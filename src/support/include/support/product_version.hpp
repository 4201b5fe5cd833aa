#pragma once
// The program's version. It is defined by a small generated source that each executable links
// itself, so that programs of two versions can be built from the same libraries (a release
// build sets it from MIRASTEL_VERSION; see the top-level CMakeLists.txt).

#include <string_view>

namespace mirastel {

std::string_view product_version();

}  // namespace mirastel
