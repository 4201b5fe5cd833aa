/*
 * Works out which host a browser would connect to for an address, and whether GLib reads the same
 * one. `browser_host` cleans the text, splits off the scheme, cuts out the authority, checks the
 * port and then normalizes the host by kind: IPv6 in brackets, IPv4 in its various number forms,
 * or a name in lower case. `host_is_unambiguous` runs that and GLib's parser on the same address
 * and compares the results. An empty optional from `browser_host` means that the text has no
 * network host or cannot be read as one.
 */
#include "launch/address_host.hpp"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "support/raii.hpp"

namespace mirastel::launch {
namespace {

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), ascii_lower);
    return lowered;
}

// What browsers do to an address before they read it: leading and trailing controls and
// spaces go, and so does every tab and line end inside.
std::string browser_cleaned(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(url.size());
    for (const char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    return cleaned;
}

// The scheme in lower case, and the rest after its ":"; none without a scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view url) {
    if (url.empty() || !is_ascii_alpha(url.front())) return std::nullopt;
    for (std::size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') return std::pair{ascii_lowered(url.substr(0, i)), url.substr(i + 1)};
        // A character that no scheme may hold, met before the first colon, means there is no
        // scheme: `a/b:c` stops at the slash.
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

bool has_network_host(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// One part of an IPv4 address as browsers read numbers: "0x" hexadecimal, a leading "0" octal,
// else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        // In this base `010` gives 8, while `08` is refused because 8 is not an octal digit.
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        int digit = -1;
        if (is_ascii_digit(c)) digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Tested after every digit, so the value is below 2^32 before each multiplication and
        // cannot wrap around 64 bits.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return value;
}

// The result holds at least one label, even for empty text, so callers may use back(). A trailing
// dot adds an empty label: `a.b.` gives `a`, `b` and an empty one.
std::vector<std::string_view> labels_of(std::string_view host) {
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return labels;
        start = dot + 1;
    }
}

// Whether a browser reads the host as an IPv4 address: its last label (a trailing dot aside) is a
// number.
bool ends_in_number(const std::vector<std::string_view>& labels) {
    auto last = labels.back();
    if (last.empty() && labels.size() > 1) last = labels[labels.size() - 2];
    if (last.empty()) return false;
    if (std::ranges::all_of(last, is_ascii_digit)) return true;
    if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
    return std::ranges::all_of(last.substr(2), [](char c) { return g_ascii_isxdigit(c); });
}

std::optional<std::string> ipv4_host(std::vector<std::string_view> labels) {
    if (labels.back().empty() && labels.size() > 1) labels.pop_back();
    if (labels.size() > 4) return std::nullopt;
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto number = ipv4_number(labels[i]);
        if (!number) return std::nullopt;
        const bool last = i + 1 == labels.size();
        if (!last && *number > 255) return std::nullopt;
        if (last) {
            if (*number >= (std::uint64_t{1} << (8 * (5 - labels.size())))) return std::nullopt;
            address += *number;
        } else {
            address += *number << (8 * (3 - i));
        }
    }
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Reading the address and writing it again gives different spellings one text: `0:0:0:0:0:0:0:1`
// and `::1` both become `::1`.
std::optional<std::string> ipv6_short_form(const std::string& text) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> written{};
    if (!::inet_ntop(AF_INET6, &address, written.data(), written.size())) return std::nullopt;
    return std::string(written.data());
}

// Characters that the two generations of international domain names map differently ("ß" is
// "ss" in one and a letter of its own in the other): GLib's conversion and a browser's may lead
// to different hosts.
bool has_deviation_character(std::string_view host) {
    for (const std::string_view deviation : {"\u00DF", "\u03C2", "\u200C", "\u200D"}) {
        if (host.find(deviation) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> browser_host(std::string_view url) {
    const std::string cleaned = browser_cleaned(url);
    const auto scheme = split_scheme(cleaned);
    if (!scheme || !has_network_host(scheme->first)) return std::nullopt;
    std::string_view rest = scheme->second;
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // A backslash ends the authority just as a slash does: `a.example\@b.example` has the host
    // `a.example`. Without it in the set, the part after the `@` would be taken.
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    // Brackets are handled first because the colons inside an IPv6 address would otherwise be
    // taken for the start of the port.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!std::ranges::all_of(port, is_ascii_digit)) return std::nullopt;
    // Leading zeros do not count: `00080` becomes `80`. For an empty or all-zero port the search
    // finds nothing, and std::min turns that into an empty text rather than a start position out
    // of range.
    const auto significant = port.substr(std::min(port.size(), port.find_first_not_of('0')));
    // The length is tested first so that std::stoul gets at most five digits; it would throw on an
    // empty text or an overflowing number.
    if (significant.size() > 5 || (!significant.empty() && std::stoul(std::string(significant)) > 65535))
        return std::nullopt;
    if (host.empty()) return std::nullopt;

    if (host.starts_with('[')) {
        const auto address = ipv6_short_form(std::string(host.substr(1, host.size() - 2)));
        if (!address) return std::nullopt;
        return "[" + *address + "]";
    }
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return std::nullopt;
    }
    std::string name;
    if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        const std::string text(host);
        if (has_deviation_character(text) || !g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr))
            return std::nullopt;
        GCharPtr ascii(g_hostname_to_ascii(text.c_str()));
        if (!ascii) return std::nullopt;
        name = ascii_lowered(ascii.get());
    } else {
        name = ascii_lowered(host);
    }
    // A percent-encoded host is shown as written: decoded, it could read as another one.
    if (name.find('%') != std::string::npos) return name;
    // Runs after the conversion to ASCII and the lowering, so it judges the final name. A host
    // that ends in a number but is no valid address is refused, not returned as a name.
    const auto labels = labels_of(name);
    if (ends_in_number(labels)) return ipv4_host(labels);
    return name;
}

bool host_is_unambiguous(std::string_view url) {
    const auto scheme = split_scheme(browser_cleaned(url));
    // Schemes outside the network list have no host to compare here, so they pass; a caller must
    // not read true as saying that a host exists.
    if (!scheme || !has_network_host(scheme->first)) return true;
    const auto browsers = browser_host(url);
    if (!browsers) return false;
    const std::string text(url);
    const GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return false;
    const char* host = g_uri_get_host(parsed.get());
    const std::string glibs = host ? ascii_lowered(host) : std::string();
    // GLib gives an IPv6 host without its brackets, and perhaps in another spelling, so it is
    // brought to the short form before the comparison.
    if (browsers->starts_with('[')) {
        const auto address = ipv6_short_form(glibs);
        return address && "[" + *address + "]" == *browsers;
    }
    return glibs == *browsers;
}

}  // namespace mirastel::launch
