// The sync engine: fetches rows changed elsewhere, sends rows changed here, matched by uid.
//
// Nothing typed on either side is lost without a word:
// - a received product that is also changed here is merged cell by cell with the local one,
//   against the product as last agreed with the cloud (table product_base); where both sides
//   changed the same cell, the side whose row changed later wins;
// - a received column or product whose group is not known yet waits for it, and the stored
//   revision never moves past it;
// - a group that comes back to life elsewhere, or that receives a live product or column while
//   deleted here, comes back whole: with the columns and products deleted together with it.

#include "core/sync/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/catalogs/catalogs.h"
#include "core/cloud/cloud.h"
#include "core/store/attrs_json.h"
#include "core/store/column_rules.h"
#include "core/store/store.h"
#include "core/store/versions.h"
#include "core/text/text.h"

namespace vemra {
namespace {

constexpr int64_t productsPerBatch = 2000;
constexpr int64_t pullPageSize = 2000;
constexpr int pushRounds = 10000;
// Fetch after sending, so that versions the service kept instead of ours come back and are
// merged; a merge leaves rows to send, hence another exchange, at most this many.
constexpr int exchangeRounds = 3;

int64_t readRevision(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// One product's synchronised cells.
struct productCells {
  std::string name;
  AttrMap attrs;
  bool deleted = false;
  bool operator==(const productCells&) const = default;
};

// One cell of a three-way merge: a side that left the cell as it was takes the other's change;
// when both changed it differently, `localLater` decides.
template <class T>
T mergeCell(const T* base, const T& local, const T& remote, bool localLater) {
  if (local == remote) return local;
  if (base && local == *base) return remote;
  if (base && remote == *base) return local;
  return localLater ? local : remote;
}

AttrValue cellOf(const AttrMap& m, const std::string& key) {
  const AttrValue* v = m.find(key);
  return v ? *v : AttrValue{};
}

// Without an agreed state (a product never confirmed by the cloud) an attribute present on one
// side only counts as added there, and the name and deletion go by the later row.
productCells merge(const productCells* base, const productCells& local, const productCells& remote,
                   bool localLater) {
  productCells out;
  out.name = mergeCell(base ? &base->name : nullptr, local.name, remote.name, localLater);
  out.deleted = mergeCell(base ? &base->deleted : nullptr, local.deleted, remote.deleted, localLater);
  const AttrMap none;
  const AttrMap& agreed = base ? base->attrs : none;
  std::vector<std::string> keys;
  for (const auto* m : {&local.attrs, &remote.attrs, &agreed}) {
    for (const auto& [k, v] : *m) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<AttrMap::Entry> entries;
  for (const auto& key : keys) {
    AttrValue b = cellOf(agreed, key);
    AttrValue merged = mergeCell(&b, cellOf(local.attrs, key), cellOf(remote.attrs, key), localLater);
    if (!IsAbsent(merged)) entries.emplace_back(key, std::move(merged));
  }
  out.attrs = AttrMap::fromEntries(std::move(entries));
  return out;
}

// A fetch that fills a catalogue without products (a download) leaves the products' secondary
// indexes out while it writes and builds each once at the end, from sorted keys, instead of
// updating all of them for every row (two of them evaluate JSON paths of the row). Every way out
// builds them again; a process that dies on the way leaves a file whose open creates them.
class deferredProductIndexes {
 public:
  explicit deferredProductIndexes(sqlite::Connection& db) : db_(db) {}
  ~deferredProductIndexes() { (void)restore(); }
  deferredProductIndexes(const deferredProductIndexes&) = delete;
  deferredProductIndexes& operator=(const deferredProductIndexes&) = delete;

  // Drops the indexes when the table is empty; nothing otherwise.
  Status deferIfEmpty() {
    auto any = db_.queryInt("SELECT EXISTS(SELECT 1 FROM products)");
    if (!any) return std::unexpected(any.error());
    if (*any) return {};
    auto tx = db_.begin();
    if (!tx) return std::unexpected(tx.error());
    auto dropped = db_.dropIndexesOf("products");
    if (!dropped) return std::unexpected(dropped.error());
    if (auto st = tx->commit(); !st) return st;
    definitions_ = std::move(*dropped);
    return {};
  }

  Status restore() {
    if (definitions_.empty()) return {};
    auto tx = db_.begin();
    if (!tx) return std::unexpected(tx.error());
    for (const auto& sql : definitions_) {
      if (auto st = db_.exec(sql); !st) return st;
    }
    if (auto st = tx->commit(); !st) return st;
    definitions_.clear();
    return {};
  }

 private:
  sqlite::Connection& db_;
  std::vector<std::string> definitions_;
};

// What writing a received product needs besides the product, worked out before the writer
// takes it: the name in lower case and the attributes as stored.
struct readiedProduct {
  std::string nameLower;
  Result<std::string> attrsJson;
};

readiedProduct readyProduct(const SyncProduct& p) { return {text::ToLower(p.Name), encodeAttrs(p.Attrs)}; }

// Pages of changes fetched ahead of the one being written. Each request goes out as soon as the
// answer before it names its revision (read from the answer's top level before it is decoded),
// and each answer is decoded, by `decode`, on a task of its own: the service, the decoding and
// the writing work at once instead of each waiting for the other. The requests go one after
// another, on one thread; every thread is waited for before the pipeline is gone.
template <class Page>
class changesPipeline {
 public:
  using Decode = std::function<Result<Page>(const ChangesAnswer&)>;
  changesPipeline(const Cloud& cloud, std::string catalogUID, Decode decode)
      : cloud_(cloud), catalogUID_(std::move(catalogUID)), decode_(std::move(decode)) {}
  ~changesPipeline() { stop(); }
  changesPipeline(const changesPipeline&) = delete;
  changesPipeline& operator=(const changesPipeline&) = delete;

  // The page that starts at revision `from`. Pages fetched ahead from another revision (where an
  // answer's decoding disagreed with its top level) are dropped and the page is asked for anew.
  Result<Page> pageAt(int64_t from) {
    std::unique_lock lock(mu_);
    while (true) {
      if (!pages_.empty() && pages_.front().from == from) {
        auto page = std::move(pages_.front().page);
        pages_.pop_front();
        room_.notify_all();
        lock.unlock();
        return page.get();
      }
      if (!pages_.empty() || finished_ || !worker_.joinable()) {
        lock.unlock();
        restart(from);
        lock.lock();
        continue;
      }
      arrived_.wait(lock);
    }
  }

 private:
  static constexpr size_t pagesAhead = 2;

  struct fetchedPage {
    int64_t from;
    std::future<Result<Page>> page;
  };

  void stop() {
    if (!worker_.joinable()) return;
    worker_.request_stop();
    worker_.join();
  }

  void restart(int64_t from) {
    stop();
    pages_.clear();  // no worker is left to touch them
    finished_ = false;
    worker_ = std::jthread([this, from](std::stop_token stop) { fetchFrom(from, stop); });
  }

  void fetchFrom(int64_t from, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto answer = cloud_.FetchChanges(catalogUID_, from, pullPageSize);
      std::optional<ChangesCursor> cursor;
      std::future<Result<Page>> page;
      if (answer) {
        if (answer->Status == 200) cursor = peekChangesCursor(answer->Body);
        page = std::async(std::launch::async, [this, a = std::move(*answer)] { return decode_(a); });
      } else {
        std::promise<Result<Page>> failed;
        failed.set_value(std::unexpected(answer.error()));
        page = failed.get_future();
      }
      std::unique_lock lock(mu_);
      pages_.push_back({from, std::move(page)});
      arrived_.notify_all();
      // Nothing follows the last page, a failure, or a page that does not move on (the writer
      // reports that one); an unreadable top level leaves the next request to the writer too.
      if (!cursor || !cursor->More || cursor->Next <= from) {
        finished_ = true;
        return;
      }
      from = cursor->Next;
      if (!room_.wait(lock, stop, [this] { return pages_.size() < pagesAhead; })) return;
    }
  }

  const Cloud& cloud_;
  const std::string catalogUID_;
  const Decode decode_;
  std::mutex mu_;
  std::condition_variable_any arrived_, room_;
  std::deque<fetchedPage> pages_;
  bool finished_ = false;  // the worker asks for nothing more
  std::jthread worker_;
};

}  // namespace

// A decoded page of changes with its products readied for writing, done beside the decoding:
// off the writer's thread.
struct Store::receivedPage {
  ChangesPage page;
  std::vector<readiedProduct> products;  // one for each of page.Batch.Products

