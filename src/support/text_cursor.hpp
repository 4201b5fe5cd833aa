#pragma once
// A read position in a short text, for the hand-written parsers of this library (dates and
// versions). Each parser adds the readers of its own grammar on top.

#include <cstddef>
#include <string_view>

namespace mirastel {

inline bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

class TextCursor {
public:
    explicit TextCursor(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }  // not at the end
    void skip() { ++m_pos; }
    bool at_digit() const { return !at_end() && is_decimal_digit(peek()); }

protected:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace mirastel
