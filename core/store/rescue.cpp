// Damaged catalogues: finding the damage, and copying what can still be read into a new file.

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>

#include "core/fields/fields.h"
#include "core/store/store.h"

namespace vemra {
namespace {

// The tables of a catalogue with the columns that are copied, in the order they are copied.
struct CopiedTable {
  const char* name;
  const char* columns;
  int count;
  const char* values;  // what is written for the columns, from the values read (?1 to ?count)
};
constexpr std::array copiedTables = {
    CopiedTable{"settings", "key, value", 2, "?, ?"},
    CopiedTable{"item_groups", "id, uid, name, preset, sort, updated_at, deleted, dirty", 8, "?, ?, ?, ?, ?, ?, ?, ?"},
    CopiedTable{"group_fields",
                "id, uid, group_id, key, title, type, unit, required, system, options, parser, sort, updated_at, "
                "deleted, dirty",
                15, "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?"},
    // Attributes that are no longer a JSON object are dropped; the product keeps its name.
    CopiedTable{"products", "id, uid, group_id, name, name_lc, attrs, created_at, updated_at, deleted, dirty", 10,
                "?, ?, ?, ?, ?, "
                "CASE WHEN json_valid(?6) THEN CASE WHEN json_type(?6)='object' THEN ?6 ELSE '{}' END ELSE '{}' END, "
                "?, ?, ?, ?"},
};

// Whether a failed write was refused for the row's own content (a broken constraint or value),
// which leaves that row out, rather than for the new file (a full disk), which ends the rescue.
bool refusedRow(const Error& error) {
  const auto* rc = error.detail<sqlite::ResultCode>();
  if (!rc) return false;
  switch (rc->code & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return true;
    default:
      return false;
  }
}

// How often a scan seeks past a damaged region before it gives the table up. Each seek jumps twice
// as far as the one before, so a few dozen cross any range of row ids.
constexpr int maxSeeksPastDamage = 1024;

// Where products whose group was lost are put.
constexpr const char* orphanGroupName = "Восстановленные товары";

struct TableCopy {
  int64_t rows = 0;
  std::optional<Error> unreadable;  // why the table could not be read at all
};

// Copies the readable rows of one table in row id order. Where a scan fails it seeks to ever larger
// row ids past the last row read until the scan reads again, so the rows after a damaged region
// are still saved. Rows that break a constraint of the new file are left out. Only a failure to
// write is an error.
Result<TableCopy> copyTable(sqlite::Connection& from, sqlite::Connection& to, const CopiedTable& table) {
  auto read = from.prepare(std::string("SELECT rowid, ") + table.columns + " FROM " + table.name +
                           " WHERE rowid > ? ORDER BY rowid");
  if (!read) return TableCopy{0, read.error()};
  // The new file already holds its own settings; the old catalogue's identity replaces them.
  const char* verb = std::string_view(table.name) == "settings" ? "INSERT OR REPLACE" : "INSERT OR IGNORE";
  auto write = to.prepare(std::string(verb) + " INTO " + table.name + "(" + table.columns + ") VALUES(" +
                          table.values + ")");
  if (!write) return std::unexpected(write.error());

  TableCopy copied;
  // Row ids above the greatest one the table's rightmost path knows are garbage read from a
  // damaged page.
  int64_t ceiling = std::numeric_limits<int64_t>::max();
  if (auto greatest = from.queryInt(std::string("SELECT max(rowid) FROM ") + table.name); greatest) {
    ceiling = *greatest;
  }
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  int64_t after = lowest;  // the scan reads the rows after this row id
  int64_t last = lowest;   // the greatest row id read in order, which marks where the scan was
  int64_t jump = 1;
  int seeks = 0;
  read->bind(1, after);
  while (true) {
    auto row = read->step();
    if (row && !*row) break;
    if (!row) {
      // Seek past the damage, always further than before, so the scan ends.
      if (++seeks > maxSeeksPastDamage) break;
      int64_t base = std::max(after, last);
      if (base < 0) {
        after = 0;  // the program's row ids start at 1
      } else {
        if (base > std::numeric_limits<int64_t>::max() - jump) break;
        after = base + jump;
        if (jump < std::numeric_limits<int64_t>::max() / 2) jump *= 2;
      }
      read->reset();
      read->bind(1, after);
      continue;
    }
    int64_t rowid = read->i64(0);
    if (rowid > ceiling) continue;
    if (rowid > last) {
      last = rowid;
      jump = 1;
    }
    for (int i = 0; i < table.count; ++i) write->bind(i + 1, read->value(i + 1));
    auto written = write->run();
    if (!written && !refusedRow(written.error())) return std::unexpected(written.error());
    if (written) copied.rows += to.changes();  // 0 for a row read twice
    write->reset();
  }
  return copied;
}

}  // namespace

Result<std::string> Store::FindDamage(std::stop_token stop) {
  // An error that says the file is damaged is the finding itself; any other means no answer.
  auto damageOrError = [](const Error& e) -> Result<std::string> {
    if (sqlite::isDamage(e)) return e.text();
    return std::unexpected(e);
  };
  // On a connection of its own: reading the whole file takes a while, and the window's statements
  // must not wait for it on the catalogue's one connection.
  auto reader = sqlite::Connection::openReader(path_);
  if (!reader) return damageOrError(reader.error());
  (*reader)->stopWhen(std::move(stop));
  // One problem is enough to tell; the check then ends early.
  auto st = (*reader)->prepare("PRAGMA integrity_check(1)");
  if (!st) return damageOrError(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return damageOrError(row.error());
    if (!*row) return std::string();
    std::string_view found = st->text(0);
    if (found == "ok") return std::string();
    if (found.starts_with("*** in database")) {  // the heading of a list of problems, then the first
      size_t eol = found.find('\n');
      if (eol == std::string_view::npos) continue;
      found.remove_prefix(eol + 1);
    }
    return std::string(found);
  }
}

Result<int64_t> Store::RescueFrom(const std::string& damagedPath) {
  auto from = sqlite::Connection::openReadOnly(damagedPath);
  if (!from) return std::unexpected(wrap(damagedPath, from.error()));

  MutexLock lock(&mu_);
  cache_.clear();
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    // A table that cannot be read at all is lost; the others are still saved.
    int unreadable = 0;
    std::optional<Error> firstFailure;
    for (const CopiedTable& table : copiedTables) {
      auto copied = copyTable(**from, *db_, table);
      if (!copied) return std::unexpected(copied.error());
      if (copied->unreadable) {
        ++unreadable;
        if (!firstFailure) firstFailure = wrap(table.name, *copied->unreadable);
      }
    }
    if (unreadable == static_cast<int>(copiedTables.size())) {
      return std::unexpected(wrap("каталог не читается", *firstFailure));
    }
    if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  }
  (void)(*from)->close();