  static Result<receivedPage> decode(const ChangesAnswer& answer) {
    auto page = parseChangesAnswer(answer.Status, answer.Body);
    if (!page) return std::unexpected(page.error());
    receivedPage out{std::move(*page), {}};
    out.products.reserve(out.page.Batch.Products.size());
    for (const auto& p : out.page.Batch.Products) out.products.push_back(readyProduct(p));
    return out;
  }
};

// Rows of a fetch that wait for their group, each with the revision the fetch must not pass
// while it waits (the `since` of the page that brought it).
struct Store::syncFetch {
  struct heldField {
    SyncField f;
    int64_t since;
  };
  struct heldProduct {
    SyncProduct p;
    int64_t since;
  };
  std::vector<heldField> fields;
  std::vector<heldProduct> products;
  int64_t changedHere = 0;  // rows made dirty by merging or reviving: they must be sent
  // Groups live here by a change later than a deletion received for them: the rows deleted with
  // them elsewhere (at that deletion's time) come back once the fetch has brought them.
  std::vector<std::pair<int64_t, int64_t>> keptAlive;

  std::optional<int64_t> oldestHeld() const {
    std::optional<int64_t> out;
    for (const auto& h : fields) out = std::min(out.value_or(h.since), h.since);
    for (const auto& h : products) out = std::min(out.value_or(h.since), h.since);
    return out;
  }
};

int64_t Store::PendingCount() {
  int64_t total = 0;
  for (const char* table : {"item_groups", "group_fields", "products"}) {
    total += db_->queryInt(std::string("SELECT COUNT(*) FROM ") + table + " WHERE dirty=1").value_or(0);
  }
  return total;
}

Result<SyncBatch> Store::dirtyBatch(int64_t productLimit, int64_t& afterID,
                                    std::vector<unreadableProduct>& unreadable, std::vector<int64_t>& productIDs) {
  SyncBatch batch;
  if (afterID == 0) {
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
  if (afterID == 0) {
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
    // Products found unreadable earlier in this run are left out, so the batches move on past them.
    std::string skip;
    for (const auto& u : unreadable) skip += (skip.empty() ? "" : ",") + std::to_string(u.ID);
    auto st = db_->prepare(
        "SELECT p.id, p.uid, g.uid, p.name, p.attrs, p.created_at, p.updated_at, p.deleted "
        "FROM products p JOIN item_groups g ON g.id=p.group_id WHERE p.dirty=1 AND p.id>?" +
        (skip.empty() ? std::string() : " AND p.id NOT IN (" + skip + ")") + " ORDER BY p.id LIMIT ?");
    if (!st) return std::unexpected(st.error());
    st->bindAll(afterID, productLimit);
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      afterID = st->i64(0);
      auto attrs = decodeAttrs(st->text(4));
      if (!attrs) {
        // Sending it would erase its values in the cloud; it waits, named in the run's error.
        unreadable.push_back({st->i64(0), std::string(st->text(1)), std::string(st->text(3))});
        continue;
      }
      SyncProduct p;
      p.UID = st->text(1);
      p.GroupUID = st->text(2);
      p.Name = st->text(3);
      p.Attrs = std::move(*attrs);
      p.CreatedAt = st->i64(5);
      p.UpdatedAt = st->i64(6);
      p.Deleted = st->i64(7) != 0;
      batch.Products.push_back(std::move(p));
      productIDs.push_back(st->i64(0));
    }
  }
  return batch;
}

Status Store::markClean(const SyncBatch& batch, const std::vector<int64_t>& productIDs) {
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  // Only the version that was sent is marked: a row changed since keeps dirty=1. A product keeps
  // its agreed state until a fetch confirms that the cloud kept what was sent.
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
  // Products, thousands a batch, are marked by one statement over the batch's ids and versions
  // (one JSON object): a statement per row costs more in its own start and end than in its write.
  // Each sent row is found by its id, one look-up where its uid would take two (the unary plus
  // keeps the planner off the dirty index). Products are never removed, so an id stays its row's.
  if (batch.Products.empty()) return tx->commit();
  std::string sent = "{";
  for (size_t i = 0; i < batch.Products.size() && i < productIDs.size(); ++i) {
    if (sent.size() > 1) sent += ',';
    sent += '"';
    sent += std::to_string(productIDs[i]);
    sent += "\":";
    sent += std::to_string(batch.Products[i].UpdatedAt);
  }
  sent += '}';
  auto st = db_->exec(
      "UPDATE products SET dirty=0 FROM (SELECT CAST(key AS INTEGER) AS id, value FROM json_each(?)) AS sent "
      "WHERE products.id=sent.id AND products.updated_at=sent.value AND +products.dirty=1",
      sent);
  if (!st) return st;
  return tx->commit();
}

Status Store::reviveGroupLocked(int64_t groupID, int64_t deletedAt, bool groupRowToo, syncFetch& fetch) {
  if (auto st = reviveGroupRowsLocked(groupID, deletedAt, groupRowToo); !st) return st;
  fetch.changedHere += 1;
  return {};
}

Status Store::applyChanges(const receivedPage& received, int64_t since, syncFetch& fetch) {
  const SyncBatch& batch = received.page.Batch;
  const int64_t next = received.page.Next;
  // Never past a row that still waits for its group: it is asked for again next time. A failed
  // write of the revision only means that the page is fetched once more.
  auto keepRevision = [&] {
    if (next <= since) return;
    int64_t safe = std::min(next, fetch.oldestHeld().value_or(next));
    if (safe > readRevision(Setting("cloud_rev"))) (void)SetSetting("cloud_rev", std::to_string(safe));
  };
  if (batch.Len() == 0 && fetch.fields.empty() && fetch.products.empty()) {
    keepRevision();
    return {};
  }
  std::lock_guard lock(mu_);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());

