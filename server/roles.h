// What each role of a catalogue may do: a viewer reads; an editor reads and writes; the owner
// also shares the catalogue and ends shares.
#pragma once

#include <string_view>

namespace vemra::server {

enum class CatalogAction { Read, Write, Share };

inline constexpr std::string_view kOwnerRole = "owner";
inline constexpr std::string_view kEditorRole = "editor";
inline constexpr std::string_view kViewerRole = "viewer";

// A role that is not known (an old share, a typo in a database) may read only: nothing is
// allowed on a guess.
bool RoleAllows(std::string_view role, CatalogAction action);

// The roles an owner may give: "viewer" and "editor".
bool IsGivableRole(std::string_view role);

}  // namespace vemra::server
