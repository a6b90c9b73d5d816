#pragma once
// The in-memory form of a loaded group and the filter/sort rules that queries apply to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/model.h"

namespace vemra {

// The texts of one group's cached rows, in chunks that never move: a load copies every row's
// texts in one after another instead of allocating each on its own, and rows keep views into them.
// A changed text is added anew; the old bytes stay until the group is loaded again.
class textArena {
 public:
  std::string_view keep(std::string_view s);
  // Keeps s after its length (4 bytes), so one address says where it is and how long.
  const char* keepCounted(std::string_view s);
  // Takes over other's texts: views into them stay valid, and new texts still go after ours.
  void absorb(textArena&& other);
  // A hold on the texts kept so far: views into them stay valid while it lives, even after the
  // arena is gone (a build on another thread reads them while the group is dropped or loaded anew).
  std::vector<std::shared_ptr<const char[]>> share() const { return {chunks_.begin(), chunks_.end()}; }

 private:
  char* room(size_t n);
  std::vector<std::shared_ptr<char[]>> chunks_;
  size_t used_ = 0, size_ = 0;
};

// One cached product: its identity and name. `lc` is the name in lower case, computed once per
// write rather than per query. The texts live in the group's arena; the attributes in the group's
// columns, at the row's position.
struct row {
  int64_t ID = 0;
  std::string_view UID;
  std::string_view Name;
  std::string_view lc;
};

// Sets the row's name and its lower case, keeping the texts in `texts`; lc, when given, is the
// name already in lower case.
void nameRow(textArena& texts, row& r, std::string_view name, std::string_view lc = {});

// A bit per hashed pair of adjacent bytes. A text can only contain a word whose bits it has, so
// most names are ruled out by one AND before any substring search.
uint64_t bytePairs(std::string_view s);

// How one attribute cell is held: yes/no in the kind itself, a number as the bits of its double,
// a text or raw JSON as the address of its length and bytes in the group's arena.
enum class cellKind : uint8_t { absent, text, number, no, yes, raw };

struct cell {
  cellKind kind = cellKind::absent;
  uint64_t bits = 0;
};

// One attribute key's cells, a cell per row. `bits` stays empty while every cell is absent or
// yes/no, so a yes/no column costs a byte a row.
struct attrColumn {
  std::string key;
  std::vector<cellKind> kinds;
  std::vector<uint64_t> bits;

  cell at(size_t pos) const { return {kinds[pos], bits.empty() ? 0 : bits[pos]}; }
};

// The trigrams (three letters in a row) of every row's search text, for finding the few rows a
// word can be in without looking at the others. Each hashed trigram has the positions of the rows
// holding it, ascending, each stored as its gap from the one before in as few bytes as it needs.
// Writes don't rebuild it: a row written since is remembered and checked by its own trigrams, and
// rows that moved are found again by id, until so many were written that a search builds it anew.
struct gramIndex {
  bool built = false;
  std::vector<std::string> keys;  // the columns whose texts it holds, besides the name
  uint32_t mask = 0;              // the number of buckets less one
  std::vector<uint32_t> starts;   // where each bucket's gaps start in `gaps`, then the end
  std::vector<uint8_t> gaps;
  std::vector<int64_t> ids;            // the id of the row at each position when it was built
  std::unordered_set<int64_t> written;  // rows written since it was built
  // The buckets (sorted) of written rows' trigrams, worked out by the first search after the write.
  std::unordered_map<int64_t, std::vector<uint32_t>> writtenBuckets;
  // Rows erased since (and not put back): skipped without looking for them among the rows.
  std::unordered_set<int64_t> erased;
  bool moved = false;                  // rows were inserted before others or erased since
  size_t bytes() const { return starts.capacity() * 4 + gaps.capacity() + ids.capacity() * 8; }

