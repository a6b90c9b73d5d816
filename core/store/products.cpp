// Product writes. Each holds mu from before its statement until the cached group is patched, so a
// concurrent query sees the catalogue either before or after the write.

#include "core/base/versions.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/store/product_size.h"
#include "core/text/text.h"

namespace vemra {
// Writes products to the file first and to memory second: a failed statement returns before any
// loaded group is touched, and a group that isn't loaded needs no patch because its next load
// reads the file. Updates find their row through cachedRow, which calls changed() on the group
// itself, so callers only set the new values. The updating statements also set dirty=1 and bind
// nowMS() to the parameter inside nextVersionSQL.
std::pair<groupRows*, row*> Store::cachedRow(int64_t id) {
  for (auto& [groupID, group] : cache_) {
    if (row* r = group.find(id)) {
      group.changed();
      return {&group, r};
    }
  }
  return {nullptr, nullptr};
}

namespace {

// The file's own refusal of a product too big to send names no product: the message gets its name.
Status namingTooBig(sqlite::Connection& db, Status st, int64_t id) {
  // The size triggers raise exactly ProductTooBigText(""), so comparing whole texts recognises
  // their refusal; any other error passes through unchanged.
  if (st || st.error().text() != ProductTooBigText("")) return st;
  // The aborted statement changed nothing, so this reads the name the product had before the
  // write.
  auto name = db.prepare("SELECT name FROM products WHERE id=?");
  if (!name) return st;
  name->bindAll(id);
  auto found = name->step();
  if (!found || !*found) return st;
  return fail(ProductTooBigText(name->text(0)));
}

}  // namespace

Result<int64_t> Store::Insert(int64_t groupID, std::string_view name, const AttrMap& attrs) {
  auto json = encodeAttrs(attrs);
  if (!json) return std::unexpected(json.error());
  // The limit is 921600 bytes and may be reached exactly: with a 20-byte name, 921580 bytes of
  // JSON pass and 921581 are refused.
  if (ProductTooBig(name, json->size())) return fail(ProductTooBigText(name));
  MutexLock lock(&mu_);
  std::string uid = NewUID();
  int64_t t = nowMS();
  std::string lc = text::ToLower(name);
  // Declared outside the block so that the statement ends, and lets go of the connection, before
  // the cache is patched.
  int64_t id = 0;
  {
    auto st = db_->prepare(
        "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    st->bindAll(uid, groupID, name, lc, *json, t, t);
    if (auto res = st->run(); !res) return std::unexpected(res.error());
    id = db_->lastInsertId();  // read while the statement still holds the connection
  }
  if (auto it = cache_.find(groupID); it != cache_.end()) {
    groupRows& group = it->second;
    // This reference points into the group's rows, so nothing may add or remove rows until the
    // setters below are done.
    row& fresh = group.appendRow(id);  // the newest row: first in unsorted results
    group.setUID(fresh, uid);
    group.setName(fresh, name, lc);
    group.setAttrs(group.position(fresh), attrs);
    group.changed();
  }
  return id;
}

// Replaces the whole attribute set: a stored key missing from attrs is gone afterwards, in the
// file and in memory.
Status Store::UpdateProduct(int64_t id, std::string_view name, const AttrMap& attrs) {
  auto json = encodeAttrs(attrs);
  if (!json) return std::unexpected(json.error());
  if (ProductTooBig(name, json->size())) return fail(ProductTooBigText(name));
  MutexLock lock(&mu_);
  std::string lc = text::ToLower(name);
  if (auto st = db_->exec(
          "UPDATE products SET name=?, name_lc=?, attrs=?, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?",
          name, lc, *json, nowMS(), id);
      !st) {
    return st;
  }
  if (auto [group, r] = cachedRow(id); r) {
    group->setName(*r, name, lc);
    group->setAttrs(group->position(*r), attrs);
  }
  return {};
}

// Edits one member inside the stored JSON, so the full size isn't known here; the trigger checks
// it.
Status Store::SetAttr(int64_t id, std::string_view key, const AttrValue& value) {
  auto path = memberPath(key);
  if (!path) return std::unexpected(path.error());
  MutexLock lock(&mu_);
  Status st;
  if (IsAbsent(value)) {
    st = db_->exec(
        "UPDATE products SET attrs=json_remove(attrs, ?), updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?",
        *path, nowMS(), id);
  } else {
    auto json = encodeValue(key, value);
    if (!json) return std::unexpected(json.error());
    // Without json(?) the bound text would be stored as a JSON string, 5 becoming "5".
    st = db_->exec("UPDATE products SET attrs=json_set(attrs, ?, json(?)), updated_at=" + nextVersionSQL +
                       ", dirty=1 WHERE id=?",
                   *path, *json, nowMS(), id);
  }
  if (!st) return namingTooBig(*db_, st, id);
  if (auto [group, r] = cachedRow(id); r) group->setAttr(group->position(*r), key, value);
  return {};
}

Status Store::Delete(int64_t id) {
  MutexLock lock(&mu_);
  if (auto st = db_->exec("UPDATE products SET deleted=1, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?",
                          nowMS(), id);
      !st) {
    return st;
  }
  for (auto& [groupID, group] : cache_) {
    if (row* r = group.find(id)) {
      // Erasing shifts the later rows, so r must not be used after this.
      group.eraseRow(group.position(*r));
      group.changed();
      return {};
    }
  }
  return {};
}

// Only the id is known here, not the group, so every cached group is dropped.
Status Store::Restore(int64_t id) {
  MutexLock lock(&mu_);
  if (auto st = db_->exec("UPDATE products SET deleted=0, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?",
                          nowMS(), id);
      !st) {
    return st;
  }
  cache_.clear();  // the row is in no cached group; its group reads it again at the next query
  return {};
}

Status Store::SetName(int64_t id, std::string_view name) {
  MutexLock lock(&mu_);
  std::string lc = text::ToLower(name);
  // name_lc must change with name: a load trusts a stored lower case that isn't empty, and search
  // and sorting read it.
  if (auto st = db_->exec("UPDATE products SET name=?, name_lc=?, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?",
                          name, lc, nowMS(), id);
      !st) {
    return namingTooBig(*db_, st, id);
  }
  if (auto [group, r] = cachedRow(id); r) group->setName(*r, name, lc);
  return {};
}

}  // namespace vemra
