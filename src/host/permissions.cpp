/*
 * Turns the grant's lists into sets and looks up exact text in them.
 */
#include "host/permissions.hpp"

namespace mirastel::host {

PermissionList::PermissionList(const PermissionGrant& grant)
    : m_windows(grant.windows.begin(), grant.windows.end()),
      m_origins(grant.origins.begin(), grant.origins.end()),
      m_operations(grant.operations.begin(), grant.operations.end()) {}

bool PermissionList::allows(std::string_view operation, std::string_view window, std::string_view origin) const {
    // The three lists are checked independently, so each listed operation is open to every listed
    // origin in every listed window; an empty list refuses everything.
    return m_operations.contains(operation) && m_windows.contains(window) && m_origins.contains(origin);
}

}  // namespace mirastel::host
