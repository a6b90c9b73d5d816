// Writes of many products as one transaction. The cache is patched only after the commit, so a
// failed batch leaves both the file and the cache as they were.

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/base/versions.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/store/product_size.h"
#include "core/text/text.h"

namespace vemra {

Status Store::WriteProducts(const std::vector<ProductWrite>& writes) {
  // Paths and JSON first: a bad key or value fails the batch before anything is written.
  std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> prepared(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    for (const auto& [key, value] : writes[i].Values) {
      auto path = memberPath(key);
      if (!path) return std::unexpected(path.error());
      std::optional<std::string> json;
      if (!IsAbsent(value)) {
        auto encoded = encodeValue(key, value);
        if (!encoded) return std::unexpected(encoded.error());
        json = std::move(*encoded);
      }
      prepared[i].emplace_back(std::move(*path), std::move(json));
    }
  }
  MutexLock lock(&mu_);
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    auto rename = db_->prepare("UPDATE products SET name=?, name_lc=?, updated_at=" + nextVersionSQL +
                               ", dirty=1 WHERE id=?");
    if (!rename) return std::unexpected(rename.error());
    auto set = db_->prepare("UPDATE products SET attrs=json_set(attrs, ?, json(?)), updated_at=" + nextVersionSQL +
                            ", dirty=1 WHERE id=?");
    if (!set) return std::unexpected(set.error());
    auto remove = db_->prepare("UPDATE products SET attrs=json_remove(attrs, ?), updated_at=" + nextVersionSQL +
                               ", dirty=1 WHERE id=?");
    if (!remove) return std::unexpected(remove.error());
    int64_t t = nowMS();
    for (size_t i = 0; i < writes.size(); ++i) {
      const ProductWrite& w = writes[i];
      if (w.Name) {
        rename->bindAll(*w.Name, text::ToLower(*w.Name), t, w.ID);
        if (auto res = rename->run(); !res) return res;
        rename->reset();
      }
      for (const auto& [path, json] : prepared[i]) {
        if (json) {
          set->bindAll(path, *json, t, w.ID);
          if (auto res = set->run(); !res) return res;
          set->reset();
        } else {
          remove->bindAll(path, t, w.ID);
          if (auto res = remove->run(); !res) return res;
          remove->reset();
        }
      }
    }
    if (auto st = tx->commit(); !st) return st;
  }
  for (const ProductWrite& w : writes) {
    auto [group, r] = cachedRow(w.ID);
    if (!r) continue;
    if (w.Name) group->setName(*r, *w.Name);
    for (const auto& [key, value] : w.Values) group->setAttr(group->position(*r), key, value);
  }
  return {};
}

Result<std::vector<int64_t>> Store::InsertProducts(int64_t groupID, const std::vector<ImportedRow>& rows,
                                                   const ImportProgressFn& progress) {
  std::vector<std::string> json(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto encoded = encodeAttrs(rows[i].Attrs);
    if (!encoded) return std::unexpected(encoded.error());
    if (ProductTooBig(rows[i].Name, encoded->size())) return fail(ProductTooBigText(rows[i].Name));
    json[i] = std::move(*encoded);
  }
  MutexLock lock(&mu_);
  // Room for the new rows in the loaded group is made on a second thread while the rows are
  // written: growing every column of a large group moves megabytes, work the write need not wait
  // for. The lock keeps queries off the group meanwhile; only its capacity changes, so a failed
  // write leaves its rows as they were. Declared after the lock: an early return joins it first.
  groupRows* loaded = nullptr;
  if (auto it = cache_.find(groupID); it != cache_.end()) loaded = &it->second;
  std::jthread room;
  if (loaded && loaded->rows.capacity() < loaded->rows.size() + rows.size()) {
    room = std::jthread([loaded, needed = loaded->rows.size() + rows.size()] {
      loaded->reserve(groupRows::withRoom(needed));
    });
  }
  std::vector<int64_t> ids(rows.size());
  std::vector<std::string> uids(rows.size()), lower(rows.size());
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    auto st = db_->prepare(
        "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    int64_t t = nowMS();
    UIDMaker uid;
    for (size_t done = 0; done < rows.size(); ++done) {
      size_t i = rows.size() - 1 - done;  // the last row first, so the first row is the newest
      uids[i] = uid.next();
      text::ToLowerInto(rows[i].Name, lower[i]);
      st->bindAll(uids[i], groupID, rows[i].Name, lower[i], json[i], t, t);
      if (auto res = st->run(); !res) return std::unexpected(res.error());
      ids[i] = db_->lastInsertId();
      st->reset();
      if (progress && done % 1000 == 0 && !progress(static_cast<int64_t>(done))) return fail("вставка отменена");
    }
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  }
  if (room.joinable()) room.join();
  if (loaded) {
    // Appended as a load reads rows, from the JSON just written: the columns catch up once at the
    // end instead of growing by a cell per row, and the cache holds what a load would.
    groupRows& group = *loaded;
    for (size_t done = 0; done < rows.size(); ++done) {
      size_t i = rows.size() - 1 - done;
      row& fresh = group.loadRow(ids[i]);
      group.setUID(fresh, uids[i]);
      group.setName(fresh, rows[i].Name, lower[i]);
      group.setAttrsJson(group.rows.size() - 1, json[i]);
    }
    group.finishLoad();
    group.changed();
  }
  if (progress) progress(static_cast<int64_t>(rows.size()));
  return ids;
}

