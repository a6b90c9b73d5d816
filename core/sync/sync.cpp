// The sync engine: fetches rows changed elsewhere, sends rows changed here, matched by uid.
//
// Nothing typed on either side is lost without a word:
// - every cell carries the stamp of its last change (core/sync/cells.h), in the service's time;
//   a received row is merged with the local one cell by cell, the later stamp winning, and the
//   service merges pushed rows the same way, so overlapping syncs and wrong clocks lose no edit;
// - a received column or product whose group is not known yet waits for it, and the stored
//   revision never moves past it;
// - a group that comes back to life elsewhere, or that receives a live product or column while
//   deleted here, comes back whole: with the columns and products deleted together with it.

#include "core/sync/sync.h"

#include <unistd.h>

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

#include <nlohmann/json.hpp>

#include "core/base/versions.h"
#include "core/catalogs/catalogs.h"
#include "core/cloud/cloud.h"
#include "core/store/attrs_json.h"
#include "core/store/column_rules.h"
#include "core/store/store.h"
#include "core/sync/cells.h"
#include "core/sync/engine.h"
#include "core/text/text.h"

namespace vemra {
namespace {

constexpr int64_t productsPerBatch = 2000;
constexpr int64_t pullPageSize = 2000;
constexpr int pushRounds = 10000;
// The most a push body holds, far under the service's cap on a request, so that big products
// (long descriptions, pasted notes) go in smaller batches instead of being refused.
constexpr size_t maxPushBytes = 8u << 20;
// The service refuses a record longer than this (a product's texts are short; a page must carry
// a row whole): such a product is named instead of sent, and the rest goes on.
constexpr size_t maxRecordBytes = 1000 * 1024;
// What fetchChanges gives when the service has fewer revisions than this file has seen.
constexpr int64_t wentBack = -1;
// Fetch after sending, so that versions the service kept instead of ours come back and are
// merged; a merge leaves rows to send, hence another exchange, at most this many.
constexpr int exchangeRounds = 3;

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int64_t readRevision(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// --- records as cells ---

using CurrentCells = std::vector<std::pair<std::string, AttrValue>>;

void byName(CurrentCells& cells) {
  std::sort(cells.begin(), cells.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
}

// Choices are one cell: a text of the choices joined by the unit separator, which no choice holds.
constexpr char optionsSeparator = '\x1f';
std::string optionsCell(const std::vector<std::string>& options) { return joinOptions(options, optionsSeparator); }
std::vector<std::string> optionsOf(const std::string& cell) { return splitOptions(cell, optionsSeparator); }

CurrentCells cellsOf(const SyncGroup& g) {
  return {{"deleted", g.Deleted}, {"name", g.Name}, {"preset", g.Preset}, {"sort", static_cast<double>(g.Sort)}};
}

CurrentCells cellsOf(const SyncField& f) {
  return {{"deleted", f.Deleted},         {"key", f.Key},
          {"options", optionsCell(f.Options)},   {"parser", f.Parser},
          {"required", f.Required},       {"sort", static_cast<double>(f.Sort)}, {"system", f.System},
          {"title", f.Title},             {"type", f.Type},                      {"unit", f.Unit}};
}

CurrentCells cellsOf(const SyncProduct& p) {
  CurrentCells out;
  out.reserve(p.Attrs.size() + 3);
  for (const auto& [key, value] : p.Attrs) {
    if (!IsAbsent(value)) out.emplace_back(std::string(cells::AttrPrefix) + key, value);
  }
  out.emplace_back("deleted", p.Deleted);
  out.emplace_back("group_uid", p.GroupUID);
  out.emplace_back("name", p.Name);
  byName(out);
  return out;
}

const AttrValue* cellValue(const cells::Row& row, std::string_view name) {
  auto it = std::lower_bound(row.begin(), row.end(), name,
                             [](const cells::Cell& c, std::string_view n) { return c.name < n; });
  return it != row.end() && it->name == name ? &it->value : nullptr;
}

template <class T>
void take(const cells::Row& row, std::string_view name, T& out) {
  if (const AttrValue* v = cellValue(row, name)) {
    if (const T* x = std::get_if<T>(v)) out = *x;
  }
}

void takeInt(const cells::Row& row, std::string_view name, int64_t& out) {
  double d = static_cast<double>(out);
  take(row, name, d);
  out = static_cast<int64_t>(d);
}

void setCells(SyncGroup& g, const cells::Row& row) {
  take(row, "deleted", g.Deleted);
  take(row, "name", g.Name);
  take(row, "preset", g.Preset);
  takeInt(row, "sort", g.Sort);
}

void setCells(SyncField& f, const cells::Row& row) {
  take(row, "deleted", f.Deleted);
  take(row, "key", f.Key);
  std::string options = optionsCell(f.Options);
  take(row, "options", options);
  f.Options = optionsOf(options);
  take(row, "parser", f.Parser);
  take(row, "required", f.Required);
  takeInt(row, "sort", f.Sort);
  take(row, "system", f.System);
  take(row, "title", f.Title);
  take(row, "type", f.Type);
  take(row, "unit", f.Unit);
}

void setCells(SyncProduct& p, const cells::Row& row) {
  take(row, "deleted", p.Deleted);
  take(row, "group_uid", p.GroupUID);
  take(row, "name", p.Name);
  std::vector<AttrMap::Entry> attrs;
  for (const auto& c : row) {
    if (c.name.starts_with(cells::AttrPrefix) && !IsAbsent(c.value)) {
      attrs.emplace_back(c.name.substr(cells::AttrPrefix.size()), c.value);
    }
  }
  p.Attrs = AttrMap::fromEntries(std::move(attrs));
}

// A received record's cells: each at its own stamp, or at the record's "updated_at" when it has
// none (the stamps name every cleared attribute).
template <class Record>
cells::Row receivedRow(const Record& r) {
  CurrentCells values = cellsOf(r);
  cells::Row row;
  row.reserve(values.size() + r.Stamps.size());
  auto stampOf = [&](const std::string& name) -> std::optional<int64_t> {
    auto it = std::lower_bound(r.Stamps.begin(), r.Stamps.end(), name,
                               [](const auto& s, const std::string& n) { return s.first < n; });
    if (it != r.Stamps.end() && it->first == name) return it->second;
    return std::nullopt;
  };
  for (auto& [name, value] : values) row.push_back({name, std::move(value), stampOf(name).value_or(r.UpdatedAt)});
  for (const auto& [name, stamp] : r.Stamps) {
    if (!name.starts_with(cells::AttrPrefix) || cellValue(row, name)) continue;
    row.push_back({name, AttrValue{}, stamp});
  }
  cells::Normalise(row);
  return row;
}

// The stamps a record carries: those that differ from its "updated_at", the latest of them, and
// those of cleared attributes.
void setStamps(CellStamps& out, int64_t& updatedAt, const cells::Row& row) {
  updatedAt = cells::Latest(row);
  out.clear();
  for (const auto& c : row) {
    if (IsAbsent(c.value) || c.stamp != updatedAt) out.emplace_back(c.name, c.stamp);
  }
}

// A row that is clean and whose cells all share its stamp keeps no text: its `updated_at` says it.
// Own cells are remembered until the run that sent them has fetched what the cloud kept.
std::string storedStamps(const cells::Row& row, bool clean) {
  bool own = std::any_of(row.begin(), row.end(), [](const cells::Cell& c) { return c.own; });
  return clean && !own && cells::Uniform(row) ? std::string() : cells::EncodeRemembered(cells::RememberRow(row));
}

// What a row remembers (see the stamp triggers of the store): stamps and hashes, or the values it
// held, all at one stamp, when it was first changed here after a clean, uniform state.
template <class Record>
std::vector<cells::Remembered> rememberedOf(std::string_view stored, const Record& like) {
  if (!stored.starts_with('@')) return cells::DecodeRemembered(stored);
  size_t space = stored.find(' ');
  int64_t stamp = 0;
  if (space == std::string_view::npos ||
      std::from_chars(stored.data() + 1, stored.data() + space, stamp).ec != std::errc()) {
    return {};
  }
  auto old = nlohmann::json::parse(stored.substr(space + 1), nullptr, false);
  if (!old.is_object()) return {};
  Record was = like;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = old.find(k); it != old.end() && it->is_string()) out = it->template get<std::string>();
  };
  auto integer = [&](const char* k, int64_t& out) {
    if (auto it = old.find(k); it != old.end() && it->is_number()) out = it->template get<int64_t>();
  };
  auto flag = [&](const char* k, bool& out) {
    int64_t v = out ? 1 : 0;
    integer(k, v);
    out = v != 0;
  };
  flag("deleted", was.Deleted);
  if constexpr (std::is_same_v<Record, SyncProduct>) {
    text("name", was.Name);
    text("group_uid", was.GroupUID);
    if (auto it = old.find("attrs"); it != old.end()) {
      auto attrs = decodeAttrs(it->dump());
      if (attrs) was.Attrs = std::move(*attrs);
    }
  } else if constexpr (std::is_same_v<Record, SyncGroup>) {
    text("name", was.Name);
    text("preset", was.Preset);
    integer("sort", was.Sort);
  } else {
    std::string options;
    text("options", options);
    was.Options = splitOptions(options);
    text("key", was.Key);
    text("title", was.Title);
    text("type", was.Type);
    text("unit", was.Unit);
    text("parser", was.Parser);
    flag("required", was.Required);
    flag("system", was.System);
    integer("sort", was.Sort);
  }
  std::vector<cells::Remembered> out;
  for (const auto& [name, value] : cellsOf(was)) out.push_back({name, stamp, cells::ValueHash(value)});
  return out;
}

// When each cell of a product last changed here, from the text of the query below: "cell at" lines.
constexpr std::string_view cellTimesSQL =
    "(SELECT group_concat(cell || ' ' || at, char(10)) FROM cell_changes WHERE row_id=p.id)";

std::vector<std::pair<std::string, int64_t>> cellTimes(std::string_view text) {
  std::vector<std::pair<std::string, int64_t>> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    int64_t at = 0;
    if (std::from_chars(line.data() + space + 1, line.data() + line.size(), at).ec != std::errc()) continue;
    out.emplace_back(std::string(line.substr(0, space)), at);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// This copy's cells of a record read from its tables.
template <class Record>
cells::Row localRow(const Record& r, std::string_view stored, bool dirty, int64_t updatedAt,
                    const cells::Clock& clock, std::string_view changeTimes = {}) {
  return cells::LocalRow(cellsOf(r), rememberedOf(stored, r), dirty, updatedAt, updatedAt, clock,
                         cellTimes(changeTimes));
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
struct SyncEngine::receivedPage {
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
struct SyncEngine::syncFetch {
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
  int64_t broughtBack = 0;  // groups deleted here that came back for rows live elsewhere
  int64_t overwritten = 0;  // values typed here that a later edit made elsewhere replaced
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
  for (const char* table : {"item_groups", "group_fields", "products", "learned_brands"}) {
    total += db_->queryInt(std::string("SELECT COUNT(*) FROM ") + table + " WHERE dirty=1").value_or(0);
  }
  return total;
}

// The rows of a batch as they were read: the local version a row must still have to be marked
// clean, and its cells as sent, which it remembers from then on.
struct SyncEngine::sentRows {
  struct one {
    int64_t id;
    int64_t version;
    cells::Row cells;
    int64_t revivedIn = 0;  // a product deleted here that an edit made here after it brings back: its group
    bool changeTimes = false;  // a product with times of its cells' changes to drop once clean
  };
  std::vector<one> groups, fields, products;
  std::vector<sentWord> words;
};

cells::Clock SyncEngine::syncClock() const { return {clockOffset_, nowMS()}; }

// The first answer of a run sets the offset for the whole run: the rows changed together (a
// group deleted with its products) keep one stamp however many batches they take.
void SyncEngine::learnServiceClock(int64_t serviceNow) {
  if (serviceNow <= 0 || clockLearned_) return;
  clockOffset_ = serviceNow - nowMS();
  clockLearned_ = true;
}

Result<SyncBatch> SyncEngine::dirtyBatch(int64_t productLimit, int64_t& afterID, std::vector<unreadableProduct>& unreadable,
                                    sentRows& sent) {
  SyncBatch batch;
  const cells::Clock clock = syncClock();
  if (afterID == 0) {
    // A deleted group goes out after the deletions of its products: between two batches no one
    // sees it deleted with live products in it (which would bring it back).
    auto st = db_->prepare(
        "SELECT id, uid, name, preset, sort, updated_at, deleted, stamps FROM item_groups g WHERE dirty=1 AND NOT "
        "(deleted=1 AND EXISTS(SELECT 1 FROM products p WHERE p.group_id=g.id AND p.dirty=1))");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      SyncGroup g{std::string(st->text(1)), std::string(st->text(2)), std::string(st->text(3)), st->i64(4),
                  st->i64(5), st->i64(6) != 0, {}};
      auto row = localRow(g, st->text(7), true, st->i64(5), clock);
      setCells(g, row);
      setStamps(g.Stamps, g.UpdatedAt, row);
      sent.groups.push_back({st->i64(0), st->i64(5), std::move(row)});
      batch.Groups.push_back(std::move(g));
    }
  }
  if (afterID == 0) {
    if (auto st = dirtyWords(batch, sent.words); !st) return std::unexpected(st.error());
  }
  if (afterID == 0) {
    auto st = db_->prepare(
        "SELECT f.uid, g.uid, f.key, f.title, f.type, f.unit, f.required, f.system, f.options, f.parser, f.sort, "
        "f.updated_at, f.deleted, f.id, f.stamps FROM group_fields f JOIN item_groups g ON g.id=f.group_id "
        "WHERE f.dirty=1");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      SyncField f;
      f.UID = st->text(0);
      f.GroupUID = st->text(1);
      readColumnCells(*st, 2, f);
      f.UpdatedAt = st->i64(11);
      f.Deleted = st->i64(12) != 0;
      auto row = localRow(f, st->text(14), true, st->i64(11), clock);
      setCells(f, row);
      setStamps(f.Stamps, f.UpdatedAt, row);
      sent.fields.push_back({st->i64(13), st->i64(11), std::move(row)});
      batch.Fields.push_back(std::move(f));
    }
  }
  {
    // Products found unreadable earlier in this run are left out, so the batches move on past them.
    std::string skip;
    for (const auto& u : unreadable) skip += (skip.empty() ? "" : ",") + std::to_string(u.ID);
    auto st = db_->prepare(
        "SELECT p.id, p.uid, g.uid, p.name, p.attrs, p.created_at, p.updated_at, p.deleted, p.stamps, " +
        std::string(cellTimesSQL) + ", p.group_id FROM products p JOIN item_groups g ON g.id=p.group_id WHERE p.dirty=1 AND p.id>?" +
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
      auto row = localRow(p, st->text(8), true, st->i64(6), clock, st->isNull(9) ? "" : st->text(9));
      const bool deletedHere = p.Deleted;
      setCells(p, row);
      setStamps(p.Stamps, p.UpdatedAt, row);
      sent.products.push_back(
          {st->i64(0), st->i64(6), std::move(row), deletedHere && !p.Deleted ? st->i64(10) : 0, !st->isNull(9)});
      batch.Products.push_back(std::move(p));
    }
  }
  return batch;
}

Status SyncEngine::markClean(const sentRows& sent) {
  std::vector<int64_t> revived;
  auto st = markCleanIn(sent, revived);
  if (!st || revived.empty()) return st;
  // Only once the transaction is over: the lock is taken before the connection, never after.
  MutexLock lock(&store_.mu_);
  for (int64_t group : revived) cache_.erase(group);
  return {};
}

Status SyncEngine::markCleanIn(const sentRows& sent, std::vector<int64_t>& revived) {
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  // A product deleted here and then edited here is live, as it went out.
  for (const auto& r : sent.products) {
    if (!r.revivedIn) continue;
    if (auto st = db_->exec("UPDATE products SET deleted=0 WHERE id=? AND updated_at=?", r.id, r.version); !st) return st;
    revived.push_back(r.revivedIn);
  }
  // Every sent row remembers its cells as sent, whatever happened to it since: a cell changed
  // meanwhile no longer matches and goes out again with a new stamp. Only a row still at the
  // version sent is clean. A row whose cells share one stamp (a new product, every row of an
  // upload) keeps it in `updated_at` alone, all such rows by one statement: a statement per row
  // costs more in its own start and end than in its write. Any other keeps its own cells own
  // until the run has fetched what the cloud kept (settleRun): a concurrent edit that beat them
  // elsewhere is then told.
  auto clean = [&](const char* table, const std::vector<sentRows::one>& rows) -> Status {
    if (rows.empty()) return {};
    const std::string t = table;
    std::vector<const sentRows::one*> each;
    std::string uniform = "[";
    for (const auto& r : rows) {
      if (!cells::Uniform(r.cells)) {
        each.push_back(&r);
        continue;
      }
      if (uniform.size() > 1) uniform += ',';
      uniform += "[" + std::to_string(r.id) + "," + std::to_string(r.version) + "," +
                 std::to_string(cells::Latest(r.cells)) + "]";
    }
    uniform += ']';
    if (uniform.size() > 2) {
      // Each sent row is found by its id (the unary plus keeps the planner off the dirty index).
      auto st = db_->exec("UPDATE " + t + " SET stamps='', dirty=0, updated_at=sent.at FROM (SELECT "
                          "json_extract(value, '$[0]') AS id, json_extract(value, '$[1]') AS version, "
                          "json_extract(value, '$[2]') AS at FROM json_each(?)) AS sent WHERE " + t +
                          ".id=sent.id AND " + t + ".updated_at=sent.version AND +" + t + ".dirty=1",
                          uniform);
      if (!st) return st;
      // Those changed since they were read remember what went out, one by one.
      auto left = db_->prepare("SELECT json_extract(value, '$[0]') FROM json_each(?) WHERE (SELECT dirty FROM " + t +
                               " WHERE id=json_extract(value, '$[0]'))=1");
      if (!left) return std::unexpected(left.error());
      left->bindAll(uniform);
      std::unordered_set<int64_t> dirtyStill;
      while (true) {
        auto more = left->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        dirtyStill.insert(left->i64(0));
      }
      for (const auto& r : rows) {
        if (dirtyStill.contains(r.id)) each.push_back(&r);
      }
    }
    if (each.empty()) return {};
    auto st = db_->prepare("UPDATE " + t + " SET stamps=?2, dirty=CASE WHEN updated_at=?1 THEN 0 ELSE dirty END WHERE id=?3");
    if (!st) return std::unexpected(st.error());
    for (const sentRows::one* r : each) {
      std::string full = cells::EncodeRemembered(cells::RememberRow(r->cells));
      st->bindAll(r->version, full, r->id);
      if (auto res = st->run(); !res) return res;
      st->reset();
      runMarks_.push_back({table, r->id, std::move(full), cells::Uniform(r->cells) ? cells::Latest(r->cells) : 0});
    }
    return {};
  };
  if (auto st = clean("item_groups", sent.groups); !st) return st;
  if (auto st = clean("group_fields", sent.fields); !st) return st;
  if (auto st = clean("products", sent.products); !st) return st;
  if (auto st = cleanSentWords(sent.words); !st) return st;
  // When the cells of a product changed here is needed no more once it is clean.
  auto drop = db_->prepare("DELETE FROM cell_changes WHERE row_id=?1 AND (SELECT dirty FROM products WHERE id=?1)=0");
  if (!drop) return std::unexpected(drop.error());
  for (const auto& r : sent.products) {
    if (!r.changeTimes) continue;
    drop->bindAll(r.id);
    if (auto res = drop->run(); !res) return res;
    drop->reset();
  }
  return tx->commit();
}

Status SyncEngine::settleRun() {
  std::vector<runMark> marks;
  marks.swap(runMarks_);
  if (marks.empty()) return {};
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  // Rows left as marked and clean: a uniform one keeps its stamps in its `updated_at` alone, any
  // other forgets which cells were own.
  for (const auto& m : marks) {
    Status st;
    if (m.uniformAt) {
      st = db_->exec(std::string("UPDATE ") + m.table + " SET stamps='', updated_at=? WHERE id=? AND dirty=0 AND stamps=?",
                     m.uniformAt, m.id, m.stamps);
    } else {
      auto remembered = cells::DecodeRemembered(m.stamps);
      for (auto& r : remembered) r.own = false;
      st = db_->exec(std::string("UPDATE ") + m.table + " SET stamps=? WHERE id=? AND dirty=0 AND stamps=?",
                     cells::EncodeRemembered(remembered), m.id, m.stamps);
    }
    if (!st) return st;
  }
  return tx->commit();
}

Status SyncEngine::reviveGroupLocked(int64_t groupID, int64_t deletedAt, bool groupRowToo, syncFetch& fetch) {
  if (auto st = store_.reviveGroupRowsLocked(groupID, deletedAt, groupRowToo); !st) return st;
  fetch.changedHere += 1;
  return {};
}

Status SyncEngine::applyChanges(const receivedPage& received, int64_t since, syncFetch& fetch) {
  const SyncBatch& batch = received.page.Batch;
  const int64_t next = received.page.Next;
  // Never past a row that still waits for its group: it is asked for again next time. A failed
  // write of the revision only means that the page is fetched once more.
  auto keepRevision = [&] {
    if (next <= since) return;
    int64_t safe = std::min(next, fetch.oldestHeld().value_or(next));
    if (safe > readRevision(store_.Setting("cloud_rev"))) (void)store_.SetSetting("cloud_rev", std::to_string(safe));
  };
  if (batch.Len() == 0 && fetch.fields.empty() && fetch.products.empty()) {
    keepRevision();
    return {};
  }
  MutexLock lock(&store_.mu_);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  const cells::Clock clock = syncClock();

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
    std::string name;
    AttrMap attrs;
    bool deleted;
  };
  std::vector<cachePatch> patches;

  for (const auto& received : batch.Groups) {
    if (received.UID.empty()) continue;
    auto failed = [&](const Error& e) { return std::unexpected(wrap("группа " + received.UID, e)); };
    cells::Row remote = receivedRow(received);
    auto st = db_->prepare(
        "SELECT id, name, preset, sort, updated_at, deleted, dirty, stamps FROM item_groups WHERE uid=?");
    if (!st) return std::unexpected(st.error());
    st->bindAll(received.UID);
    auto found = st->step();
    if (!found) return failed(found.error());
    if (!*found) {
      SyncGroup g = received;
      setCells(g, remote);
      auto ins = db_->exec(
          "INSERT INTO item_groups(uid, name, preset, sort, updated_at, deleted, dirty, stamps) "
          "VALUES(?, ?, ?, ?, ?, ?, 0, ?)",
          g.UID, g.Name, g.Preset, g.Sort, cells::Latest(remote), g.Deleted ? 1 : 0, storedStamps(remote, true));
      if (!ins) return failed(ins.error());
      continue;
    }
    const int64_t id = st->i64(0);
    SyncGroup here{received.UID, std::string(st->text(1)), std::string(st->text(2)), st->i64(3), st->i64(4),
                   st->i64(5) != 0, {}};
    const bool dirty = st->i64(6) != 0;
    const bool wasDeleted = here.Deleted;
    cells::Row merged = cells::Merge(localRow(here, st->text(7), dirty, here.UpdatedAt, clock), remote);
    st->reset();
    const bool mine = merged != remote;
    SyncGroup g = received;
    setCells(g, merged);
    auto upd = db_->exec(
        "UPDATE item_groups SET name=?, preset=?, sort=?, updated_at=?, deleted=?, dirty=?, stamps=? WHERE id=?",
        g.Name, g.Preset, g.Sort, mine ? std::max(here.UpdatedAt, cells::Latest(merged)) : cells::Latest(merged),
        g.Deleted ? 1 : 0, mine ? 1 : 0, storedStamps(merged, !mine), id);
    if (!upd) return failed(upd.error());
    if (mine && !dirty) ++fetch.changedHere;
    if (g.Deleted) {
      if (!wasDeleted) dropGroups.push_back(id);
    } else if (wasDeleted) {
      // Brought back elsewhere (a rename after the deletion): it comes back whole here too. The
      // rows deleted with it are sent back.
      if (auto rv = reviveGroupLocked(id, here.UpdatedAt, /*groupRowToo=*/false, fetch); !rv) return failed(rv.error());
    } else if (received.Deleted) {
      // Deleted elsewhere while changed here later: the rows deleted with it there come back.
      fetch.keptAlive.emplace_back(id, received.UpdatedAt);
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
    auto failed = [&](const Error& e) { return std::unexpected(wrap("колонка " + f.Key, e)); };
    cells::Row remote = receivedRow(f);
    auto st = db_->prepare(
        "SELECT id, title, type, unit, required, system, options, parser, sort, updated_at, deleted, dirty, stamps, key "
        "FROM group_fields WHERE uid=?");
    if (!st) return std::unexpected(st.error());
    st->bindAll(f.UID);
    auto found = st->step();
    if (!found) return failed(found.error());
    SyncField out = f;
    cells::Row merged = remote;
    int64_t id = 0, version = 0;
    bool dirty = false;
    if (*found) {
      id = st->i64(0);
      SyncField here = f;
      here.Title = st->text(1);
      here.Type = st->text(2);
      here.Unit = st->text(3);
      here.Required = st->i64(4) == 1;
      here.System = st->i64(5) == 1;
      here.Options = splitOptions(st->text(6));
      here.Parser = st->text(7);
      here.Sort = st->i64(8);
      here.UpdatedAt = version = st->i64(9);
      here.Deleted = st->i64(10) != 0;
      here.Key = st->text(13);
      dirty = st->i64(11) != 0;
      merged = cells::Merge(localRow(here, st->text(12), dirty, version, clock), remote);
    }
    st->reset();
    const bool mine = merged != remote;
    setCells(out, merged);
    Status written;
    if (!id) {
      written = db_->exec(
          "INSERT INTO group_fields(uid, group_id, key, title, type, unit, required, system, options, parser, sort, "
          "updated_at, deleted, dirty, stamps) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
          out.UID, groupID, out.Key, out.Title, out.Type, out.Unit, out.Required ? 1 : 0, out.System ? 1 : 0,
          joinOptions(out.Options), out.Parser, out.Sort, cells::Latest(merged), out.Deleted ? 1 : 0,
          storedStamps(merged, true));
    } else {
      written = db_->exec(
          "UPDATE group_fields SET key=?, title=?, type=?, unit=?, required=?, system=?, options=?, parser=?, "
          "sort=?, updated_at=?, deleted=?, dirty=?, stamps=? WHERE id=?",
          out.Key, out.Title, out.Type, out.Unit, out.Required ? 1 : 0, out.System ? 1 : 0, joinOptions(out.Options),
          out.Parser, out.Sort, mine ? std::max(version, cells::Latest(merged)) : cells::Latest(merged),
          out.Deleted ? 1 : 0, mine ? 1 : 0, storedStamps(merged, !mine), id);
      if (written && mine && !dirty) ++fetch.changedHere;
    }
    if (!written) {
      if (sqlite::isUniqueClash(written.error())) continue;  // the key is taken in that group
      return failed(written.error());
    }
  }

  // Products: those held from earlier pages first (older), then this page's. Only a product that
  // waits is copied; a page's products are read where they are.
  std::vector<syncFetch::heldProduct> heldBefore;
  heldBefore.swap(fetch.products);
  if (!heldBefore.empty() || !batch.Products.empty()) {
    auto find = db_->prepare(
        "SELECT p.id, p.name, p.attrs, p.deleted, p.dirty, p.updated_at, p.stamps, g.uid, " +
        std::string(cellTimesSQL) + " FROM products p LEFT JOIN item_groups g ON g.id=p.group_id WHERE p.uid=?");
    if (!find) return std::unexpected(find.error());
    auto insert = db_->prepare(
        "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at, deleted, dirty, stamps) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0, ?) ON CONFLICT(uid) DO NOTHING");
    if (!insert) return std::unexpected(insert.error());
    auto update = db_->prepare(
        "UPDATE products SET group_id=?, name=?, name_lc=?, attrs=?, updated_at=?, deleted=?, dirty=?, stamps=? "
        "WHERE id=?");
    if (!update) return std::unexpected(update.error());
    auto keepLoser = db_->prepare(
        "INSERT INTO overwritten_edits(product_uid, key, value, edited_at, replaced_at, device) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    if (!keepLoser) return std::unexpected(keepLoser.error());
    const std::string device = hostName();

    // `from`: the since of the page that brought the product.
    auto applyProduct = [&](const SyncProduct& p, int64_t from, const readiedProduct& readied)
                            REQUIRES(store_.mu_) -> Status {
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
      // is read for the merge. A record without stamps has all its cells at its own time.
      const bool stamped = !p.Stamps.empty();
      std::optional<cells::Row> remote;
      if (stamped) remote = receivedRow(p);
      insert->bindAll(p.UID, groupID, p.Name, readied.nameLower, *remoteJson,
                      p.CreatedAt ? p.CreatedAt : p.UpdatedAt, stamped ? cells::Latest(*remote) : p.UpdatedAt,
                      p.Deleted ? 1 : 0, stamped ? storedStamps(*remote, true) : std::string());
      if (auto res = insert->run(); !res) return failed(res.error());
      insert->reset();
      if (db_->changes() > 0) {
        if (!p.Deleted && cached) {
          patches.push_back({groupID, db_->lastInsertId(), p.UID, p.Name, p.Attrs.withoutAbsent(), false});
        }
        return {};
      }
      if (!remote) remote = receivedRow(p);
      find->bindAll(p.UID);
      auto found = find->step();
      if (!found) return failed(found.error());
      if (!*found) return failed(Error("не найден после вставки"));
      const int64_t id = find->i64(0);
      const bool dirty = find->i64(4) != 0;
      const int64_t version = find->i64(5);
      std::optional<AttrMap> localAttrs = decodeAttrs(find->text(2));
      cells::Row merged = *remote;
      std::string hereGroup = p.GroupUID;
      // An unreadable local row simply takes the received one.
      if (localAttrs) {
        SyncProduct here;
        here.UID = p.UID;
        here.GroupUID = find->text(7);
        here.Name = find->text(1);
        here.Attrs = std::move(*localAttrs);
        here.Deleted = find->i64(3) != 0;
        hereGroup = here.GroupUID;
        cells::Row local =
            localRow(here, find->text(6), dirty, version, clock, find->isNull(8) ? "" : find->text(8));
        merged = cells::Merge(local, *remote);
        for (const cells::Lost& lost : cells::Replaced(local, *remote, merged)) {
          const std::string& cell = lost.cell.name;
          if (cell != "name" && !cell.starts_with(cells::AttrPrefix)) continue;
          auto value = encodeAttrs(AttrMap{{"v", lost.cell.value}});
          if (!value) continue;
          keepLoser->bindAll(p.UID, cell == "name" ? std::string(NameKey) : cell.substr(cells::AttrPrefix.size()),
                             *value, lost.cell.stamp, lost.replacedAt, lost.typedHere ? device : std::string());
          if (auto res = keepLoser->run(); !res) return failed(res.error());
          keepLoser->reset();
          ++fetch.overwritten;
        }
      }
      find->reset();
      const bool mine = merged != *remote;
      SyncProduct result = p;
      setCells(result, merged);
      int64_t resultGroup = localGroup(result.GroupUID);
      if (!resultGroup) resultGroup = groupID;
      auto resultJson = mine ? encodeAttrs(result.Attrs) : remoteJson;
      if (!resultJson) return failed(resultJson.error());
      update->bindAll(resultGroup, result.Name, mine ? text::ToLower(result.Name) : readied.nameLower, *resultJson,
                      mine ? std::max(version, cells::Latest(merged)) : cells::Latest(merged),
                      result.Deleted ? 1 : 0, mine ? 1 : 0, storedStamps(merged, !mine), id);
      if (auto res = update->run(); !res) return failed(res.error());
      update->reset();
      if (mine && !dirty) ++fetch.changedHere;
      if (result.GroupUID != hereGroup) {
        // Moved to another group: both groups are read again.
        dropGroups.push_back(resultGroup);
        if (int64_t before = localGroup(hereGroup)) dropGroups.push_back(before);
      } else if (cached) {
        patches.push_back({resultGroup, id, p.UID, result.Name, result.Attrs, result.Deleted});
      }
      return {};
    };
    for (const auto& h : heldBefore) {
      if (auto st = applyProduct(h.p, h.since, readyProduct(h.p)); !st) return st;
    }
    for (size_t i = 0; i < batch.Products.size(); ++i) {
      if (auto st = applyProduct(batch.Products[i], since, received.products[i]); !st) return st;
    }
  }
  if (auto st = applyWords(batch.Words); !st) return st;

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
    if (patch.deleted) {
      if (present) group.eraseRow(at);
    } else {
      if (!present) group.setUID(group.insertRow(at, patch.id), patch.uid);
      group.setName(group.rows[at], patch.name);
      group.setAttrs(at, patch.attrs);
    }
    group.changed();
  }
  return {};
}

Status SyncEngine::finishFetch(syncFetch& fetch) {
  MutexLock lock(&store_.mu_);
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
  if (!hidden.empty()) fetch.broughtBack += static_cast<int64_t>(hidden.size());
  return tx->commit();
}

Result<int64_t> SyncEngine::sendChanges(const Cloud& cloud, SyncResult& result, const ProgressFn& progress,
                                   std::vector<unreadableProduct>& unreadable) {
  std::string catalogUID = store_.CatalogUID();
  int64_t sent = 0;
  // Products go in id order; while one batch is on its way, the batch before it is marked clean
  // and the next is read from the rows after it and written as JSON. A row changed behind that
  // point during the run is dirty again: a pass from the start picks it up once the end is reached.
  int64_t afterID = 0;
  struct readyBatch {
    SyncBatch rows;
    sentRows sent;
    std::string body;  // empty when there are no rows
  };
  // A batch is bounded by bytes as well as rows: fewer products go when they are big, and a
  // product too big for any request is left out, named in the run's error, so that it never
  // holds back the rest.
  auto readBatch = [&]() -> Result<readyBatch> {
    int64_t limit = productsPerBatch;
    while (true) {
      const int64_t from = afterID;
      readyBatch out;
      auto rows = dirtyBatch(limit, afterID, unreadable, out.sent);
      if (!rows) return std::unexpected(rows.error());
      out.rows = std::move(*rows);
      out.body = out.rows.Len() ? encodeBatch(out.rows) : std::string();
      // Only a body above the service's bound on one record can hold a record above it.
      bool refused = false;
      if (out.body.size() > maxRecordBytes) {
        for (size_t i = 0; i < out.rows.Products.size(); ++i) {
          const SyncProduct& p = out.rows.Products[i];
          if (encodedSize(p) <= maxRecordBytes) continue;
          unreadable.push_back({out.sent.products[i].id, p.UID, p.Name, /*tooBig=*/true});
          refused = true;
        }
      }
      if (refused) {
        afterID = from;  // read again without them
        continue;
      }
      if (out.body.size() <= maxPushBytes || out.rows.Products.size() <= 1) return out;
      afterID = from;
      limit = static_cast<int64_t>(out.rows.Products.size() / 2);
    }
  };
  // Taken by the service, not yet marked clean. Reading again from the start (groups and columns,
  // or the first products) must wait for its mark, or it would be read and sent a second time.
  std::optional<readyBatch> unmarked;
  auto markUnmarked = [&]() -> Status {
    if (!unmarked) return {};
    auto st = markClean(unmarked->sent);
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
    learnServiceClock(pushed->Now);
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

Result<int64_t> SyncEngine::fetchChanges(const Cloud& cloud, SyncResult& result, const ProgressFn& progress) {
  std::string catalogUID = store_.CatalogUID();
  int64_t since = readRevision(store_.Setting("cloud_rev"));
  syncFetch fetch;
  deferredProductIndexes indexes(*db_);
  if (since == 0) {
    if (auto st = indexes.deferIfEmpty(); !st) return std::unexpected(st.error());
  }
  // Only the pipeline uses the connection until this loop ends.
  changesPipeline<receivedPage> pages(cloud, catalogUID, receivedPage::decode);
  bool first = true;
  while (true) {
    auto received = pages.pageAt(since);
    if (!received) return std::unexpected(received.error());
    const ChangesPage* page = &received->page;
    learnServiceClock(page->Now);
    // A file restored from a backup (or a service restored from one) has seen revisions the
    // service no longer has: everything is exchanged anew.
    if (first && page->Revision >= 0 && since > page->Revision) return wentBack;
    first = false;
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
  result.BroughtBack += fetch.broughtBack;
  result.Overwritten += fetch.overwritten;
  return fetch.changedHere;
}

Status SyncEngine::exchangeAnew() {
  MutexLock lock(&store_.mu_);
  auto tx = db_->begin();
  if (!tx) return std::unexpected(tx.error());
  for (const char* table : {"item_groups", "group_fields", "products"}) {
    if (auto st = db_->exec(std::string("UPDATE ") + table + " SET dirty=1 WHERE dirty=0"); !st) return st;
  }
  // Words go at the stamps they were agreed at (no local change time).
  if (auto st = db_->exec("UPDATE learned_brands SET dirty=1, learned_at=0 WHERE dirty=0"); !st) return st;
  if (auto st = db_->exec("DELETE FROM settings WHERE key='cloud_rev'"); !st) return st;
  return tx->commit();
}

SyncEngine::SyncEngine(Store& store) : store_(store), db_(store.db_.get()), cache_(store.cache_) {}

std::pair<SyncResult, Status> Store::Sync(const Cloud& cloud, const ProgressFn& progress) {
  return SyncEngine(*this).run(cloud, progress);
}

std::pair<SyncResult, Status> SyncEngine::run(const Cloud& cloud, const ProgressFn& progress) {
  SyncResult result;
  // One connection for every request of the run. The run is named so that the service does not
  // send back what it sent; a name of its own for every run, never the file's: a file put back
  // from a backup, or a disk cloned whole, must still receive what was sent under an earlier run
  // after the copy was made. A run's own rows lie behind the revision it ends at, so no later
  // run misses the name.
  Cloud session = cloud.WithOwnConnection();
  session.Replica = NewUID();
  std::vector<unreadableProduct> unreadable;
  clockOffset_ = readRevision(store_.Setting("clock_offset"));
  struct keepOffset {
    SyncEngine& engine;
    ~keepOffset() { (void)engine.store_.SetSetting("clock_offset", std::to_string(engine.clockOffset_)); }
  } keep{*this};

  // Fetching first merges what changed elsewhere into what changed here before it is sent.
  auto fetched = fetchChanges(session, result, progress);
  if (fetched && *fetched == wentBack) {
    if (auto st = exchangeAnew(); !st) return {result, st};
    session.Replica = NewUID();
    result.Resent = true;
    fetched = fetchChanges(session, result, progress);
  }
  if (!fetched) return {result, std::unexpected(fetched.error())};
  for (int round = 0; round < exchangeRounds; ++round) {
    auto sent = sendChanges(session, result, progress, unreadable);
    if (!sent) return {result, std::unexpected(sent.error())};
    if (*sent == 0) break;
    fetched = fetchChanges(session, result, progress);
    if (!fetched) return {result, std::unexpected(fetched.error())};
    if (*fetched == 0) break;
  }
  if (auto st = settleRun(); !st) return {result, st};
  result.RepeatedCodes = store_.RepeatedCodeCount();

  if (!unreadable.empty()) {
    std::string damaged, big;
    for (const auto& u : unreadable) {
      std::string& names = u.TooBig ? big : damaged;
      if (!names.empty()) names += ", ";
      names += "«" + (u.Name.empty() ? u.UID : u.Name) + "»";
    }
    std::string message;
    if (!damaged.empty()) message = "не отправлены товары с повреждёнными значениями: " + damaged;
    if (!big.empty()) {
      message += (message.empty() ? "" : "; ") +
                 std::string("не отправлены товары, слишком большие для одного запроса: ") + big;
    }
    return {result, fail(message)};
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
