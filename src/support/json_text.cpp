#include "support/json_text.hpp"

#include <glib.h>

#include <algorithm>
#include <optional>

#include "support/raii.hpp"

namespace mirastel {
namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";

// The code unit of the escape "\uXXXX" at `at`, if there is one.
std::optional<unsigned> escaped_unit(std::string_view json, std::size_t at) {
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = g_ascii_xdigit_value(json[i]);
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string json_with_well_formed_text(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    // A backslash outside a string is no JSON at all, so every backslash met here starts an escape.
    while (i < json.size()) {
        const std::size_t next = json.find('\\', i);
        if (next == std::string_view::npos) {
            out.append(json.substr(i));
            break;
        }
        out.append(json.substr(i, next - i));
        i = next;
        const auto unit = escaped_unit(json, i);
        if (!unit) {
            // Another escape ("\\", "\n", ...) or a broken one: both characters as they are.
            out.append(json.substr(i, std::min<std::size_t>(2, json.size() - i)));
            i += 2;
            continue;
        }
        if (is_high_surrogate(*unit)) {
            const auto low = escaped_unit(json, i + 6);
            if (low && is_low_surrogate(*low)) {
                out.append(json.substr(i, 12));
                i += 12;
                continue;
            }
            out.append(kReplacementEscape);
        } else if (is_low_surrogate(*unit)) {
            out.append(kReplacementEscape);
        } else {
            out.append(json.substr(i, 6));
        }
        i += 6;
    }
    if (g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return out;
    GCharPtr valid(g_utf8_make_valid(out.data(), static_cast<gssize>(out.size())));
    return valid.get();
}

}  // namespace mirastel
