#include "support/json.hpp"

namespace mirastel {

Json parse_json(std::string_view text) {
    return Json::parse(text, nullptr, false);
}

bool is_json_object_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{' && Json::accept(text);
}

}  // namespace mirastel
