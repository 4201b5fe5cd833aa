#pragma once
// Absolute addresses for the updater: parsing, normalising and the endpoint template.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace mirastel::updater {

struct Url {
    std::string scheme;  // lower case
    std::string text;    // the normalised form, as sent
};

// Parses `text` as an absolute address and writes it out normalised: components stay as
// encoded, except that braces in the path become %7B and %7D; a query keeps its braces.
// Errors are the parser's words ("relative URL without a base", "empty host", ...).
Result<Url> parse_url(std::string_view text);

// Replaces every "+" and every byte that is a control character or not ASCII by "%XX".
std::string percent_encode_version(std::string_view version);

struct TemplateValues {
    std::string current_version;  // not yet encoded
    std::string target;
    std::string arch;
    std::string bundle_type;
};

// Fills the endpoint template in its normalised form: first the encoded variable forms
// (%7B%7Bname%7D%7D, as they stand in a path), then the brace forms (as in a query).
std::string fill_template(std::string_view normalised, const TemplateValues& values);

}  // namespace mirastel::updater
