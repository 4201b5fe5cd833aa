#pragma once
// JSON text from a script engine may hold text that is not well-formed Unicode: a lone UTF-16
// surrogate, which JSON.stringify writes as an escape ("\ud800") and which a strict parser
// refuses. Such text is repaired rather than refused, so that one odd title never stops a
// whole document from being read.

#include <string>
#include <string_view>

namespace mirastel {

// `json` with every escape of a lone surrogate (a high one not followed by a low one, or a low
// one alone) replaced by the escape of U+FFFD, and bytes that are not UTF-8 replaced by U+FFFD.
// Everything else, well-formed or not, is left as it was for the parser to judge.
std::string json_with_well_formed_text(std::string_view json);

}  // namespace mirastel
