// Groups (the tabs of a catalogue) and their columns.

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/base/versions.h"
#include "core/fields/fields.h"
#include "core/store/column_rules.h"
#include "core/store/store.h"

namespace vemra {
// "c" and the current Unix time in nanoseconds in base 36. A key made in the same nanosecond as
// the previous one (or with the clock set back) takes the next number, so keys stay unique.
std::string generatedColumnKey() {
  static std::mutex m;
  static uint64_t last = 0;
  uint64_t ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  {
    std::lock_guard lock(m);
    if (ns <= last) ns = last + 1;
    last = ns;
  }
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[ns % 36]);
    ns /= 36;
  } while (ns);
  return "c" + digits;
}

Result<std::vector<Group>> Store::Groups(std::optional<int64_t> countUpTo) {
  // A loaded group's count is its cached rows, which every write keeps in step with the file;
  // counting in the file walks an index entry per product, a tenth of a second at a million, and
  // the window asks after every write, as its query of the page starts. Only when the cache is
  // free within a query's time, and not waited for at all while a load holds it: a load in
  // progress must not hold up the window.
  std::unordered_map<int64_t, int64_t> cachedCounts;
  if (mu_.TryLockFor(std::chrono::milliseconds(20))) {
    changedElsewhereLocked();  // another program's writes drop the cache first
    for (const auto& [id, group] : cache_) cachedCounts[id] = static_cast<int64_t>(group.rows.size());
    mu_.Unlock();
  }
  std::vector<Group> groups;
  {
    // The statement holds the connection until it ends: before the counts, not after them.
    auto st = db_->prepare("SELECT id, uid, name, preset FROM item_groups WHERE deleted=0 ORDER BY sort, uid");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      groups.push_back(Group{st->i64(0), std::string(st->text(1)), std::string(st->text(2)),
                             std::string(st->text(3)), 0});
    }
  }
  std::unique_ptr<sqlite::Connection> reader;  // opened for the first group counted in full
  for (auto& g : groups) {
    if (auto it = cachedCounts.find(g.ID); it != cachedCounts.end()) {
      g.Count = it->second;
      continue;
    }
    if (countUpTo) {
      // Walks at most one index entry past the limit.
      auto count = db_->queryInt(
          "SELECT COUNT(*) FROM (SELECT 1 FROM products WHERE group_id=? AND deleted=0 LIMIT ?)", g.ID, *countUpTo + 1);
      if (!count) return std::unexpected(count.error());
      g.Count = *count > *countUpTo ? uncountedGroup : *count;
      continue;
    }
    // Counted on a read-only connection of its own, as the load reads: the walk takes a tenth of a
    // second at a million products, which every statement of the window would wait out on the
    // catalogue's connection. Either connection sees the same committed rows.
    if (!reader) {
      if (auto opened = sqlite::Connection::openReader(path_)) reader = std::move(*opened);
    }
    sqlite::Connection& conn = reader ? *reader : *db_;
    auto count = conn.queryInt("SELECT COUNT(*) FROM products WHERE group_id=? AND deleted=0", g.ID);
    if (!count) return std::unexpected(count.error());
    g.Count = *count;
  }
  return groups;
}

Result<int64_t> Store::CreateGroup(std::string_view name, std::string_view preset) {
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto st = db_->exec(
          "INSERT INTO item_groups(uid, name, preset, sort, updated_at) "
          "VALUES(?, ?, ?, (SELECT COALESCE(MAX(sort), 0) + 1 FROM item_groups), ?)",
          NewUID(), name, preset, nowMS());
      !st) {
    return std::unexpected(st.error());
  }
  int64_t id = db_->lastInsertId();
  auto columns = PresetFields(preset);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (auto st = insertField(*db_, id, static_cast<int64_t>(i), columns[i]); !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return id;
}

Status Store::insertField(sqlite::Connection& execer, int64_t groupID, int64_t sort, const Field& field) {
  if (!isColumnKey(field.Key)) return fail("плохой ключ колонки " + quoted(field.Key));
  return execer.exec(
      "INSERT INTO group_fields(uid, group_id, key, title, type, unit, required, system, options, parser, sort, "
      "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      NewUID(), groupID, field.Key, field.Title, field.Type, field.Unit, field.Required ? 1 : 0,
      field.System ? 1 : 0, joinOptions(field.Options), field.Parser, sort, nowMS());
}

Status Store::RenameGroup(int64_t id, std::string_view name) {
  return db_->exec("UPDATE item_groups SET name=?, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?", name,
                   nowMS(), id);
}