  // A held row that arrives again in a newer version is replaced by it.
  if (!fetch.fields.empty() || !fetch.products.empty()) {
    std::unordered_set<std::string_view> fresh;
    for (const auto& f : batch.Fields) fresh.insert(f.UID);
    std::erase_if(fetch.fields, [&](const auto& h) { return fresh.contains(h.f.UID); });
    fresh.clear();
    for (const auto& p : batch.Products) fresh.insert(p.UID);
    std::erase_if(fetch.products, [&](const auto& h) { return fresh.contains(h.p.UID); });
  }

  // Changes to the cache, made once the transaction has committed.
  std::vector<int64_t> dropGroups;
  struct cachePatch {
    int64_t groupID, id;
    std::string uid;
    productCells cells;
  };
  std::vector<cachePatch> patches;

  for (const auto& g : batch.Groups) {
    if (g.UID.empty()) continue;
    int64_t id = 0, updatedAt = 0;
    bool deleted = false, dirty = false;
    {
      auto st = db_->prepare("SELECT id, deleted, dirty, updated_at FROM item_groups WHERE uid=?");
      if (!st) return std::unexpected(st.error());
      st->bindAll(g.UID);
      auto found = st->step();
      if (!found) return std::unexpected(wrap("группа " + g.UID, found.error()));
      if (*found) {
        id = st->i64(0);
        deleted = st->i64(1) != 0;
        dirty = st->i64(2) != 0;
        updatedAt = st->i64(3);
      }
    }
    if (!id) {
      auto ins = db_->exec(
          "INSERT INTO item_groups(uid, name, preset, sort, updated_at, deleted, dirty) VALUES(?, ?, ?, ?, ?, ?, 0)",
          g.UID, g.Name, g.Preset, g.Sort, g.UpdatedAt, g.Deleted ? 1 : 0);
      if (!ins) return std::unexpected(wrap("группа " + g.UID, ins.error()));
      continue;
    }
    // A change made here later than the received one wins, and goes out with the next send.
    if (dirty && updatedAt >= g.UpdatedAt) {
      if (g.Deleted && !deleted) fetch.keptAlive.emplace_back(id, g.UpdatedAt);
      continue;
    }
    auto upd = db_->exec("UPDATE item_groups SET name=?, preset=?, sort=?, updated_at=?, deleted=?, dirty=0 WHERE id=?",
                         g.Name, g.Preset, g.Sort, g.UpdatedAt, g.Deleted ? 1 : 0, id);
    if (!upd) return std::unexpected(wrap("группа " + g.UID, upd.error()));
    if (g.Deleted) {
      dropGroups.push_back(id);
    } else if (deleted) {
      // Brought back elsewhere (a rename after the deletion): it comes back whole here too. The
      // group row has its received values already; the rows deleted with it are sent back.
      if (auto rv = reviveGroupLocked(id, updatedAt, /*groupRowToo=*/false, fetch); !rv) {
        return std::unexpected(wrap("группа " + g.UID, rv.error()));
      }
    }
  }

