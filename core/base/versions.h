#pragma once
// How a local write versions the rows it changes.

#include <string>
#include <string_view>

namespace vemra {

// The SQL value a local write gives `updated_at`: the time of the write (bound to its `?`), and
// always later than the version it replaces. Two edits within one millisecond, or after the clock
// went back, stay distinct versions, so the newer one is never taken for the one already sent.
inline const std::string nextVersionSQL = "MAX(?, MIN(updated_at, 9223372036854775806) + 1)";

// A query for the one version a write of many rows gives them all (a group deleted with its
// columns and products, codes given out together): the time of the write (the first `?`), and later
// than the version of every row of `table` that `where` selects (with the following `?`s).
inline std::string batchVersionSQL(std::string_view table, std::string_view where) {
  return "SELECT MAX(?, COALESCE(MAX(MIN(updated_at, 9223372036854775806)), 0) + 1) FROM " + std::string(table) +
         " WHERE " + std::string(where);
}

}  // namespace vemra
