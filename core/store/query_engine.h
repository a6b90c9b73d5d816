#pragma once
// The in-memory form of a loaded group and the filter/sort rules that queries apply to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/model.h"

namespace vemra {

// The texts of one group's cached rows, in chunks that never move: a load copies every row's
// texts in one after another instead of allocating each on its own, and rows keep views into them.
// A changed text is added anew; the old bytes stay until the group is loaded again.
class textArena {
 public:
  std::string_view keep(std::string_view s);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = 0, size_ = 0;
};

// One cached product. `lc` is the name in lower case and `pairs` a fingerprint of the byte pairs
// in it, both computed once per write rather than per query. The texts live in the group's arena.
struct row {
  int64_t ID = 0;
  std::string_view UID;
  std::string_view Name;
  std::string_view lc;
  uint64_t pairs = 0;
  AttrMap Attrs;

  // Same as Product::Value.
  AttrValue Value(std::string_view key) const;
};

// A bit per hashed pair of adjacent bytes. A text can only contain a word whose bits it has, so
// most names are ruled out by one AND before any substring search.
uint64_t bytePairs(std::string_view s);

// The cached rows of one group. They are kept oldest first, so an insert is an append; queries
// walk them backwards, which gives the newest-first order of unsorted results.
struct groupRows {
  std::vector<row> rows;
  textArena texts;

  // Sets the row's name (and its lower case and fingerprint); lc, when given, is the name already
  // in lower case.
  void setName(row& r, std::string_view name, std::string_view lc = {});
  void setUID(row& r, std::string_view uid) { r.UID = texts.keep(uid); }

  // Sort orders computed for this group (positions in `rows`, in display order), reused until
  // the group changes: paging, typing a search or changing the filter under one sort is cheap.
  struct sortOrder {
    std::string key;
    bool numeric = false;
    bool desc = false;
    std::vector<uint32_t> positions;
  };
  std::vector<sortOrder> orders;
  // Sorts asked for once since the last change: the first query of a sort orders only its page,
  // the second makes the whole order (typing a cell under a sort stays cheap, paging is fast).
  std::vector<sortOrder> askedOnce;

  // The rows' `pairs` side by side, so a search scans a few hundred kilobytes instead of every
  // row; made on the first search after a change.
  std::vector<uint64_t> pairIndex;
  const std::vector<uint64_t>& namePairs();

  // For each row, whether its lower-case name holds every word (at most 255 words). Words common
  // enough to pass most fingerprints are found this way: one memmem over all the names end to end
  // (`searchText`, made on the first such search after a change) instead of one per row.
  std::vector<uint8_t> rowsWithWords(const std::vector<std::string_view>& words);
  std::string searchText;
  std::vector<size_t> searchStarts;  // where each row's name starts in searchText, then its end

  // Must follow every change of the rows.
  void changed() {
    orders.clear();
    askedOnce.clear();
    pairIndex.clear();
    searchText.clear();
    searchStarts.clear();
  }
  row* find(int64_t id);
};

// The predicate a row must satisfy for a filter value on a column.
std::function<bool(const row&)> matcher(std::string_view filterValue, const Field& column);

// Sorts stably: rows with a value first (ascending or descending), rows without one last, equal
// keys in their previous order.
void sortRows(std::vector<const row*>& rows, bool descending, const Field& column);

// Like sortRows, but only positions [lo, hi) are sure to hold what a full sort would put there.
void sortRowsPage(std::vector<const row*>& rows, bool descending, const Field& column, size_t lo, size_t hi);

// Filters, sorts and pages cached rows for a query; the page holds copies.
FindResult runQuery(groupRows& group, const Query& query, const std::vector<Field>& columns);

}  // namespace vemra
