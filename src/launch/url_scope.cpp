/*
 * Decides whether an address may be opened by testing it against the deny list, then the allow
 * list, and last against the host comparison, with one shared error text for each refusal.
 */
#include "launch/url_scope.hpp"

#include <fnmatch.h>

#include "launch/address_host.hpp"

namespace mirastel::launch {
namespace {

bool entry_matches(const UrlScopeEntry& entry, std::string_view url, const std::optional<std::string>& with) {
    // A named but empty program is still named, so it matches no entry at all. An entry with an
    // app matches only calls naming exactly that program, in deny lists too.
    const bool app_accepted = entry.app.empty() ? !with.has_value() : with == entry.app;
    return app_accepted && fnmatch(entry.url.c_str(), std::string(url).c_str(), 0) == 0;
}

bool any_matches(const std::vector<UrlScopeEntry>& entries, std::string_view url,
                 const std::optional<std::string>& with) {
    for (const auto& entry : entries) {
        if (entry_matches(entry, url, with)) return true;
    }
    return false;
}

}  // namespace

const std::vector<UrlScopeEntry>& default_url_scope() {
    static const std::vector<UrlScopeEntry> scope = {
        {"mailto:*", ""}, {"tel:*", ""}, {"http://*", ""}, {"https://*", ""}};
    return scope;
}

Result<void> check_url_scope(const std::vector<UrlScopeEntry>& allow, const std::vector<UrlScopeEntry>& deny,
                             std::string_view url, const std::optional<std::string>& with) {
    // An empty allow list refuses everything.
    if (!any_matches(deny, url, with) && any_matches(allow, url, with) && host_is_unambiguous(url)) return {};
    return fail("Not allowed to open url " + std::string(url) + (with ? " with " + *with : std::string()));
}

}  // namespace mirastel::launch
