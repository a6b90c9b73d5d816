#pragma once
// Rules about columns shared by the store and the sync engine.

#include <string>
#include <string_view>
#include <vector>

namespace vemra {

// A key made or accepted here: lower-case Latin letters, digits and "_", at least one.
bool isColumnKey(std::string_view key);

// A new key for a column the user adds: unique on this computer, and across computers in practice.
std::string generatedColumnKey();

// Options are stored as one text joined with "|"; an empty text is no options.
std::string joinOptions(const std::vector<std::string>& options, char separator = '|');
std::vector<std::string> splitOptions(std::string_view joined, char separator = '|');

// A deleted column gives up its key by a suffix of its id, so that a new column may take the key;
// brought back, it takes the key again (and with it the values its products still hold). SQL
// expressions for `SET key=...` of group_fields.
// The suffix comes from the column's uid, so that every computer gives a deleted column the same
// key. Files from before it may hold the older suffix, made of the local row id.
#define VEMRA_DELETED_SUFFIX "'_del' || lower(hex(substr(uid, -4)))"
inline constexpr std::string_view deletedKeySQL = "key || " VEMRA_DELETED_SUFFIX;
inline constexpr std::string_view revivedKeySQL =
    "CASE WHEN substr(key, -length(" VEMRA_DELETED_SUFFIX ")) = " VEMRA_DELETED_SUFFIX
    " THEN substr(key, 1, length(key) - length(" VEMRA_DELETED_SUFFIX ")) "
    "WHEN substr(key, -length('_del' || id)) = '_del' || id "
    "THEN substr(key, 1, length(key) - length('_del' || id)) ELSE key END";
#undef VEMRA_DELETED_SUFFIX

}  // namespace vemra
