/*
 * Decides permissions by exact text match, so "Owner" may only Read.
 */
#include "roles.h"

namespace vemra::server {

bool RoleAllows(std::string_view role, CatalogAction action) {
  switch (action) {
    case CatalogAction::Read: return true;
    case CatalogAction::Write: return role == kOwnerRole || role == kEditorRole;
    case CatalogAction::Share: return role == kOwnerRole;
  }
  // Reached only by a value outside the enum, which is refused.
  return false;
}

bool IsGivableRole(std::string_view role) { return role == kViewerRole || role == kEditorRole; }

}  // namespace vemra::server
