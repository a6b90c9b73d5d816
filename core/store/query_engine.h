#pragma once
// The in-memory form of a loaded group and the filter/sort rules that queries apply to it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/model.h"

namespace vemra {

// One cached product; `lc` is the name in lower case, computed once per write.
struct row {
  int64_t ID = 0;
  std::string UID;
  std::string Name;
  std::string lc;
  AttrMap Attrs;

  // Same as Product::Value, without copying: null when absent.
  const AttrValue* valuePtr(std::string_view key, AttrValue& scratch) const;
  AttrValue Value(std::string_view key) const;
};

// A group's live products, newest first (descending id).
using groupRows = std::vector<std::unique_ptr<row>>;

// The predicate a row must satisfy for a filter value on a column.
std::function<bool(const row&)> matcher(std::string_view filterValue, const Field& column);

// Sorts stably: rows with a value first (ascending or descending), rows without one last, equal
// keys in their previous order.
void sortRows(std::vector<const row*>& rows, bool descending, const Field& column);

// Like sortRows, but only guarantees that positions [lo, hi) hold what a full sort would put
// there; enough for one page, and much cheaper on a large group.
void sortRowsPage(std::vector<const row*>& rows, bool descending, const Field& column, size_t lo, size_t hi);

// Filters, sorts and pages cached rows for a query; the page holds copies.
FindResult runQuery(const groupRows& rows, const Query& query, const std::vector<Field>& columns);

}  // namespace vemra