Status Store::DeleteGroup(int64_t id) {
  MutexLock lock(&mu_);
  cache_.erase(id);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  // One version for the group and everything in it, later than each of their own. Rows deleted
  // before count too: bringing the group back revives exactly the rows that carry this version, so
  // a product deleted earlier in the same millisecond must not share it.
  int64_t t = nowMS();
  for (const auto& [table, where] : {std::pair{"products", "group_id=?"}, std::pair{"group_fields", "group_id=?"},
                                     std::pair{"item_groups", "id=?"}}) {
    auto later = db_->queryInt(batchVersionSQL(table, where), t, id);
    if (!later) return std::unexpected(later.error());
    t = *later;
  }
  // The version doubles as the mark of this deletion: merges may change the rows' versions later
  // (a sync stamps them in the service's time), never the mark.
  for (const char* sql : {
           "UPDATE products SET deleted=1, updated_at=?1, dirty=1, deleted_with=?1 WHERE group_id=?2 AND deleted=0",
           "UPDATE group_fields SET deleted=1, updated_at=?1, dirty=1, deleted_with=?1 WHERE group_id=?2 AND deleted=0",
       }) {
    if (auto st = db_->exec(sql, t, id); !st) return st;
  }
  if (auto st =
          db_->exec("UPDATE item_groups SET deleted=1, updated_at=?1, dirty=1, deleted_with=?1 WHERE id=?2", t, id);
      !st) {
    return st;
  }
  return tx->commit();
}

Status Store::RestoreGroup(int64_t id) {
  MutexLock lock(&mu_);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  auto deletedAt = db_->queryInt("SELECT updated_at FROM item_groups WHERE id=? AND deleted=1", id);
  if (!deletedAt) return std::unexpected(deletedAt.error());
  if (!*deletedAt) return {};  // live already (brought back elsewhere meanwhile)
  if (auto st = reviveGroupRowsLocked(id, *deletedAt, /*groupRowToo=*/true); !st) return st;
  return tx->commit();
}

Status Store::reviveGroupRowsLocked(int64_t groupID, int64_t deletedAt, bool groupRowToo) {
  // A local write like any other: later than the deletion it undoes (whose clock may run ahead of
  // ours) and than the group's own version, or the service would keep the deletion as newer.
  auto t = db_->queryInt(batchVersionSQL("item_groups", "id=?"), std::max(nowMS(), deletedAt + 1), groupID);
  if (!t) return std::unexpected(t.error());
  if (groupRowToo) {
    if (auto st = db_->exec("UPDATE item_groups SET deleted=0, updated_at=?, dirty=1 WHERE id=?", *t, groupID); !st) {
      return st;
    }
  }
  // The rows the group's deletion here took away, by its mark; a deletion made elsewhere (no mark)
  // by its version. A column whose key was taken meanwhile by a new live column stays deleted.
  auto mark = db_->queryInt("SELECT deleted_with FROM item_groups WHERE id=?", groupID);
  if (!mark) return std::unexpected(mark.error());
  for (const char* table : {"group_fields", "products"}) {
    const std::string verb = std::string_view(table) == "group_fields" ? "UPDATE OR IGNORE " : "UPDATE ";
    auto st =
        db_->exec(verb + table +
                      " SET deleted=0, updated_at=?1, dirty=1, deleted_with=0 WHERE group_id=?2 AND "
                      "deleted=1 AND (CASE WHEN ?4<>0 THEN deleted_with=?4 ELSE deleted_with=0 AND updated_at=?3 END)",
                  *t, groupID, deletedAt, *mark);
    if (!st) return st;
  }
  if (auto st = db_->exec("UPDATE item_groups SET deleted_with=0 WHERE id=?", groupID); !st) return st;
  cache_.erase(groupID);  // rows come back in the middle of the group's order
  return {};
}

Result<std::vector<Field>> Store::Fields(int64_t groupID) {
  auto st = db_->prepare("SELECT id, group_id, " + std::string(columnCellsSQL) +
                         " FROM group_fields WHERE group_id=? AND deleted=0 ORDER BY sort, uid");
  if (!st) return std::unexpected(st.error());
  st->bindAll(groupID);
  std::vector<Field> fields;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Field f;
    f.ID = st->i64(0);
    f.GroupID = st->i64(1);
    readColumnCells(*st, 2, f);
    fields.push_back(std::move(f));
  }
  return fields;
}

Status Store::AddField(int64_t groupID, Field field) {
  field.Key = generatedColumnKey();
  auto maxSort = db_->queryInt("SELECT COALESCE(MAX(sort), 0) + 1 FROM group_fields WHERE group_id=?", groupID);
  return insertField(*db_, groupID, maxSort.value_or(0), field);
}

Status Store::UpdateField(const Field& field) {
  return db_->exec("UPDATE group_fields SET title=?, required=?, unit=?, options=?, updated_at=" + nextVersionSQL +
                       ", dirty=1 WHERE id=?",
                   field.Title, field.Required ? 1 : 0, field.Unit, joinOptions(field.Options), nowMS(), field.ID);
}

Status Store::DeleteField(const Field& field) {
  if (field.System) return fail("базовую колонку «" + field.Title + "» удалить нельзя");
  return db_->exec("UPDATE group_fields SET deleted=1, key=" + std::string(deletedKeySQL) +
                       ", updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?",
                   nowMS(), field.ID);
}

Status Store::RestoreField(const Field& field) {
  MutexLock lock(&mu_);
  cache_.erase(field.GroupID);
  return db_->exec("UPDATE group_fields SET deleted=0, key=" + std::string(revivedKeySQL) +
                       ", updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=? AND deleted=1",
                   nowMS(), field.ID);
}

}  // namespace vemra