  std::unordered_map<std::string, int64_t> groupIDs;  // deleted groups included
  auto localGroup = [&](const std::string& uid) -> int64_t {
    if (auto it = groupIDs.find(uid); it != groupIDs.end()) return it->second;
    int64_t id = db_->queryInt("SELECT id FROM item_groups WHERE uid=?", uid).value_or(0);
    if (id) groupIDs.emplace(uid, id);
    return id;
  };

  // Fields: those held from earlier pages first (older), then this page's.
  std::vector<syncFetch::heldField> fields;
  fields.swap(fetch.fields);
  for (const auto& f : batch.Fields) fields.push_back({f, since});
  for (auto& h : fields) {
    const SyncField& f = h.f;
    if (f.UID.empty()) continue;
    int64_t groupID = localGroup(f.GroupUID);
    if (!groupID) {
      fetch.fields.push_back(std::move(h));  // its group may come later in this fetch
      continue;
    }
    if (!isColumnKey(f.Key)) continue;  // a key we would never make
    auto st = db_->exec(
        "INSERT INTO group_fields(uid, group_id, key, title, type, unit, required, system, options, parser, sort, "
        "updated_at, deleted, dirty) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
        "ON CONFLICT(uid) DO UPDATE SET group_id=excluded.group_id, key=excluded.key, title=excluded.title, "
        "type=excluded.type, unit=excluded.unit, required=excluded.required, system=excluded.system, "
        "options=excluded.options, parser=excluded.parser, sort=excluded.sort, updated_at=excluded.updated_at, "
        "deleted=excluded.deleted, dirty=0 "
        "WHERE group_fields.dirty=0 OR group_fields.updated_at < excluded.updated_at",
        f.UID, groupID, f.Key, f.Title, f.Type, f.Unit, f.Required ? 1 : 0, f.System ? 1 : 0, joinOptions(f.Options),
        f.Parser, f.Sort, f.UpdatedAt, f.Deleted ? 1 : 0);
    if (!st) {
      if (sqlite::isUniqueClash(st.error())) continue;  // the key is taken in that group
      return std::unexpected(wrap("колонка " + f.Key, st.error()));
    }
  }

