// The sync engine: sends rows changed here, fetches rows changed elsewhere, matched by uid.
//
// A row that is dirty here is never overwritten by a received one: the local change wins and
// goes out with the next run.

#include "core/sync/sync.h"

#include <charconv>
#include <unordered_map>

#include "core/catalogs/catalogs.h"
#include "core/cloud/cloud.h"
#include "core/store/attrs_json.h"
#include "core/store/column_rules.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace vemra {
namespace {

constexpr int64_t productsPerBatch = 2000;
constexpr int64_t pullPageSize = 2000;
constexpr int pushRounds = 10000;

int64_t readRevision(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

int64_t Store::PendingCount() {
  int64_t total = 0;
  for (const char* table : {"item_groups", "group_fields", "products"}) {
    total += db_->queryInt(std::string("SELECT COUNT(*) FROM ") + table + " WHERE dirty=1").value_or(0);
  }
  return total;
}

Result<SyncBatch> Store::dirtyBatch(int64_t productLimit) {
  SyncBatch batch;
  {
    auto st = db_->prepare("SELECT uid, name, preset, sort, updated_at, deleted FROM item_groups WHERE dirty=1");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      batch.Groups.push_back(SyncGroup{std::string(st->text(0)), std::string(st->text(1)), std::string(st->text(2)),
                                       st->i64(3), st->i64(4), st->i64(5) != 0});
    }
  }
  {
    auto st = db_->prepare(
        "SELECT f.uid, g.uid, f.key, f.title, f.type, f.unit, f.required, f.system, f.options, f.parser, f.sort, "
        "f.updated_at, f.deleted FROM group_fields f JOIN item_groups g ON g.id=f.group_id WHERE f.dirty=1");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      SyncField f;
      f.UID = st->text(0);
      f.GroupUID = st->text(1);
      f.Key = st->text(2);
      f.Title = st->text(3);
      f.Type = st->text(4);
      f.Unit = st->text(5);
      f.Required = st->i64(6) == 1;
      f.System = st->i64(7) == 1;
      f.Options = splitOptions(st->text(8));
      f.Parser = st->text(9);
      f.Sort = st->i64(10);
      f.UpdatedAt = st->i64(11);
      f.Deleted = st->i64(12) != 0;
      batch.Fields.push_back(std::move(f));
    }
  }
  {
    auto st = db_->prepare(
        "SELECT p.uid, g.uid, p.name, p.attrs, p.created_at, p.updated_at, p.deleted "
        "FROM products p JOIN item_groups g ON g.id=p.group_id WHERE p.dirty=1 LIMIT ?");
    if (!st) return std::unexpected(st.error());
    st->bindAll(productLimit);
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      SyncProduct p;
      p.UID = st->text(0);
      p.GroupUID = st->text(1);
      p.Name = st->text(2);
      if (auto attrs = decodeAttrs(st->text(3))) p.Attrs = std::move(*attrs);
      p.CreatedAt = st->i64(4);
      p.UpdatedAt = st->i64(5);
      p.Deleted = st->i64(6) != 0;
      batch.Products.push_back(std::move(p));
    }
  }
  return batch;
}

Status Store::markClean(const SyncBatch& batch) {
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  // Only the version that was sent is marked: a row changed since keeps dirty=1.
  auto clean = [&](const char* table, const auto& rows) -> Status {
    if (rows.empty()) return {};
    auto st = db_->prepare(std::string("UPDATE ") + table + " SET dirty=0 WHERE uid=? AND updated_at=?");
    if (!st) return std::unexpected(st.error());
    for (const auto& r : rows) {
      st->bindAll(r.UID, r.UpdatedAt);
      if (auto res = st->run(); !res) return res;
      st->reset();
    }
    return {};
  };
  if (auto st = clean("item_groups", batch.Groups); !st) return st;
  if (auto st = clean("group_fields", batch.Fields); !st) return st;
  if (auto st = clean("products", batch.Products); !st) return st;
  return tx->commit();
}

