#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launch/address_host.hpp"

namespace mirastel::launch {
namespace {

struct HostCase {
    const char* url;
    std::optional<std::string> browser_host;  // where a browser goes; none: it opens nothing
    bool unambiguous;                         // GLib's parser agrees (or the scheme has no host)
};

// The host is read as browsers read it, and an address passes only when GLib's reading names
// the same host.
TEST(AddressHost, BrowsersReadingAndAgreementWithGlib) {
    const HostCase cases[] = {
        {"https://good.example.org/path?q=1#f", "good.example.org", true},
        {"https://Good.Example.ORG:8443/", "good.example.org", true},
        {"https://user:secret@good.example.org/", "good.example.org", true},
        {"https://good.example.org./", "good.example.org.", true},
        {"http://127.0.0.1:8080/", "127.0.0.1", true},
        {"https://[::1]:8443/", "[::1]", true},
        {"https://[0:0:0:0:0:0:0:1]/", "[::1]", true},
        {"https://bücher.example/", "xn--bcher-kva.example", true},
        {"https://x/\\@y", "x", true},
        // A backslash ends the authority for a browser, not for GLib.
        {"https://evil.example.org\\@good.example.org/", "evil.example.org", false},
        {"https:\\\\evil.example.org\\", "evil.example.org", false},
        // The last "@" ends the user part.
        {"https://a@b@good.example.org/", "good.example.org", false},
        // Any run of slashes after the scheme, or none.
        {"https:///evil.example.org/", "evil.example.org", false},
        {"https:evil.example.org", "evil.example.org", false},
        // Tabs and line ends are dropped by browsers.
        {"https://ev\til.example.org/", "evil.example.org", false},
        // Nothing is percent-decoded for showing; GLib decodes, so the two never agree.
        {"https://evil%2Eexample.org/", "evil%2eexample.org", false},
        {"https://good.example.org%2F.evil.example.org/", "good.example.org%2f.evil.example.org", false},
        // Numbers in the browsers' IPv4 forms.
        {"http://0x7f.1/", "127.0.0.1", false},
        {"http://2130706433/", "127.0.0.1", false},
        {"http://0177.0.0.01/", "127.0.0.1", false},
        // What a browser does not open.
        {"http://256.0.0.1/", std::nullopt, false},
        {"http://1.2.3.4.5/", std::nullopt, false},
        {"https://a b.example/", std::nullopt, false},
        {"https://good.example.org:99999/", std::nullopt, false},
        {"https://good.example.org:8a/", std::nullopt, false},
        {"https://[::1/", std::nullopt, false},
        {"https://[not-an-address]/", std::nullopt, false},
        {"https:///", std::nullopt, false},
        {"https://@/", std::nullopt, false},
        // Letters that the two generations of international names map differently.
        {"https://faß.example/", std::nullopt, false},
        // Schemes without a network host pass as they are.
        {"mailto:me@good.example.org", std::nullopt, true},
        {"tel:+49301234567", std::nullopt, true},
        {"javascript:alert(1)", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(browser_host(c.url), c.browser_host);
        EXPECT_EQ(host_is_unambiguous(c.url), c.unambiguous);
    }
}

}  // namespace
}  // namespace mirastel::launch