  // Products: those held from earlier pages first (older), then this page's. Only a product that
  // waits is copied; a page's products are read where they are.
  std::vector<syncFetch::heldProduct> heldBefore;
  heldBefore.swap(fetch.products);
  if (!heldBefore.empty() || !batch.Products.empty()) {
    auto find = db_->prepare(
        "SELECT p.id, p.name, p.attrs, p.deleted, p.dirty, p.updated_at, b.name, b.attrs, b.deleted "
        "FROM products p LEFT JOIN product_base b ON b.uid=p.uid WHERE p.uid=?");
    if (!find) return std::unexpected(find.error());
    auto insert = db_->prepare(
        "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at, deleted, dirty) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(uid) DO NOTHING");
    if (!insert) return std::unexpected(insert.error());
    auto update = db_->prepare(
        "UPDATE products SET group_id=?, name=?, name_lc=?, attrs=?, updated_at=?, deleted=?, dirty=? WHERE id=?");
    if (!update) return std::unexpected(update.error());
    auto keepBase = db_->prepare(
        "INSERT INTO product_base(uid, name, attrs, deleted) VALUES(?, ?, ?, ?) "
        "ON CONFLICT(uid) DO UPDATE SET name=excluded.name, attrs=excluded.attrs, deleted=excluded.deleted");
    if (!keepBase) return std::unexpected(keepBase.error());
    auto dropBase = db_->prepare("DELETE FROM product_base WHERE uid=?");
    if (!dropBase) return std::unexpected(dropBase.error());

    // `from`: the since of the page that brought the product.
    auto applyProduct = [&](const SyncProduct& p, int64_t from, const readiedProduct& readied) -> Status {
      if (p.UID.empty()) return {};
      int64_t groupID = localGroup(p.GroupUID);
      if (!groupID) {
        fetch.products.push_back({p, from});  // its group may come later in this fetch
        return {};
      }
      auto failed = [&](const Error& e) { return std::unexpected(wrap("товар " + p.UID, e)); };
      // Absent values are left out of the written text, as of the cells below.
      const auto& remoteJson = readied.attrsJson;
      if (!remoteJson) return failed(remoteJson.error());
      // Only a group held in memory is patched; the others are read from the file when asked for.
      const bool cached = cache_.contains(groupID);

      // A product new here (every one of a download) is written at once; only one already here
      // is read for the merge.
      insert->bindAll(p.UID, groupID, p.Name, readied.nameLower, *remoteJson,
                      p.CreatedAt ? p.CreatedAt : p.UpdatedAt, p.UpdatedAt, p.Deleted ? 1 : 0);
      if (auto res = insert->run(); !res) return failed(res.error());
      insert->reset();
      if (db_->changes() > 0) {
        if (!p.Deleted && cached) {
          patches.push_back({groupID, db_->lastInsertId(), p.UID, {p.Name, p.Attrs.withoutAbsent(), false}});
        }
        return {};
      }
      find->bindAll(p.UID);
      auto found = find->step();
      if (!found) return failed(found.error());
      if (!*found) return failed(Error("не найден после вставки"));
      productCells remote{p.Name, p.Attrs.withoutAbsent(), p.Deleted};
      int64_t id = find->i64(0);
      bool dirty = find->i64(4) != 0;
      int64_t localUpdatedAt = find->i64(5);
      bool hasBase = !find->isNull(6);
      std::optional<AttrMap> localAttrs = decodeAttrs(find->text(2));
      productCells local{std::string(find->text(1)), localAttrs ? std::move(*localAttrs) : AttrMap{},
                         find->i64(3) != 0};
      std::optional<productCells> base;
      if (hasBase) {
        if (auto attrs = decodeAttrs(find->text(7))) {
          base = productCells{std::string(find->text(6)), std::move(*attrs), find->i64(8) != 0};
        }
      }
      find->reset();

      // Merge when this side holds a change the cloud has not confirmed: a dirty row, or one sent
      // but not yet seen kept. An unreadable local row simply takes the received one.
      productCells result = remote;
      if ((dirty || hasBase) && localAttrs) {
        result = merge(base ? &*base : nullptr, local, remote, localUpdatedAt > p.UpdatedAt);
      }
      bool mine = !(result == remote);
      auto resultJson = mine ? encodeAttrs(result.attrs) : remoteJson;
      if (!resultJson) return failed(resultJson.error());
      // A merged row must be newer than the received version, or the service would keep that one.
      int64_t updatedAt = mine ? std::max(localUpdatedAt, p.UpdatedAt + 1) : p.UpdatedAt;
      update->bindAll(groupID, result.name, text::ToLower(result.name), *resultJson, updatedAt, result.deleted ? 1 : 0,
                      mine ? 1 : 0, id);
      if (auto res = update->run(); !res) return failed(res.error());
      update->reset();
      if (mine) {
        // What the cloud holds now is the agreed state the next merge starts from.
        keepBase->bindAll(p.UID, p.Name, *remoteJson, p.Deleted ? 1 : 0);
        if (auto res = keepBase->run(); !res) return failed(res.error());
        keepBase->reset();
        if (!dirty) ++fetch.changedHere;
      } else if (hasBase) {
        dropBase->bindAll(p.UID);
        if (auto res = dropBase->run(); !res) return failed(res.error());
        dropBase->reset();
      }
      if (cached) patches.push_back({groupID, id, p.UID, std::move(result)});
      return {};
    };
    for (const auto& h : heldBefore) {
      if (auto st = applyProduct(h.p, h.since, readyProduct(h.p)); !st) return st;
    }
    for (size_t i = 0; i < batch.Products.size(); ++i) {
      if (auto st = applyProduct(batch.Products[i], since, received.products[i]); !st) return st;
    }
  }

