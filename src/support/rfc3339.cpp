#include "support/rfc3339.hpp"

#include "text_cursor.hpp"

namespace mirastel::rfc3339 {
namespace {

class Reader : public TextCursor {
public:
    using TextCursor::TextCursor;

    Result<int> digits(int count, const char* component) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) return fail(std::string("unexpected end of input while reading the ") + component);
            const char c = peek();
            if (!is_decimal_digit(c))
                return fail(std::string("the ") + component + " must be " + std::to_string(count) + " digits");
            value = value * 10 + (c - '0');
            ++m_pos;
        }
        return value;
    }

    Result<void> literal(std::string_view accepted, const char* where) {
        if (at_end()) return fail(std::string("unexpected end of input ") + where);
        if (accepted.find(peek()) == std::string_view::npos)
            return fail(std::string("unexpected character '") + peek() + "' " + where);
        ++m_pos;
        return {};
    }
};

bool leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

std::string padded(int value, int width) {
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    return text;
}

}  // namespace

Result<DateTime> parse(std::string_view text) {
    Reader reader(text);
    DateTime value;
#define MIRASTEL_TRY(target, expr)                             \
    do {                                                       \
        auto result_ = (expr);                                 \
        if (!result_) return std::unexpected(result_.error()); \
        target = *result_;                                     \
    } while (false)
#define MIRASTEL_EXPECT(expr)                                  \
    do {                                                       \
        auto result_ = (expr);                                 \
        if (!result_) return std::unexpected(result_.error()); \
    } while (false)

    MIRASTEL_TRY(value.year, reader.digits(4, "year"));
    MIRASTEL_EXPECT(reader.literal("-", "after the year"));
    MIRASTEL_TRY(value.month, reader.digits(2, "month"));
    if (value.month < 1 || value.month > 12) return fail("the month is out of range");
    MIRASTEL_EXPECT(reader.literal("-", "after the month"));
    MIRASTEL_TRY(value.day, reader.digits(2, "day"));
    if (value.day < 1 || value.day > days_in_month(value.year, value.month))
        return fail("the day is out of range for the month");
    MIRASTEL_EXPECT(reader.literal("Tt", "between date and time"));
    MIRASTEL_TRY(value.hour, reader.digits(2, "hour"));
    if (value.hour > 23) return fail("the hour is out of range");
    MIRASTEL_EXPECT(reader.literal(":", "after the hour"));
    MIRASTEL_TRY(value.minute, reader.digits(2, "minute"));
    if (value.minute > 59) return fail("the minute is out of range");
    MIRASTEL_EXPECT(reader.literal(":", "after the minute"));
    MIRASTEL_TRY(value.second, reader.digits(2, "second"));
    // A leap second (60) is allowed by the format; anything beyond is not.
    if (value.second > 60) return fail("the second is out of range");
    if (!reader.at_end() && reader.peek() == '.') {
        reader.skip();
        int count = 0;
        std::uint32_t nanos = 0;
        while (reader.at_digit()) {
            // Digits beyond nanoseconds are read and dropped.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(reader.peek() - '0');
            ++count;
            reader.skip();
        }
        if (count == 0) return fail("the fraction of a second needs at least one digit");
        for (int i = count; i < 9; ++i) nanos *= 10;
        value.nanosecond = nanos;
    }
    if (reader.at_end()) return fail("unexpected end of input before the offset");
    if (reader.peek() == 'Z' || reader.peek() == 'z') {
        reader.skip();
        value.offset_minutes = 0;
    } else {
        const char sign = reader.peek();
        MIRASTEL_EXPECT(reader.literal("+-", "where the offset should begin"));
        int hours = 0, minutes = 0;
        MIRASTEL_TRY(hours, reader.digits(2, "offset hour"));
        if (hours > 23) return fail("the offset hour is out of range");
        MIRASTEL_EXPECT(reader.literal(":", "in the offset"));
        MIRASTEL_TRY(minutes, reader.digits(2, "offset minute"));
        if (minutes > 59) return fail("the offset minute is out of range");
        value.offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    }
    if (!reader.at_end()) return fail("unexpected trailing characters");
#undef MIRASTEL_TRY
#undef MIRASTEL_EXPECT
    return value;
}

std::string format(const DateTime& value) {
    std::string text = padded(value.year, 4) + "-" + padded(value.month, 2) + "-" + padded(value.day, 2) + "T" +
                       padded(value.hour, 2) + ":" + padded(value.minute, 2) + ":" + padded(value.second, 2);
    if (value.nanosecond != 0) {
        std::string fraction = padded(static_cast<int>(value.nanosecond), 9);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    if (value.offset_minutes == 0) return text + "Z";
    const int magnitude = value.offset_minutes < 0 ? -value.offset_minutes : value.offset_minutes;
    return text + (value.offset_minutes < 0 ? "-" : "+") + padded(magnitude / 60, 2) + ":" + padded(magnitude % 60, 2);
}

}  // namespace mirastel::rfc3339
