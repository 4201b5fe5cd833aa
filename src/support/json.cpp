#include "support/json.hpp"

namespace mirastel {

Json parse_json(std::string_view text) {
    return Json::parse(text, nullptr, false);
}

}  // namespace mirastel
