#include "support/semver.hpp"

#include <vector>

#include "text_cursor.hpp"

namespace mirastel::semver {
namespace {

bool is_ident_char(char c) {
    return is_decimal_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string describe(char c) {
    return std::string("'") + c + "'";
}

class Reader : public TextCursor {
public:
    using TextCursor::TextCursor;

    Result<std::uint64_t> number(const char* what) {
        if (at_end()) return fail("unexpected end of input while parsing " + std::string(what));
        const std::size_t start = m_pos;
        if (!is_decimal_digit(peek()))
            return fail("unexpected character " + describe(peek()) + " while parsing " + what);
        std::uint64_t value = 0;
        while (at_digit()) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            if (value > (UINT64_MAX - digit) / 10) return fail("value of " + std::string(what) + " is too large");
            value = value * 10 + digit;
            ++m_pos;
        }
        if (m_pos - start > 1 && m_text[start] == '0') return fail("invalid leading zero in " + std::string(what));
        return value;
    }

    // Dot-separated identifiers up to the end or to `stop`.
    Result<std::string> identifiers(const char* what, bool numeric_leading_zero_allowed, char stop) {
        const std::size_t start = m_pos;
        while (true) {
            const std::size_t segment = m_pos;
            while (!at_end() && is_ident_char(peek())) ++m_pos;
            if (m_pos == segment) {
                if (at_end() || peek() == '.' || peek() == stop)
                    return fail("empty identifier segment in " + std::string(what));
                return fail("unexpected character " + describe(peek()) + " while parsing " + what);
            }
            const std::string_view ident = m_text.substr(segment, m_pos - segment);
            bool numeric = true;
            for (char c : ident) numeric = numeric && is_decimal_digit(c);
            if (numeric && !numeric_leading_zero_allowed && ident.size() > 1 && ident[0] == '0')
                return fail("invalid leading zero in " + std::string(what));
            if (at_end() || peek() == stop) break;
            if (peek() != '.') return fail("unexpected character " + describe(peek()) + " while parsing " + what);
            ++m_pos;
        }
        return std::string(m_text.substr(start, m_pos - start));
    }
};

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    if (text.empty()) return parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_decimal_digit(c)) return false;
    return true;
}

// Numeric identifiers of any length, compared by value; equal values with fewer digits first.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const auto sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const auto pa = split_dots(a), pb = split_dots(b);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (na && nb)
            order = compare_numeric(pa[i], pb[i]);
        else if (na != nb)
            order = na ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = pa[i].compare(pb[i]) <=> 0;
        if (order != 0) return order;
    }
    return pa.size() <=> pb.size();
}

}  // namespace

std::string Version::to_string() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) text += "-" + pre;
    if (!build.empty()) text += "+" + build;
    return text;
}

Result<Version> parse(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    Reader reader(text);
    Version version;
    // The dot between two numbers: `before` was just read, `next` follows.
    const auto expect_dot = [&](const char* before, const char* next) -> Result<void> {
        if (reader.at_end()) return fail(std::string("unexpected end of input while parsing ") + next);
        if (reader.peek() != '.') return fail("unexpected character " + describe(reader.peek()) + " after " + before);
        reader.skip();
        return {};
    };
    auto major = reader.number("major version number");
    if (!major) return std::unexpected(major.error());
    version.major = *major;
    if (auto dot = expect_dot("major version number", "minor version number"); !dot)
        return std::unexpected(dot.error());
    auto minor = reader.number("minor version number");
    if (!minor) return std::unexpected(minor.error());
    version.minor = *minor;
    if (auto dot = expect_dot("minor version number", "patch version number"); !dot)
        return std::unexpected(dot.error());
    auto patch = reader.number("patch version number");
    if (!patch) return std::unexpected(patch.error());
    version.patch = *patch;
    if (!reader.at_end() && reader.peek() == '-') {
        reader.skip();
        auto pre = reader.identifiers("pre-release identifier", false, '+');
        if (!pre) return std::unexpected(pre.error());
        version.pre = std::move(*pre);
    }
    if (!reader.at_end() && reader.peek() == '+') {
        reader.skip();
        auto build = reader.identifiers("build metadata", true, '\0');
        if (!build) return std::unexpected(build.error());
        version.build = std::move(*build);
    }
    if (!reader.at_end())
        return fail("unexpected character " + describe(reader.peek()) + " after patch version number");
    return version;
}

Result<Version> parse_lenient(std::string_view text) {
    const auto first = text.find_first_not_of('v');
    return parse(first == std::string_view::npos ? std::string_view{} : text.substr(first));
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major <=> b.major;
    if (a.minor != b.minor) return a.minor <=> b.minor;
    if (a.patch != b.patch) return a.patch <=> b.patch;
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (const auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
    return compare_identifiers(a.build, b.build);
}

}  // namespace mirastel::semver