  keepRevision();
  if (auto st = tx->commit(); !st) return st;

  // The cached groups follow the written rows; nothing else is read again.
  for (int64_t id : dropGroups) cache_.erase(id);
  for (auto& patch : patches) {
    auto it = cache_.find(patch.groupID);
    if (it == cache_.end()) continue;
    groupRows& group = it->second;
    // Cached rows are in id order: a new row goes last, a row coming back to life in its place.
    auto pos = std::lower_bound(group.rows.begin(), group.rows.end(), patch.id,
                                [](const row& r, int64_t id) { return r.ID < id; });
    bool present = pos != group.rows.end() && pos->ID == patch.id;
    auto at = static_cast<size_t>(pos - group.rows.begin());
    if (patch.cells.deleted) {
      if (present) group.eraseRow(at);
    } else {
      if (!present) group.setUID(group.insertRow(at, patch.id), patch.uid);
      group.setName(group.rows[at], patch.cells.name);
      group.setAttrs(at, patch.cells.attrs);
    }
    group.changed();
  }
  return {};
}

Status Store::finishFetch(syncFetch& fetch) {
  std::lock_guard lock(mu_);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  // A group deleted here while a live product or column of it exists (added or kept elsewhere)
  // would hide them: it comes back.
  std::vector<std::pair<int64_t, int64_t>> hidden;
  {
    auto st = db_->prepare(
        "SELECT g.id, g.updated_at FROM item_groups g WHERE g.deleted=1 AND ("
        "EXISTS(SELECT 1 FROM products p WHERE p.group_id=g.id AND p.deleted=0) OR "
        "EXISTS(SELECT 1 FROM group_fields f WHERE f.group_id=g.id AND f.deleted=0))");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      hidden.emplace_back(st->i64(0), st->i64(1));
    }
  }
  for (auto [id, deletedAt] : hidden) {
    if (auto st = reviveGroupLocked(id, deletedAt, /*groupRowToo=*/true, fetch); !st) return st;
  }
  for (auto [id, deletedAt] : fetch.keptAlive) {
    if (auto st = reviveGroupLocked(id, deletedAt, /*groupRowToo=*/false, fetch); !st) return st;
  }
  // Every change sent before this fetch that did not come back changed was kept by the cloud.
  if (auto st = db_->exec(
          "DELETE FROM product_base WHERE EXISTS(SELECT 1 FROM products p WHERE p.uid=product_base.uid AND p.dirty=0)");
      !st) {
    return st;
  }
  return tx->commit();
}