  // Products whose group was lost would be invisible: the group comes back under its old id, so
  // the columns saved for it still apply, with a name that says what happened.
  std::set<int64_t> orphaned;
  {
    auto st = db_->prepare(
        "SELECT DISTINCT group_id FROM products WHERE deleted=0 "
        "AND group_id NOT IN (SELECT id FROM item_groups)");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      orphaned.insert(st->i64(0));
    }
  }
  for (int64_t lost : orphaned) {
    if (auto st = db_->exec(
            "INSERT INTO item_groups(id, uid, name, preset, sort, updated_at) "
            "VALUES(?, ?, ?, '', (SELECT COALESCE(MAX(sort), 0) + 1 FROM item_groups), ?)",
            lost, NewUID(), orphanGroupName, nowMS());
        !st) {
      return std::unexpected(st.error());
    }
  }
  // A group whose columns were all lost gets the base columns of its preset again, so its
  // products show at least their names.
  std::vector<std::pair<int64_t, std::string>> bare;
  {
    auto st = db_->prepare(
        "SELECT id, preset FROM item_groups g WHERE deleted=0 "
        "AND NOT EXISTS (SELECT 1 FROM group_fields f WHERE f.group_id=g.id AND f.deleted=0)");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      bare.emplace_back(st->i64(0), std::string(st->text(1)));
    }
  }
  for (const auto& [groupID, preset] : bare) {
    auto columns = PresetFields(preset);
    for (size_t i = 0; i < columns.size(); ++i) {
      // A key left over from a deleted column of the same name keeps its place; the others come back.
      if (auto st = insertField(*db_, groupID, static_cast<int64_t>(i), columns[i]); !st) {
        if (!refusedRow(st.error())) return std::unexpected(st.error());
      }
    }
  }
  return db_->queryInt("SELECT COUNT(*) FROM products WHERE deleted=0");
}

}  // namespace vemra
