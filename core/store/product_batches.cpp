// Writes of many products as one transaction. The cache is patched only after the commit, so a
// failed batch leaves both the file and the cache as they were.

#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/store/versions.h"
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
  std::lock_guard lock(mu_);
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
    for (const auto& [key, value] : w.Values) r->Attrs.set(key, value);
  }
  return {};
}

Status Store::DeleteProducts(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    auto st = db_->prepare("UPDATE products SET deleted=1, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?");
    if (!st) return std::unexpected(st.error());
    int64_t t = nowMS();
    for (int64_t id : ids) {
      st->bindAll(t, id);
      if (auto res = st->run(); !res) return res;
      st->reset();
    }
    if (auto done = tx->commit(); !done) return done;
  }
  cache_.clear();  // the groups read their rows again at the next query
  return {};
}

Status Store::RestoreProducts(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  {
    auto tx = db_->begin();
    if (!tx) return std::unexpected(tx.error());
    auto st = db_->prepare("UPDATE products SET deleted=0, updated_at=" + nextVersionSQL + ", dirty=1 WHERE id=?");
    if (!st) return std::unexpected(st.error());
    int64_t t = nowMS();
    for (int64_t id : ids) {
      st->bindAll(t, id);
      if (auto res = st->run(); !res) return res;
      st->reset();
    }
    if (auto done = tx->commit(); !done) return done;
  }
  cache_.clear();  // the rows are in no cached group; their groups read them again
  return {};
}

}  // namespace vemra
