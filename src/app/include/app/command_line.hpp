#pragma once
// The two informational options, answered before anything else starts: no display, no data
// directory and no web engine are needed for them. Every other argument is left alone and
// is handed on unchanged when the program restarts itself after an update.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace mirastel::app {

// "--version" prints "Mirastel <version>", "--help" what the program is, the environment
// variables it reads and where its data lives; the first of the two wins. Returns the exit
// status when one of them was given, nullopt when the program should start as usual.
std::optional<int> answer_informational_option(std::span<char* const> arguments, std::string_view version,
                                               std::ostream& out);

// `text` cut to the bytes a window takes (desktop::kSearchTextLimit), with what is not UTF-8 replaced by U+FFFD.
std::string bounded_search_text(std::string_view text);

// The text of "--search TEXT" (or "--search=TEXT"), the last one when given several times; none
// without the option. TEXT is taken as it is even when it looks like an option
// ("--search --version" searches for "--version"), then bounded as above.
std::optional<std::string> start_search_text(std::span<char* const> arguments);

}  // namespace mirastel::app
