#pragma once
// Which addresses may be handed to the desktop's opener programs: glob patterns against the
// whole address, with the program they may be opened with. The window's link opener and the
// desktop-search service check addresses with the same rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace mirastel::launch {

// One address pattern. `app` empty means default-only: the entry accepts a call only when no
// program is named.
struct UrlScopeEntry {
    std::string url;
    std::string app;
};

// The program's address scope: "mailto:*", "tel:*", "http://*" and "https://*", default-only.
const std::vector<UrlScopeEntry>& default_url_scope();

// Whether `url` may be opened (with the program `with`, when named): refused when a deny entry
// matches, else allowed when an allow entry matches. Patterns are fnmatch globs with no flags
// against the whole address, so they are case-sensitive and "*" crosses "/". An address whose
// host the browsers and GLib read differently is refused whatever the patterns say
// (address_host.hpp); the click's script sends the engine's own normalised reading of an
// address, on which the two agree, so only an address spelt oddly by a page's script or by a
// search result is refused. The error is "Not allowed to open url <url>[ with <with>]".
Result<void> check_url_scope(const std::vector<UrlScopeEntry>& allow, const std::vector<UrlScopeEntry>& deny,
                             std::string_view url, const std::optional<std::string>& with);

}  // namespace mirastel::launch