Result<int64_t> Store::sendChanges(const Cloud& cloud, SyncResult& result, const ProgressFn& progress,
                                   std::vector<unreadableProduct>& unreadable) {
  std::string catalogUID = CatalogUID();
  int64_t sent = 0;
  // Products go in id order; while one batch is on its way, the batch before it is marked clean
  // and the next is read from the rows after it and written as JSON. A row changed behind that
  // point during the run is dirty again: a pass from the start picks it up once the end is reached.
  int64_t afterID = 0;
  struct readyBatch {
    SyncBatch rows;
    std::vector<int64_t> productIDs;  // of rows.Products, in their order
    std::string body;                 // empty when there are no rows
  };
  auto readBatch = [&]() -> Result<readyBatch> {
    std::vector<int64_t> ids;
    auto rows = dirtyBatch(productsPerBatch, afterID, unreadable, ids);
    if (!rows) return std::unexpected(rows.error());
    std::string body = rows->Len() ? encodeBatch(*rows) : std::string();
    return readyBatch{std::move(*rows), std::move(ids), std::move(body)};
  };
  // Taken by the service, not yet marked clean. Reading again from the start (groups and columns,
  // or the first products) must wait for its mark, or it would be read and sent a second time.
  std::optional<readyBatch> unmarked;
  auto markUnmarked = [&]() -> Status {
    if (!unmarked) return {};
    auto st = markClean(unmarked->rows, unmarked->productIDs);
    unmarked.reset();
    return st;
  };
  auto batch = readBatch();
  if (!batch) return std::unexpected(batch.error());
  for (int round = 0; round < pushRounds; ++round) {
    if (batch->rows.Len() == 0) {
      if (afterID == 0) break;
      if (auto st = markUnmarked(); !st) return std::unexpected(st.error());
      afterID = 0;
      batch = readBatch();
      if (!batch) return std::unexpected(batch.error());
      if (batch->rows.Len() == 0) break;
    }
    // Only this loop uses the connection; the future is waited for on every way out.
    auto inFlight = std::async(std::launch::async, [&cloud, &catalogUID, &body = batch->body] {
      return cloud.PushEncoded(catalogUID, body);
    });
    if (auto st = markUnmarked(); !st) return std::unexpected(st.error());
    // Without products in it, the batch was groups and columns only: nothing comes after it.
    std::optional<Result<readyBatch>> next;
    if (afterID != 0) next = readBatch();
    auto pushed = inFlight.get();
    if (!pushed) return std::unexpected(pushed.error());
    sent += static_cast<int64_t>(batch->rows.Len());
    result.Pushed += pushed->Applied;
    if (progress) progress(result.Pushed);
    result.Skipped += pushed->Skipped;
    batch->body.clear();
    unmarked = std::move(*batch);
    if (!next) {
      if (auto st = markUnmarked(); !st) return std::unexpected(st.error());
      next = readBatch();
    }
    batch = std::move(*next);
    if (!batch) return std::unexpected(batch.error());
  }
  if (auto st = markUnmarked(); !st) return std::unexpected(st.error());
  return sent;
}

