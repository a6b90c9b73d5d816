#include "core/store/store.h"
#include "core/store/product_size.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

namespace vemra {
namespace {

// The connection settings; each must hold for the connection. They write nothing to the file.
constexpr std::array connectionSettings = {
    "PRAGMA synchronous=NORMAL",
    "PRAGMA cache_size=-16384",
    "PRAGMA temp_store=MEMORY",
};

// While a new file is filled: the rollback journal in memory, so that a failed statement still
// rolls back, and nothing waited for on disk.
constexpr std::array fillSettings = {"PRAGMA journal_mode=MEMORY", "PRAGMA synchronous=OFF"};

// Switches the file to write-ahead logging, which is recorded in the file itself: run only once
// the file has proved to be a catalogue.
constexpr const char* walMode = "PRAGMA journal_mode=WAL";

// Run in this order on every open, in one transaction. The `dirty` columns come from the migration.
constexpr std::array schemaStatements = {
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    // Made on the first open of a file from before it, like every table here.
    "CREATE TABLE IF NOT EXISTS learned_brands (alias TEXT PRIMARY KEY, brand TEXT NOT NULL, "
    "learned_at INTEGER NOT NULL)",
    // Never synchronised: what this computer typed and lost to a later edit made elsewhere.
    "CREATE TABLE IF NOT EXISTS overwritten_edits (id INTEGER PRIMARY KEY, product_uid TEXT NOT NULL, "
    "key TEXT NOT NULL, value TEXT NOT NULL, edited_at INTEGER NOT NULL, replaced_at INTEGER NOT NULL, "
    "device TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS item_groups ("
    "id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, name TEXT NOT NULL, preset TEXT NOT NULL DEFAULT '', "
    "sort INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS group_fields ("
    "id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, group_id INTEGER NOT NULL, key TEXT NOT NULL, "
    "title TEXT NOT NULL, type TEXT NOT NULL, unit TEXT NOT NULL DEFAULT '', required INTEGER NOT NULL DEFAULT 0, "
    "system INTEGER NOT NULL DEFAULT 0, options TEXT NOT NULL DEFAULT '', parser TEXT NOT NULL DEFAULT '', "
    "sort INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE(group_id, key))",
    "CREATE TABLE IF NOT EXISTS products ("
    "id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, group_id INTEGER NOT NULL, name TEXT NOT NULL DEFAULT '', "
    "name_lc TEXT NOT NULL DEFAULT '', attrs TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_products_group ON products(group_id, deleted, id)",
    "CREATE INDEX IF NOT EXISTS idx_products_code ON products(json_extract(attrs,'$.code'))",
    // Codes of digits only, greatest value first: the next free code is one step into it.
    "CREATE INDEX IF NOT EXISTS idx_products_code_value ON products("
    "length(ltrim(json_extract(attrs,'$.code'),'0')), ltrim(json_extract(attrs,'$.code'),'0'), "
    "length(json_extract(attrs,'$.code'))) "
    "WHERE json_extract(attrs,'$.code') GLOB '[0-9]*' AND NOT json_extract(attrs,'$.code') GLOB '*[^0-9]*'",
};

constexpr std::array syncedTables = {"item_groups", "group_fields", "products"};

// What each row remembers of its cells as last agreed with the cloud (core/sync/cells.h): their
// stamps and the hashes of their values, so that a change made here is told from the values
// that came with the stamps. A row whose cells all share one stamp, its `updated_at`, keeps an
// empty text. When such a row is first changed here, these triggers keep its values as they
// were (with that stamp) for every writer of the tables, present and future; the sync engine
// reads them back as remembered cells.
constexpr std::array stampStatements = {
    // A row that lives again (merged, undone one by one) no longer belongs to the group's deletion.
    "CREATE TRIGGER IF NOT EXISTS products_revived AFTER UPDATE OF deleted ON products "
    "WHEN NEW.deleted=0 AND NEW.deleted_with<>0 BEGIN UPDATE products SET deleted_with=0 WHERE id=NEW.id; END",
    "CREATE TRIGGER IF NOT EXISTS group_fields_revived AFTER UPDATE OF deleted ON group_fields "
    "WHEN NEW.deleted=0 AND NEW.deleted_with<>0 BEGIN UPDATE group_fields SET deleted_with=0 WHERE id=NEW.id; END",
    "DROP TRIGGER IF EXISTS product_base_on_change",
    "DROP TABLE IF EXISTS product_base",
    "CREATE TRIGGER IF NOT EXISTS products_keep_agreed AFTER UPDATE OF dirty ON products "
    "WHEN OLD.dirty=0 AND NEW.dirty=1 AND OLD.stamps='' AND NEW.stamps='' BEGIN "
    "UPDATE products SET stamps='@' || OLD.updated_at || ' ' || json_object('name', OLD.name, "
    "'attrs', CASE WHEN json_valid(OLD.attrs) THEN json(OLD.attrs) ELSE json_object() END, 'deleted', OLD.deleted, "
    "'group_uid', (SELECT uid FROM item_groups WHERE id=OLD.group_id)) WHERE id=NEW.id; END",
    // When each cell of a product last changed here: a product changed in two cells at two
    // times is stamped cell by cell, so an edit of one cell made elsewhere in between still wins
    // over the older of the two. Kept for every writer of products; dropped once sent.
    "CREATE TABLE IF NOT EXISTS cell_changes (row_id INTEGER NOT NULL, cell TEXT NOT NULL, at INTEGER NOT NULL, "
    "PRIMARY KEY(row_id, cell)) WITHOUT ROWID",
    // Attributes that are not a JSON object (a damaged row) count as none: the trigger never
    // stands in a write's way.
    "CREATE TRIGGER IF NOT EXISTS products_cell_times AFTER UPDATE OF name, attrs, deleted, group_id ON products "
    "WHEN NEW.dirty=1 BEGIN "
    "INSERT OR REPLACE INTO cell_changes(row_id, cell, at) SELECT NEW.id, 'attrs.' || n.key, NEW.updated_at "
    "FROM json_each(CASE WHEN json_valid(NEW.attrs) THEN NEW.attrs ELSE '{}' END) n WHERE n.key IS NOT NULL AND ("
    "json_type(CASE WHEN json_valid(OLD.attrs) THEN OLD.attrs ELSE '{}' END, '$.\"' || n.key || '\"') IS NOT n.type "
    "OR json_extract(CASE WHEN json_valid(OLD.attrs) THEN OLD.attrs ELSE '{}' END, '$.\"' || n.key || '\"') "
    "IS NOT n.value); "
    "INSERT OR REPLACE INTO cell_changes(row_id, cell, at) SELECT NEW.id, 'attrs.' || o.key, NEW.updated_at "
    "FROM json_each(CASE WHEN json_valid(OLD.attrs) THEN OLD.attrs ELSE '{}' END) o WHERE o.key IS NOT NULL AND "
    "json_type(CASE WHEN json_valid(NEW.attrs) THEN NEW.attrs ELSE '{}' END, '$.\"' || o.key || '\"') IS NULL; "
    "INSERT OR REPLACE INTO cell_changes(row_id, cell, at) SELECT NEW.id, 'name', NEW.updated_at "
    "WHERE NEW.name IS NOT OLD.name; "
    "INSERT OR REPLACE INTO cell_changes(row_id, cell, at) SELECT NEW.id, 'deleted', NEW.updated_at "
    "WHERE NEW.deleted IS NOT OLD.deleted; "
    "INSERT OR REPLACE INTO cell_changes(row_id, cell, at) SELECT NEW.id, 'group_uid', NEW.updated_at "
    "WHERE NEW.group_id IS NOT OLD.group_id; "
    "END",
    "CREATE TRIGGER IF NOT EXISTS item_groups_keep_agreed AFTER UPDATE OF dirty ON item_groups "
    "WHEN OLD.dirty=0 AND NEW.dirty=1 AND OLD.stamps='' AND NEW.stamps='' BEGIN "
    "UPDATE item_groups SET stamps='@' || OLD.updated_at || ' ' || json_object('name', OLD.name, "
    "'preset', OLD.preset, 'sort', OLD.sort, 'deleted', OLD.deleted) WHERE id=NEW.id; END",
    "CREATE TRIGGER IF NOT EXISTS group_fields_keep_agreed AFTER UPDATE OF dirty ON group_fields "
    "WHEN OLD.dirty=0 AND NEW.dirty=1 AND OLD.stamps='' AND NEW.stamps='' BEGIN "
    "UPDATE group_fields SET stamps='@' || OLD.updated_at || ' ' || json_object('key', OLD.key, 'title', OLD.title, "
    "'type', OLD.type, 'unit', OLD.unit, 'required', OLD.required, 'system', OLD.system, "
    "'options', OLD.options, 'parser', OLD.parser, 'sort', OLD.sort, 'deleted', OLD.deleted) "
    "WHERE id=NEW.id; END",
};

// Gives every synced table its `dirty` column and index (existing rows start out dirty), and its
// cells' stamps (existing rows: all at their `updated_at`).
Status migrate(sqlite::Connection& db) {
  for (std::string table : syncedTables) {
    auto count = db.queryInt("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name='dirty'", table);
    if (count.value_or(0) == 0) {
      if (auto st = db.exec("ALTER TABLE " + table + " ADD COLUMN dirty INTEGER NOT NULL DEFAULT 1"); !st) return st;
    }
    if (auto st = db.exec("CREATE INDEX IF NOT EXISTS idx_" + table + "_dirty ON " + table + "(dirty)"); !st) {
      return st;
    }
    auto stamped = db.queryInt("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name='stamps'", table);
    if (stamped.value_or(0) == 0) {
      if (auto st = db.exec("ALTER TABLE " + table + " ADD COLUMN stamps TEXT NOT NULL DEFAULT ''"); !st) return st;
    }
    // Which deletion of a group took the row away (the group's own row: its latest deletion), so
    // that undoing it brings back exactly those rows whatever merges changed in them since.
    auto marked = db.queryInt("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name='deleted_with'", table);
    if (marked.value_or(0) == 0) {
      if (auto st = db.exec("ALTER TABLE " + table + " ADD COLUMN deleted_with INTEGER NOT NULL DEFAULT 0"); !st) {
        return st;
      }
    }
  }
  for (const char* sql : stampStatements) {
    if (auto st = db.exec(sql); !st) return st;
  }
  for (const std::string& sql : ProductSizeTriggersSQL()) {
    if (auto st = db.exec(sql); !st) return st;
  }
  // Learned brand words travel too: a forgotten word stays as a deletion until it is sent, and
  // `stamp` is the time, on the service's clock, of the version last agreed (0: never sent).
  for (const char* column :
       {"deleted INTEGER NOT NULL DEFAULT 0", "dirty INTEGER NOT NULL DEFAULT 1", "stamp INTEGER NOT NULL DEFAULT 0"}) {
    const std::string name(column, std::string_view(column).find(' '));
    auto count = db.queryInt("SELECT COUNT(*) FROM pragma_table_info('learned_brands') WHERE name=?", name);
    if (count.value_or(0) == 0) {
      if (auto st = db.exec(std::string("ALTER TABLE learned_brands ADD COLUMN ") + column); !st) return st;
    }
  }
  return {};
}

}  // namespace

namespace {
std::atomic<int64_t> clockSkew{0};
}

void SetClockSkewForTesting(int64_t ms) { clockSkew = ms; }

int64_t nowMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + clockSkew.load();
}