Status Store::applyChanges(const SyncBatch& batch) {
  if (batch.Len() == 0) return {};
  std::lock_guard lock(mu_);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());

  for (const auto& g : batch.Groups) {
    auto st = db_->exec(
        "INSERT INTO item_groups(uid, name, preset, sort, updated_at, deleted, dirty) VALUES(?, ?, ?, ?, ?, ?, 0) "
        "ON CONFLICT(uid) DO UPDATE SET name=excluded.name, preset=excluded.preset, sort=excluded.sort, "
        "updated_at=excluded.updated_at, deleted=excluded.deleted, dirty=0 WHERE item_groups.dirty=0",
        g.UID, g.Name, g.Preset, g.Sort, g.UpdatedAt, g.Deleted ? 1 : 0);
    if (!st) return std::unexpected(wrap("группа " + g.UID, st.error()));
  }

  std::unordered_map<std::string, int64_t> groupIDs;  // deleted groups included
  auto localGroup = [&](const std::string& uid) -> int64_t {
    if (auto it = groupIDs.find(uid); it != groupIDs.end()) return it->second;
    int64_t id = db_->queryInt("SELECT id FROM item_groups WHERE uid=?", uid).value_or(0);
    if (id) groupIDs.emplace(uid, id);
    return id;
  };

  for (const auto& f : batch.Fields) {
    int64_t groupID = localGroup(f.GroupUID);
    if (!groupID || !isColumnKey(f.Key)) continue;  // unknown group or a key we would never make
    auto st = db_->exec(
        "INSERT INTO group_fields(uid, group_id, key, title, type, unit, required, system, options, parser, sort, "
        "updated_at, deleted, dirty) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
        "ON CONFLICT(uid) DO UPDATE SET group_id=excluded.group_id, key=excluded.key, title=excluded.title, "
        "type=excluded.type, unit=excluded.unit, required=excluded.required, system=excluded.system, "
        "options=excluded.options, parser=excluded.parser, sort=excluded.sort, updated_at=excluded.updated_at, "
        "deleted=excluded.deleted, dirty=0 WHERE group_fields.dirty=0",
        f.UID, groupID, f.Key, f.Title, f.Type, f.Unit, f.Required ? 1 : 0, f.System ? 1 : 0, joinOptions(f.Options),
        f.Parser, f.Sort, f.UpdatedAt, f.Deleted ? 1 : 0);
    if (!st) {
      if (st.error().text().find("UNIQUE") != std::string::npos) continue;  // the key is taken in that group
      return std::unexpected(wrap("колонка " + f.Key, st.error()));
    }
  }

  if (!batch.Products.empty()) {
    auto st = db_->prepare(
        "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at, deleted, dirty) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0) "
        "ON CONFLICT(uid) DO UPDATE SET group_id=excluded.group_id, name=excluded.name, name_lc=excluded.name_lc, "
        "attrs=excluded.attrs, updated_at=excluded.updated_at, deleted=excluded.deleted, dirty=0 "
        "WHERE products.dirty=0");
    if (!st) return std::unexpected(st.error());
    for (const auto& p : batch.Products) {
      int64_t groupID = localGroup(p.GroupUID);
      if (!groupID) continue;
      auto attrs = encodeAttrs(p.Attrs);
      if (!attrs) return std::unexpected(wrap("товар " + p.UID, attrs.error()));
      st->bindAll(p.UID, groupID, p.Name, text::ToLower(p.Name), *attrs, p.CreatedAt ? p.CreatedAt : p.UpdatedAt,
                  p.UpdatedAt, p.Deleted ? 1 : 0);
      if (auto res = st->run(); !res) return std::unexpected(wrap("товар " + p.UID, res.error()));
      st->reset();
    }
  }

  if (auto st = tx->commit(); !st) return st;
  cache_.clear();  // every group is read again from the file at its next query
  return {};
}

std::pair<SyncResult, Status> Store::Sync(const Cloud& cloud, const ProgressFn& progress) {
  SyncResult result;
  std::string catalogUID = CatalogUID();

  for (int round = 0; round < pushRounds; ++round) {
    auto batch = dirtyBatch(productsPerBatch);
    if (!batch) return {result, std::unexpected(batch.error())};
    if (batch->Len() == 0) break;
    auto pushed = cloud.Push(catalogUID, *batch);
    if (!pushed) return {result, std::unexpected(pushed.error())};
    if (auto st = markClean(*batch); !st) return {result, st};
    result.Pushed += pushed->Applied;
    if (progress) progress(result.Pushed);
    result.Skipped += pushed->Skipped;
  }

  int64_t since = readRevision(Setting("cloud_rev"));
  while (true) {
    auto page = cloud.Changes(catalogUID, since, pullPageSize);
    if (!page) return {result, std::unexpected(page.error())};
    if (auto st = applyChanges(page->Batch); !st) return {result, st};
    bool advanced = page->Next > since;
    if (advanced) {
      (void)SetSetting("cloud_rev", std::to_string(page->Next));
      since = page->Next;
    }
    result.Pulled += static_cast<int64_t>(page->Batch.Len());
    if (progress) progress(result.Pushed + result.Pulled);
    if (!page->More) break;
    // A service that keeps saying "more" without moving on would make this loop for ever.
    if (!advanced) return {result, fail("сервер не продвигает ревизию изменений (" + std::to_string(since) + ")")};
  }
  return {result, {}};
}

std::pair<SyncResult, Status> Store::UploadToCloud(const Cloud& cloud, std::string_view name,
                                                   const ProgressFn& progress) {
  if (auto st = cloud.CreateCatalog(CatalogUID(), name); !st) return {SyncResult{}, st};
  (void)SetSetting("cloud_linked", "1");
  return Sync(cloud, progress);
}

Result<std::string> DownloadFromCloud(const Cloud& cloud, const std::string& directory, const CloudCatalog& catalog,
                                      const ProgressFn& progress) {
  auto free = FreeCatalogPath(directory, catalog.Name);
  if (!free) return std::unexpected(free.error());
  std::string path = free->Path;
  auto store = Open(path);
  if (!store) {
    (void)DeleteCatalog(path);  // SQLite may have created the file before failing
    return std::unexpected(store.error());
  }
  (void)(*store)->SetSetting("catalog_uid", catalog.UID);
  (void)(*store)->SetSetting("cloud_linked", "1");
  (void)(*store)->SetSetting("cloud_rev", "0");
  auto [result, st] = (*store)->Sync(cloud, progress);
  (void)(*store)->Close();
  store->reset();
  if (!st) {
    (void)DeleteCatalog(path);
    return std::unexpected(st.error());
  }
  return path;
}

}  // namespace vemra