Result<int64_t> Store::fetchChanges(const Cloud& cloud, SyncResult& result, const ProgressFn& progress) {
  std::string catalogUID = CatalogUID();
  int64_t since = readRevision(Setting("cloud_rev"));
  syncFetch fetch;
  deferredProductIndexes indexes(*db_);
  if (since == 0) {
    if (auto st = indexes.deferIfEmpty(); !st) return std::unexpected(st.error());
  }
  // Only the pipeline uses the connection until this loop ends.
  changesPipeline<receivedPage> pages(cloud, catalogUID, receivedPage::decode);
  while (true) {
    auto received = pages.pageAt(since);
    if (!received) return std::unexpected(received.error());
    const ChangesPage* page = &received->page;
    bool advanced = page->Next > since;
    // A service that keeps saying "more" without moving on would make this loop for ever.
    if (page->More && !advanced) {
      return fail("сервер не продвигает ревизию изменений (" + std::to_string(since) + ")");
    }
    if (auto st = applyChanges(*received, since, fetch); !st) return std::unexpected(st.error());
    if (advanced) since = page->Next;
    result.Pulled += static_cast<int64_t>(page->Batch.Len());
    if (progress) progress(result.Pushed + result.Pulled);
    if (!page->More) break;
  }
  if (auto st = indexes.restore(); !st) return std::unexpected(st.error());
  if (auto st = finishFetch(fetch); !st) return std::unexpected(st.error());
  return fetch.changedHere;
}

std::string Store::replicaUID() {
  // The identifier is kept with the identity of the file it was made for: a file copied by hand
  // (to another computer, or beside itself) is another copy and makes its own.
  struct stat info {};
  if (stat(path_.c_str(), &info) != 0) return "";  // unnamed: the service then sends our rows back
  std::string file = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  std::string kept = Setting("replica_uid");
  if (auto space = kept.find(' '); space != std::string::npos && kept.substr(space + 1) == file) {
    return kept.substr(0, space);
  }
  std::string uid = NewUID();
  if (!SetSetting("replica_uid", uid + " " + file)) return "";
  return uid;
}

std::pair<SyncResult, Status> Store::Sync(const Cloud& cloud, const ProgressFn& progress) {
  SyncResult result;
  // One connection for every request of the run; the copy of the catalogue is named so that the
  // service does not send back what this copy sent.
  Cloud session = cloud.WithOwnConnection();
  session.Replica = replicaUID();
  std::vector<unreadableProduct> unreadable;

  // Fetching first merges what changed elsewhere into what changed here before it is sent.
  auto fetched = fetchChanges(session, result, progress);
  if (!fetched) return {result, std::unexpected(fetched.error())};
  for (int round = 0; round < exchangeRounds; ++round) {
    auto sent = sendChanges(session, result, progress, unreadable);
    if (!sent) return {result, std::unexpected(sent.error())};
    if (*sent == 0) break;
    fetched = fetchChanges(session, result, progress);
    if (!fetched) return {result, std::unexpected(fetched.error())};
    if (*fetched == 0) break;
  }
  result.RepeatedCodes = RepeatedCodeCount();

  if (!unreadable.empty()) {
    std::string names;
    for (const auto& u : unreadable) {
      if (!names.empty()) names += ", ";
      names += "«" + (u.Name.empty() ? u.UID : u.Name) + "»";
    }
    return {result, fail("не отправлены товары с повреждёнными значениями: " + names)};
  }
  return {result, {}};
}

std::pair<SyncResult, Status> Store::UploadToCloud(const Cloud& cloud, std::string_view name,
                                                   const ProgressFn& progress) {
  Cloud session = cloud.WithOwnConnection();  // the creation and the run share one connection
  if (auto st = session.CreateCatalog(CatalogUID(), name); !st) return {SyncResult{}, st};
  (void)SetSetting("cloud_linked", "1");
  return Sync(session, progress);
}

Result<std::string> DownloadFromCloud(const Cloud& cloud, const std::string& directory, const CloudCatalog& catalog,
                                      const ProgressFn& progress) {
  auto built = BuildCatalog(directory, catalog.Name, [&](Store& store) -> Status {
    (void)store.SetSetting("catalog_uid", catalog.UID);
    (void)store.SetSetting("cloud_linked", "1");
    (void)store.SetSetting("cloud_rev", "0");
    return store.Sync(cloud, progress).second;
  });
  if (!built) return std::unexpected(built.error());
  return built->Path;
}

}  // namespace vemra