  // Whether searches over these columns may go through it: built over them, and not so many rows
  // written since that checking each of them costs more than a new build.
  bool usableFor(const std::vector<std::string>& over, size_t rowCount) const {
    return built && keys == over && written.size() + erased.size() <= 1024 + rowCount / 32;
  }
  // The record of a row written, erased, or of rows moved (kept once built).
  void noteWritten(int64_t id) {
    if (!built) return;
    written.insert(id);
    if (!writtenBuckets.empty()) writtenBuckets.erase(id);
    if (!erased.empty()) erased.erase(id);
  }
  void noteGone(int64_t id) {
    if (built) erased.insert(id);
  }
  void noteMoved() { moved = built; }
};

// What a build of the trigrams reads, copied from a group at one moment: each row's id,
// lower-cased name and text cells of the searched columns. The texts stay where the group keeps
// them (held alive by `texts`), so the copy is a few pointers a row, and the build can run on
// another thread while the group changes.
struct gramSource {
  std::vector<std::string> keys;
  std::vector<int64_t> ids;
  std::vector<std::string_view> names;
  std::vector<std::vector<uint64_t>> cells;  // of each searched column, a text cell's bits per row, or 0
  std::vector<std::shared_ptr<const char[]>> texts;
};

// Builds the trigrams of the rows copied in source; gives an index not built when `abandoned`
// says, between rows, that nobody waits for it any more.
gramIndex buildGramIndex(gramSource source, const std::function<bool()>& abandoned = nullptr);

// A build of a group's trigrams under way elsewhere: the record of the writes made to the group
// since the build started (a gramIndex holding only that record and the
// columns), which the built index takes over, so that it is as if built at the copy and patched
// since. A row written before the copy is taken is looked at by its own trigrams, as any written
// row, so the copy may be taken any time after the start.
struct gramBuild {
  gramIndex since;
};

// The cached rows of one group. They are kept oldest first, so an insert is an append; queries
// walk them backwards, which gives the newest-first order of unsorted results.
struct groupRows {
  std::vector<row> rows;
  // Sorted by key; a key without a column of its own (beyond maxColumns) keeps its cells in
  // `overflow`, under the row's id, so a file with thousands of keys costs memory per value only.
  std::vector<attrColumn> columns;
  std::unordered_map<int64_t, std::vector<std::pair<std::string, cell>>> overflow;
  static constexpr size_t maxColumns = 64;
  textArena texts;

  // Room for n rows in every column, present and future.
  void reserve(size_t n);
  // n rows with room to spare, so the first inserts after a load or a batch append instead of
  // moving every row.
  static size_t withRoom(size_t n) { return n + n / 16 + 64; }
  // A new row without attributes, at the end or at pos.
  row& appendRow(int64_t id);
  // While loading or appending a batch: a row at the end that the columns catch up with as its
  // cells are set, and the columns brought to every row at the end. Nothing else may touch the
  // group in between.
  row& loadRow(int64_t id);
  void finishLoad();
  row& insertRow(size_t pos, int64_t id);
  // New rows without attributes for ids (ascending, none of them here), each put where its id
  // belongs among rows kept in id order, in one pass over the rows and columns; gives their
  // positions, in the order of ids.
  std::vector<size_t> insertRowsInOrder(const std::vector<int64_t>& ids);
  void eraseRow(size_t pos);
  // Removes every row whose id is in ids in one pass over the rows and columns; gives how many.
  size_t eraseRows(const std::unordered_set<int64_t>& ids);
  size_t position(const row& r) const { return static_cast<size_t>(&r - rows.data()); }

  // Sets the row's name (and its lower case); lc, when given, is the name already
  // in lower case.
  void setName(row& r, std::string_view name, std::string_view lc = {});
  void setUID(row& r, std::string_view uid) { r.UID = texts.keep(uid); }

  // The row's attributes as a map, replaced whole, or one of them set (absent removes it).
  AttrMap attrs(size_t pos) const;
  void setAttrs(size_t pos, const AttrMap& attrs);
  void setAttr(size_t pos, std::string_view key, const AttrValue& value);
  // Replaces the row's attributes by those of the stored JSON; JSON that is not one object gives
  // none, as decodeAttrs does.
  void setAttrsJson(size_t pos, std::string_view json);

  // The column of a key, or null when the key has none (no value at all, or in `overflow`).
  const attrColumn* column(std::string_view key) const;
  // The cell of a key at a row, wherever it is kept.
  cell cellAt(size_t pos, std::string_view key, const attrColumn* col) const;
  // A text or raw cell's bytes; a cell's value as the map holds it.
  static std::string_view textOf(uint64_t bits);
  static AttrValue valueOf(cell c);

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

