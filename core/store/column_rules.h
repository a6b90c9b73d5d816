#pragma once
// Rules about columns shared by the store and the sync engine.

#include <string>
#include <string_view>
#include <vector>

#include "core/store/sqlite.h"

namespace vemra {

// A key made or accepted here: lower-case Latin letters, digits and "_", at least one.
bool isColumnKey(std::string_view key);

// A new key for a column the user adds: unique on this computer, and across computers in practice.
std::string generatedColumnKey();

// Options are stored as one text joined with "|"; an empty text is no options.
std::string joinOptions(const std::vector<std::string>& options, char separator = '|');
std::vector<std::string> splitOptions(std::string_view joined, char separator = '|');

// The cells of a column as group_fields holds them, read from `first` on in this order:
// key, title, type, unit, required, system, options, parser, sort. `F` is the store's Field or
// the sync engine's record of a column.
inline constexpr std::string_view columnCellsSQL = "key, title, type, unit, required, system, options, parser, sort";
template <class F>
void readColumnCells(const sqlite::Stmt& st, int first, F& f) {
  f.Key = st.text(first);
  f.Title = st.text(first + 1);
  f.Type = st.text(first + 2);
  f.Unit = st.text(first + 3);
  f.Required = st.i64(first + 4) == 1;
  f.System = st.i64(first + 5) == 1;
  f.Options = splitOptions(st.text(first + 6));
  f.Parser = st.text(first + 7);
  f.Sort = st.i64(first + 8);
}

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