Status Store::setDeletedLocked(const std::vector<int64_t>& ids, bool deleted) {
  auto st = db_->prepare("UPDATE products SET deleted=?, updated_at=" + nextVersionSQL +
                         ", dirty=1 WHERE id=? AND deleted=?");
  if (!st) return std::unexpected(st.error());
  int64_t t = nowMS();
  for (int64_t id : ids) {
    st->bindAll(deleted ? 1 : 0, t, id, deleted ? 0 : 1);
    if (auto res = st->run(); !res) return res;
    st->reset();
  }
  return {};
}

Status Store::DeleteProducts(const std::vector<int64_t>& ids) {
  MutexLock lock(&mu_);
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto st = setDeletedLocked(ids, true); !st) return st;
    if (auto done = tx->commit(); !done) return done;
  }
  std::unordered_set<int64_t> gone(ids.begin(), ids.end());
  for (auto& [groupID, group] : cache_) {
    if (group.eraseRows(gone) > 0) group.changed();
  }
  return {};
}

Status Store::RestoreProducts(const std::vector<int64_t>& ids) {
  MutexLock lock(&mu_);
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto st = setDeletedLocked(ids, false); !st) return st;
    if (auto done = tx->commit(); !done) return done;
  }
  // The rows go back into their loaded groups as a load would place them (in id order), so an undo
  // of a deletion does not read a large group again.
  auto st = db_->prepare("SELECT group_id, uid, name, name_lc, attrs FROM products WHERE id=? AND deleted=0");
  if (!st) {
    cache_.clear();
    return {};
  }
  struct restored {
    int64_t id;
    std::string uid, name, lc, attrs;
  };
  std::unordered_map<int64_t, std::vector<restored>> byGroup;
  for (int64_t id : ids) {
    st->bindAll(id);
    auto found = st->step();
    if (!found) {
      cache_.clear();  // unread: every group reads its rows again at the next query
      return {};
    }
    if (*found) {
      auto group = cache_.find(st->i64(0));
      if (group != cache_.end() && !group->second.find(id)) {
        byGroup[group->first].push_back(
            {id, std::string(st->text(1)), std::string(st->text(2)), std::string(st->text(3)), std::string(st->text(4))});
      }
    }
    st->reset();
  }
  for (auto& [groupID, back] : byGroup) {
    groupRows& group = cache_.at(groupID);
    std::ranges::sort(back, {}, &restored::id);
    back.erase(std::ranges::unique(back, {}, &restored::id).begin(), back.end());
    bool inOrder = std::ranges::is_sorted(group.rows, {}, &row::ID);
    if (!inOrder) {  // a file whose ids are out of order: the group reads its rows again
      cache_.erase(groupID);
      continue;
    }
    std::vector<int64_t> backIDs;
    for (const restored& r : back) backIDs.push_back(r.id);
    std::vector<size_t> positions = group.insertRowsInOrder(backIDs);
    for (size_t i = 0; i < back.size(); ++i) {
      row& r = group.rows[positions[i]];
      group.setUID(r, back[i].uid);
      group.setName(r, back[i].name, back[i].lc);
      group.setAttrsJson(positions[i], back[i].attrs);
    }
    group.changed();
  }
  return {};
}

}  // namespace vemra
