#pragma once
// The permission list as the bridge checks it: which operations a page of which origin in which
// window may call. Everything that is not listed is refused.

#include <set>
#include <string>
#include <string_view>

#include "app/product.hpp"

namespace mirastel::host {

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
