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
std::string joinOptions(const std::vector<std::string>& options);
std::vector<std::string> splitOptions(std::string_view joined);

// A deleted column gives up its key by a suffix of its id, so that a new column may take the key;
// brought back, it takes the key again (and with it the values its products still hold). SQL
// expressions for `SET key=...` of group_fields.
inline constexpr std::string_view deletedKeySQL = "key || '_del' || id";
inline constexpr std::string_view revivedKeySQL =
    "CASE WHEN substr(key, -length('_del' || id)) = '_del' || id "
    "THEN substr(key, 1, length(key) - length('_del' || id)) ELSE key END";

}  // namespace vemra
