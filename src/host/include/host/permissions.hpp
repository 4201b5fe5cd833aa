#pragma once
// The permission list as the bridge checks it: which operations a page of which origin in which
// window may call. Everything that is not listed is refused.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launch/url_scope.hpp"

namespace mirastel::host {

// One address pattern of the link opener's scope (launch/url_scope.hpp).
using launch::UrlScopeEntry;

// The single grant of the permission list: which operations pages of which origins in which
// windows may call. Anything not listed here is refused.
struct PermissionGrant {
    std::vector<std::string> windows;
    std::vector<std::string> origins;
    std::vector<std::string> operations;  // full identifiers, "plugin:<group>|<operation>"
    std::vector<UrlScopeEntry> open_url_allow;
    std::vector<UrlScopeEntry> open_url_deny;
};

class PermissionList {
public:
    PermissionList() = default;
    explicit PermissionList(const PermissionGrant& grant);

    // True only when the operation, the window and the origin are all named by the grant.
    bool allows(std::string_view operation, std::string_view window, std::string_view origin) const;

private:
    std::set<std::string, std::less<>> m_windows;
    std::set<std::string, std::less<>> m_origins;
    std::set<std::string, std::less<>> m_operations;
};

}  // namespace mirastel::host