  // What a search looks through, for every row: its name and the texts of its cells in the given
  // columns, in lower case with "ё" as "е", one row after another. A line feed follows each text,
  // so no word runs from one text into the next. Made on the first search after a change (or for
  // other columns) instead of on every write: most writes are never searched.
  struct searchIndex {
    std::vector<std::string> keys;  // the columns whose texts it holds
    std::string text;
    std::vector<size_t> starts;   // where each row's part starts in text, then its end
    std::vector<uint64_t> pairs;  // bytePairs of each row's part
    std::string_view of(size_t pos) const { return {text.data() + starts[pos], starts[pos + 1] - starts[pos]}; }
  };
  const searchIndex& searchFor(const std::vector<std::string>& keys);

  // For each row, whether its search text holds every word (at most 255 words). Words common
  // enough to pass most fingerprints are found this way: one look over all the rows' texts end to
  // end instead of one per row. Uses the index searchFor made last.
  std::vector<uint8_t> rowsWithWords(const std::vector<std::string_view>& words);

  // Narrows searches for words of three letters or more; always on but for comparing with the scan.
  bool searchByGrams = true;
  gramIndex grams;
  // Builds `grams` over the names and the texts of these columns.
  void buildGrams(const std::vector<std::string>& keys);
  // Off: a search that finds `grams` missing or out of date builds them first (a group of one's
  // own, as in tests). On: it is answered by the scan meanwhile, and the owner builds them
  // elsewhere (startGramBuild) when gramsWanted says so.
  bool gramsBuiltElsewhere = false;
  std::shared_ptr<gramBuild> building;
  // Whether searches over these columns need trigrams that are neither there nor being built.
  bool gramsWanted(const std::vector<std::string>& keys) const;
  // Starts recording writes for a build over these columns; the build reads a copy made then or
  // later (gramSourceOf, under the owner's lock, as every write is) and may run on any thread;
  // finishGramBuild brings its result in.
  std::shared_ptr<gramBuild> startGramBuild(const std::vector<std::string>& keys);
  gramSource gramSourceOf(const std::vector<std::string>& keys) const;
  // Takes the index built from job's copy, with the writes recorded since; false (nothing changes)
  // when job is no longer this group's build.
  bool finishGramBuild(const std::shared_ptr<gramBuild>& job, gramIndex built);
  // Appends the row's search text (as searchFor keeps it) to out; cols as searchedColumns gives.
  using searchedColumns = std::vector<std::pair<std::string_view, const attrColumn*>>;
  searchedColumns searchedColumnsOf(const std::vector<std::string>& keys) const;
  void appendSearchText(size_t pos, const searchedColumns& cols, std::string& out, std::string& lower) const;

  // Must follow every change of the rows.
  void changed() {
    orders.clear();
    askedOnce.clear();
    search.starts.clear();
  }
  row* find(int64_t id);

  // The index of the key's column, starting the look at hint; made when missing if `make` and
  // there is room. -1 when the key has no column (its cells are in `overflow`, if anywhere).
  ptrdiff_t columnFor(std::string_view key, size_t hint, bool make);
  void setCell(size_t pos, std::string_view key, ptrdiff_t col, cell c);

 private:
  cell keepCell(const AttrValue& value);
  void written(int64_t id) {
    grams.noteWritten(id);
    if (building) building->since.noteWritten(id);
  }
  void gone(int64_t id) {
    grams.noteGone(id);
    if (building) building->since.noteGone(id);
  }
  void moved() {
    grams.noteMoved();
    if (building) building->since.noteMoved();
  }
  void clearAttrs(size_t pos);
  searchIndex search;
  size_t reserved_ = 0;
};

// The columns whose texts a search over these columns looks through, besides the name.
std::vector<std::string> searchedKeys(const std::vector<Field>& columns);

// Filters, sorts and pages cached rows for a query; the page holds copies.
FindResult runQuery(groupRows& group, const Query& query, const std::vector<Field>& columns);

}  // namespace vemra
