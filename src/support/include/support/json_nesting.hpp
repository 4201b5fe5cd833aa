#pragma once
// A guard for JSON text from outside (bridge arguments, release manifests). Parsed documents are
// copied, written out and destroyed by recursion, one level at a time, so a document nested
// deeply enough would overflow the stack of the thread that handles it. Real documents are
// shallow: the guard reads the text before anything else does and finds how deep it goes.

#include <cstddef>
#include <string_view>

namespace mirastel {

// True when `text` opens more than `limit` arrays and objects inside each other. Text that is not
// JSON counts as deep as it goes before its first fault.
bool json_nested_deeper_than(std::string_view text, std::size_t limit);

}  // namespace mirastel