namespace {

// Fills b from the system's random source; a failing source leaves zeros, as the identifier form
// allows.
void randomBytes(unsigned char* b, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(b + filled, size - filled, 0);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
}

// 48 bits of the current time, then the 10 bytes given, as 32 lower-case hex digits.
std::string uidText(const unsigned char* random10) {
  std::array<unsigned char, 16> b{};
  uint64_t ms = static_cast<uint64_t>(nowMS());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  std::memcpy(b.data() + 6, random10, 10);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = hex[b[i] >> 4];
    out[2 * i + 1] = hex[b[i] & 15];
  }
  return out;
}

// A bijection of 64-bit numbers that scatters neighbouring inputs over the whole range
// (the finaliser of splitmix64): distinct counts give distinct, random-looking outputs.
uint64_t scatter(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::string NewUID() {
  std::array<unsigned char, 10> random{};
  randomBytes(random.data(), random.size());
  return uidText(random.data());
}

UIDMaker::UIDMaker() : seed_{0, 0} { randomBytes(reinterpret_cast<unsigned char*>(seed_), sizeof seed_); }

std::string UIDMaker::next() {
  // The low 64 bits are a bijection of the count offset by a random seed, so they never repeat
  // within one maker; the other 16 come from a second, independently seeded sequence.
  uint64_t n = count_++;
  uint64_t low = scatter(seed_[0] + n);
  uint64_t high = scatter(seed_[1] ^ scatter(n));
  std::array<unsigned char, 10> random{};
  random[0] = static_cast<unsigned char>(high >> 56);
  random[1] = static_cast<unsigned char>(high >> 48);
  for (int i = 0; i < 8; ++i) random[2 + i] = static_cast<unsigned char>(low >> (8 * (7 - i)));
  return uidText(random.data());
}

Result<std::unique_ptr<Store>> Open(const std::string& path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return std::unexpected(wrap(path, conn.error()));
  sqlite::Connection& db = **conn;
  // A second window on the same catalogue waits for the other's write instead of failing at once.
  db.setBusyTimeout(5000);
  for (const char* sql : connectionSettings) {
    if (auto st = db.exec(sql); !st) return std::unexpected(wrap(sql, st.error()));
  }
  // A file that turns out not to be a catalogue (another program's tables under our names, a
  // damaged file) fails within the transaction and is left exactly as it was.
  {
    auto tx = db.begin();
    if (!tx) return std::unexpected(wrap(path, tx.error()));
    for (const char* sql : schemaStatements) {
      if (auto st = db.exec(sql); !st) return std::unexpected(wrap(sql, st.error()));
    }
    if (auto st = migrate(db); !st) return std::unexpected(wrap("migrate", st.error()));
    if (auto st = tx->commit(); !st) return std::unexpected(wrap(path, st.error()));
  }
  if (auto st = db.exec(walMode); !st) return std::unexpected(wrap(walMode, st.error()));

  std::unique_ptr<Store> store(new Store(std::move(*conn), path));
  if (store->Setting("catalog_uid").empty()) {
    (void)store->SetSetting("catalog_uid", NewUID());  // retried on the next open
  }
  return store;
}

Store::~Store() { (void)Close(); }

Status Store::BeginFill() {
  MutexLock lock(&mu_);
  for (const char* sql : fillSettings) {
    if (auto st = db_->exec(sql); !st) return st;
  }
  return {};
}

Status Store::FinishFill() {
  MutexLock lock(&mu_);
  if (auto st = db_->exec(walMode); !st) return st;
  for (const char* sql : connectionSettings) {
    if (auto st = db_->exec(sql); !st) return st;
  }
  return {};
}

Status Store::Close() {
  if (!db_) return {};
  MutexLock lock(&mu_);
  cache_.clear();
  auto st = db_->close();
  return st;
}

std::string Store::Setting(std::string_view key) {
  auto st = db_->prepare("SELECT value FROM settings WHERE key=?");
  if (!st) return {};
  st->bindAll(key);
  auto row = st->step();
  if (!row || !*row) return {};
  return std::string(st->text(0));
}

Status Store::SetSetting(std::string_view key, std::string_view value) {
  return db_->exec("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   key, value);
}

Result<std::vector<LearnedBrands::Word>> Store::LearnedBrandWords() {
  auto st = db_->prepare("SELECT alias, brand FROM learned_brands WHERE deleted=0 ORDER BY alias");
  if (!st) return std::unexpected(st.error());
  std::vector<LearnedBrands::Word> words;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    words.push_back({std::string(st->text(0)), std::string(st->text(1))});
  }
  return words;
}

Status Store::LearnBrandWord(std::string_view alias, std::string_view brand) {
  // `learned_at` is the local time of the change, by which the next sync stamps it.
  return db_->exec(
      "INSERT INTO learned_brands(alias, brand, learned_at, deleted, dirty) VALUES(?, ?, ?, 0, 1) "
      "ON CONFLICT(alias) DO UPDATE SET brand=excluded.brand, learned_at=excluded.learned_at, "
      "deleted=0, dirty=1",
      alias, brand, nowMS());
}

Status Store::ForgetBrandWord(std::string_view alias) {
  // Kept as a deletion so that the other computers forget it too.
  return db_->exec("UPDATE learned_brands SET deleted=1, dirty=1, learned_at=? WHERE alias=? AND deleted=0", nowMS(),
                   alias);
}

bool Store::IsCloudLinked() { return Setting("cloud_linked") == "1"; }

std::string Store::CatalogUID() { return Setting("catalog_uid"); }

}  // namespace vemra
