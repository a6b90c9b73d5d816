#pragma once
// The unit of synchronisation: one cell of a row (a product's name, one attribute, its group, its
// deletion; a column's title, type, …; a group's name, …), each with the stamp of its last
// change. Two versions of a row merge cell by cell, the later stamp winning; the result depends
// on neither the order nor the number of merges, so every copy and the service end equal
// however syncs overlap. The service applies the same rule (docs/protocol.md).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/model.h"

namespace vemra::cells {

// Milliseconds since the Unix epoch on the service's clock.
using Stamp = int64_t;

// The member name of an attribute's cell: "attrs." and the column key.
inline constexpr std::string_view AttrPrefix = "attrs.";
inline constexpr std::string_view DeletedCell = "deleted";

// Orders two values of one cell, so that equal stamps still pick the same winner everywhere:
// absent < boolean < number < text < other JSON; within a kind by value (texts bytewise).
int CompareValues(const AttrValue& a, const AttrValue& b);

struct Cell {
  std::string name;
  AttrValue value;  // absent for an attribute that was cleared
  Stamp stamp = 0;
  // This copy's own: its value was typed here and the cloud has not yet confirmed it. Known to
  // this copy only; not part of the cell's identity.
  bool own = false;
  Stamp before = 0;  // of an own cell: the stamp the cell had when it was changed here, 0 for none
  bool operator==(const Cell& other) const {
    return name == other.name && stamp == other.stamp && CompareValues(value, other.value) == 0;
  }
};

// A row's cells in name order.
using Row = std::vector<Cell>;

// The winner of two versions of one cell: the later stamp; for equal stamps the greater value.
const Cell& Later(const Cell& a, const Cell& b);

// Both rows' cells, each the later of its two versions. A deletion that is older than an edit of
// another cell of the row is undone by that edit: the row lives, as of the edit's stamp.
Row Merge(const Row& a, const Row& b);

// Sorts by name and undoes an older deletion as Merge does; rows built by hand go through it.
void Normalise(Row& row);

// The latest stamp of the row, 0 for none.
Stamp Latest(const Row& row);

// True when every cell holds a value and all share one stamp: the row's own time says it all.
bool Uniform(const Row& row);

// Values that lost a merge to a later edit of the same cell: the own cells of `local` whose
// value the merge replaced (typed here, replaced from elsewhere), and the cells of `remote` that
// an own cell of `local` replaced although this copy had not seen them when it was changed.
struct Lost {
  Cell cell;          // the value that lost, with its stamp
  Stamp replacedAt;   // the stamp of the value that won
  bool typedHere;
};
std::vector<Lost> Replaced(const Row& local, const Row& remote, const Row& merged);

// --- what a copy remembers of each cell: the stamp and a hash of the value it belongs to ---

// A change made here is seen as a cell whose value no longer hashes to the one remembered.
uint64_t ValueHash(const AttrValue& v);

struct Remembered {
  std::string name;
  Stamp stamp = 0;
  uint64_t hash = 0;
  bool own = false;
  Stamp before = 0;
};

// Stored as one text per row: "name stamp hash" lines, " *before" after those of own cells (cell
// names hold no spaces or line breaks).
std::string EncodeRemembered(const std::vector<Remembered>& cells);
std::vector<Remembered> DecodeRemembered(std::string_view text);
std::vector<Remembered> RememberRow(const Row& row);

// How this copy stamps its own changes: its clock corrected by the offset to the service's clock
// last seen, never in the corrected future and always after the stamp the cell had.
struct Clock {
  int64_t offset = 0;  // service time minus local time
  int64_t localNow = 0;
  Stamp stampFor(int64_t localChangeTime, Stamp before) const;
};

// The cells of a row as this copy holds them: `current` values (name order, absent ones left
// out) against what it remembers. A cell whose value still hashes as remembered keeps its stamp;
// any other was changed here and takes a new stamp from `clock` at `changedAt` (local time), and
// is own. A
// row never stamped (from before cells had stamps) takes `rowStamp` for its cells when it is
// clean, or is all changed when dirty.
// `changedAt` may be refined per cell by `cellTimes` (name order): when each cell last changed here.
Row LocalRow(const std::vector<std::pair<std::string, AttrValue>>& current, const std::vector<Remembered>& remembered,
             bool dirty, int64_t changedAt, Stamp rowStamp, const Clock& clock,
             const std::vector<std::pair<std::string, int64_t>>& cellTimes = {});

}  // namespace vemra::cells
