#include "storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string_view>

namespace vemra::server {
namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// One prepared statement; parameters are always bound, never spliced into the SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // A text that stays in place until the statement is reset or destroyed: SQLite reads it where it
  // is instead of copying it first (a push binds every row's record this way).
  Statement& bindKept(int index, std::string_view text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }

  // True while a row is available; false when done.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  void run() {
    while (step()) {
    }
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  sqlite3_stmt* raw() { return stmt_; }
  std::string text(int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "bind");
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Rolls back unless committed, so an exception midway leaves nothing half-applied.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // A statement left on a row keeps a read snapshot open past the commit; the write-ahead log
  // can then never start over and grows without end. So every such statement is reset first.
  void commit() {
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
      if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
    }
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

std::string utcText(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  email TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  salt TEXT NOT NULL,
  iterations INTEGER NOT NULL,
  generation INTEGER NOT NULL DEFAULT 0,
  seed TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  device TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_by_email ON sessions(email);
CREATE TABLE IF NOT EXISTS catalogs(
  uid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS catalogs_by_owner ON catalogs(owner);
CREATE TABLE IF NOT EXISTS shares(
  catalog_uid TEXT NOT NULL REFERENCES catalogs(uid),
  email TEXT NOT NULL,
  role TEXT NOT NULL,
  PRIMARY KEY(catalog_uid, email));
CREATE INDEX IF NOT EXISTS shares_by_email ON shares(email);
CREATE TABLE IF NOT EXISTS sync_rows(
  catalog_uid TEXT NOT NULL REFERENCES catalogs(uid),
  kind INTEGER NOT NULL,
  uid TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  record TEXT NOT NULL,
  PRIMARY KEY(catalog_uid, kind, uid));
CREATE INDEX IF NOT EXISTS sync_rows_by_revision ON sync_rows(catalog_uid, revision);
)sql";

// Columns added after the first release: each is added to an older database on open.
struct AddedColumn {
  const char* name;
  const char* definition;
  const char* backfill;  // fills the column in existing rows, or null
};
constexpr AddedColumn kAddedColumns[] = {
    // The copy of the catalogue that wrote the row; empty when unknown or when the server changed it.
    {"writer", "writer TEXT NOT NULL DEFAULT ''", nullptr},
    {"group_uid", "group_uid TEXT NOT NULL DEFAULT ''",
     "UPDATE sync_rows SET group_uid = COALESCE(json_extract(record, '$.group_uid'), '') WHERE kind <> 0"},
};

bool hasColumn(sqlite3* db, const char* table, const char* column) {
  Statement has(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
  has.bind(1, std::string_view(table)).bind(2, std::string_view(column));
  return has.step() && has.integer(0) > 0;
}

void addMissingColumns(sqlite3* db) {
  // Sessions of an older file were opened in generation 0, which their accounts start in.
  if (!hasColumn(db, "sessions", "generation")) {
    exec(db, "ALTER TABLE sessions ADD COLUMN generation INTEGER NOT NULL DEFAULT 0");
  }
  for (const AddedColumn& c : kAddedColumns) {
    if (hasColumn(db, "sync_rows", c.name)) continue;
    exec(db, (std::string("ALTER TABLE sync_rows ADD COLUMN ") + c.definition).c_str());
    if (c.backfill) exec(db, c.backfill);
  }
  // The columns of a group, for a page that needs them: products stay out of the index, which
  // spares every product's write one more index entry.
  exec(db, "DROP INDEX IF EXISTS sync_rows_by_group");
  exec(db, "CREATE INDEX IF NOT EXISTS sync_rows_columns_by_group ON sync_rows(catalog_uid, group_uid) WHERE kind = 1");
}

// The live products of each catalogue are kept in catalogs.products as rows come and go, so the
// catalogue list reads a number instead of counting rows under the server's lock. Push, the only
// writer of sync_rows, adds up the change of each block and writes it once: triggers doing it row by
// row (as older files had) cost more than the rows' own writes.
void keepLiveProductCounts(sqlite3* db) {
  const std::string product = std::to_string(static_cast<int>(RowKind::Product));
  if (!hasColumn(db, "catalogs", "products")) {
    exec(db, "ALTER TABLE catalogs ADD COLUMN products INTEGER NOT NULL DEFAULT 0");
    exec(db, ("UPDATE catalogs SET products = (SELECT COUNT(*) FROM sync_rows r WHERE r.catalog_uid = catalogs.uid"
              " AND r.kind = " + product + " AND r.deleted = 0)").c_str());
  }
  exec(db, "DROP TRIGGER IF EXISTS live_products_added");
  exec(db, "DROP TRIGGER IF EXISTS live_products_changed");
}

// A new data file holds every session hash and every catalogue: it is made readable by its owner
// only, before SQLite creates it (its log and shared-memory files take the same permissions).
void createPrivately(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

SqliteStorage::SqliteStorage(const std::string& path) {
  createPrivately(path);
  // Every call holds mu_ already: SQLite's own lock around each of its calls would only add cost.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error(path + ": " + message);
  }
  try {
    sqlite3_busy_timeout(db_, 5000);
    exec(db_, "PRAGMA foreign_keys=ON");
    if (path != ":memory:") exec(db_, "PRAGMA journal_mode=WAL");
    exec(db_, kSchema);
    addMissingColumns(db_);
    keepLiveProductCounts(db_);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStorage::~SqliteStorage() {
  // A clean stop leaves the data in the database file and an empty log beside it.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close(db_);
}

std::optional<StoredAccount> SqliteStorage::FindAccount(const std::string& email) {
  MutexLock lock(&mu_);
  Statement query(db_, "SELECT email, password_hash, salt, iterations, generation FROM accounts WHERE email = ?");
  query.bind(1, email);
  if (!query.step()) return std::nullopt;
  return StoredAccount{{query.text(0), query.text(1), query.text(2), static_cast<int>(query.integer(3))},
                       query.integer(4)};
}

bool SqliteStorage::AddAccount(const Account& account) {
  MutexLock lock(&mu_);
  Statement insert(db_, R"sql(
    INSERT INTO accounts(email, password_hash, salt, iterations) VALUES(?, ?, ?, ?)
    ON CONFLICT(email) DO NOTHING)sql");
  insert.bind(1, account.email).bind(2, account.passwordHash).bind(3, account.salt)
      .bind(4, static_cast<std::int64_t>(account.iterations)).run();
  return sqlite3_changes(db_) > 0;
}

bool SqliteStorage::ChangePassword(const Account& account) {
  MutexLock lock(&mu_);
  Transaction tx(db_);
  Statement update(db_, R"sql(
    UPDATE accounts SET password_hash = ?, salt = ?, iterations = ?, generation = generation + 1
    WHERE email = ?)sql");
  update.bind(1, account.passwordHash).bind(2, account.salt).bind(3, static_cast<std::int64_t>(account.iterations))
      .bind(4, account.email).run();
  if (sqlite3_changes(db_) == 0) return false;
  Statement(db_, "DELETE FROM sessions WHERE email = ?").bind(1, account.email).run();
  tx.commit();
  return true;
}

void SqliteStorage::Rehash(const Account& account, const std::string& oldHash) {
  MutexLock lock(&mu_);
  Statement update(db_, "UPDATE accounts SET password_hash = ?, salt = ?, iterations = ? WHERE email = ? AND password_hash = ?");
  update.bind(1, account.passwordHash).bind(2, account.salt).bind(3, static_cast<std::int64_t>(account.iterations))
      .bind(4, account.email).bind(5, oldHash).run();
}

bool SqliteStorage::RemoveAccount(const std::string& email) {
  MutexLock lock(&mu_);
  Transaction tx(db_);
  Statement(db_, "DELETE FROM accounts WHERE email = ?").bind(1, email).run();
  if (sqlite3_changes(db_) == 0) return false;
  Statement(db_, "DELETE FROM sessions WHERE email = ?").bind(1, email).run();
  tx.commit();
  return true;
}

bool SqliteStorage::EndAllSessions(const std::string& email) {
  MutexLock lock(&mu_);
  Transaction tx(db_);
  Statement(db_, "UPDATE accounts SET generation = generation + 1 WHERE email = ?").bind(1, email).run();
  if (sqlite3_changes(db_) == 0) return false;
  Statement(db_, "DELETE FROM sessions WHERE email = ?").bind(1, email).run();
  tx.commit();
  return true;
}

std::vector<AccountSummary> SqliteStorage::ListAccounts(std::int64_t nowSec) {
  MutexLock lock(&mu_);
  Statement query(db_, R"sql(
    SELECT a.email, a.iterations,
           (SELECT COUNT(*) FROM sessions s WHERE s.email = a.email AND s.generation = a.generation AND s.expires_at > ?)
    FROM accounts a ORDER BY a.email)sql");
  query.bind(1, nowSec);
  std::vector<AccountSummary> out;
  while (query.step()) out.push_back({query.text(0), static_cast<int>(query.integer(1)), query.integer(2)});
  return out;
}

void SqliteStorage::SeedAccount(const Account& account, const std::string& fingerprint) {
  MutexLock lock(&mu_);
  Transaction tx(db_);
  Statement seed(db_, R"sql(
    INSERT INTO accounts(email, password_hash, salt, iterations, seed) VALUES(?1, ?2, ?3, ?4, ?5)
    ON CONFLICT(email) DO UPDATE SET password_hash = ?2, salt = ?3, iterations = ?4, seed = ?5,
                                     generation = generation + 1
    WHERE seed <> ?5)sql");
  seed.bind(1, account.email).bind(2, account.passwordHash).bind(3, account.salt)
      .bind(4, static_cast<std::int64_t>(account.iterations)).bind(5, fingerprint).run();
  tx.commit();
}

void SqliteStorage::AddSession(const std::string& tokenHash, const std::string& email, const std::string& device,
                               std::int64_t expiresAtSec, std::int64_t generation) {
  MutexLock lock(&mu_);
  Transaction tx(db_);
  // Expired sessions are of no use to anyone; dropping them here keeps the table small.
  Statement purge(db_, "DELETE FROM sessions WHERE expires_at <= ?");
  purge.bind(1, static_cast<std::int64_t>(std::time(nullptr))).run();
  Statement insert(db_, "INSERT INTO sessions(token_hash, email, device, expires_at, generation) VALUES(?, ?, ?, ?, ?)");
  insert.bind(1, tokenHash).bind(2, email).bind(3, device).bind(4, expiresAtSec).bind(5, generation).run();
  tx.commit();
}

std::optional<std::string> SqliteStorage::SessionEmail(const std::string& tokenHash, std::int64_t nowSec) {
  MutexLock lock(&mu_);
  Statement query(db_, R"sql(
    SELECT s.email FROM sessions s JOIN accounts a ON a.email = s.email AND a.generation = s.generation
    WHERE s.token_hash = ? AND s.expires_at > ?)sql");
  query.bind(1, tokenHash).bind(2, nowSec);
  if (!query.step()) return std::nullopt;
  return query.text(0);
}

void SqliteStorage::PurgeSessions(std::int64_t nowSec) {
  MutexLock lock(&mu_);
  Statement purge(db_, R"sql(
    DELETE FROM sessions WHERE expires_at <= ?
      OR NOT EXISTS (SELECT 1 FROM accounts a WHERE a.email = sessions.email AND a.generation = sessions.generation))sql");
  purge.bind(1, nowSec).run();
}

void SqliteStorage::RevokeSession(const std::string& tokenHash) {
  MutexLock lock(&mu_);
  Statement(db_, "DELETE FROM sessions WHERE token_hash = ?").bind(1, tokenHash).run();
}

void SqliteStorage::ExpireAllSessions() {
  MutexLock lock(&mu_);
  Statement(db_, "UPDATE sessions SET expires_at = 0").run();
}

CreateOutcome SqliteStorage::CreateCatalog(const std::string& uid, const std::string& name, const std::string& owner,
                                     std::int64_t nowMs) {
  MutexLock lock(&mu_);
  Transaction tx(db_);
  Statement find(db_, "SELECT owner FROM catalogs WHERE uid = ?");
  find.bind(1, uid);
  if (find.step()) return find.text(0) == owner ? CreateOutcome::AlreadyYours : CreateOutcome::Taken;
  Statement insert(db_, "INSERT INTO catalogs(uid, name, owner, revision, updated_at) VALUES(?, ?, ?, 0, ?)");
  insert.bind(1, uid).bind(2, name).bind(3, owner).bind(4, nowMs).run();
  tx.commit();
  return CreateOutcome::Created;
}

std::vector<CatalogEntry> SqliteStorage::CatalogsOf(const std::string& email) {
  MutexLock lock(&mu_);
  Statement query(db_, R"sql(
    SELECT uid, name, role, owner, updated_at, products
    FROM (SELECT uid, name, 'owner' AS role, owner, updated_at, products FROM catalogs WHERE owner = ?1
          UNION ALL
          SELECT c.uid, c.name, s.role, c.owner, c.updated_at, c.products
          FROM shares s JOIN catalogs c ON c.uid = s.catalog_uid WHERE s.email = ?1) AS c
    ORDER BY name, uid)sql");
  query.bind(1, email);
  std::vector<CatalogEntry> out;
  while (query.step()) {
    out.push_back({query.text(0), query.text(1), query.text(2), query.text(3), query.integer(5),
                   utcText(query.integer(4))});
  }
  return out;
}

std::optional<std::string> SqliteStorage::RoleOf(const std::string& uid, const std::string& email) {
  MutexLock lock(&mu_);
  Statement query(db_, R"sql(
    SELECT CASE WHEN c.owner = ?2 THEN 'owner' ELSE s.role END
    FROM catalogs c LEFT JOIN shares s ON s.catalog_uid = c.uid AND s.email = ?2
    WHERE c.uid = ?1 AND (c.owner = ?2 OR s.role IS NOT NULL))sql");
  query.bind(1, uid).bind(2, email);
  if (!query.step()) return std::nullopt;
  return query.text(0);
}

ShareOutcome SqliteStorage::Share(const std::string& uid, const std::string& email, const std::string& role) {
  MutexLock lock(&mu_);
  Transaction tx(db_);
  Statement find(db_, "SELECT owner FROM catalogs WHERE uid = ?");
  find.bind(1, uid);
  if (!find.step()) return ShareOutcome::MissingCatalog;
  if (find.text(0) == email) return ShareOutcome::OwnerItself;
  Statement upsert(db_, R"sql(
    INSERT INTO shares(catalog_uid, email, role) VALUES(?, ?, ?)
    ON CONFLICT(catalog_uid, email) DO UPDATE SET role = excluded.role)sql");
  upsert.bind(1, uid).bind(2, email).bind(3, role).run();
  tx.commit();
  return ShareOutcome::Shared;
}

bool SqliteStorage::Unshare(const std::string& uid, const std::string& email) {
  MutexLock lock(&mu_);
  Statement remove(db_, "DELETE FROM shares WHERE catalog_uid = ? AND email = ?");
  remove.bind(1, uid).bind(2, email).run();
  return sqlite3_changes(db_) > 0;
}

std::vector<ShareEntry> SqliteStorage::SharesOf(const std::string& uid) {
  MutexLock lock(&mu_);
  Statement query(db_, "SELECT email, role FROM shares WHERE catalog_uid = ? ORDER BY email");
  query.bind(1, uid);
  std::vector<ShareEntry> out;
  while (query.step()) out.push_back({query.text(0), query.text(1)});
  return out;
}

PushCounts SqliteStorage::Push(const std::string& uid, const std::vector<SyncRow>& rows, std::int64_t nowMs,
                         const std::string& writer) {
  MutexLock lock(&mu_);
  Transaction tx(db_);
  Statement current(db_, "SELECT revision FROM catalogs WHERE uid = ?");
  current.bind(1, uid);
  if (!current.step()) throw std::runtime_error("push into a missing catalogue");
  const std::int64_t before = current.integer(0);
  current.reset();  // a statement left on a row would keep the commit from checkpointing the log
  std::int64_t revision = before;

  // A pushed row is merged into the stored one cell by cell (MergeRows). When the stored row has
  // cells the pusher lacks, the pusher must receive it: it takes a new revision. When the pusher
  // itself wrote the stored one, it no longer holds it, so nobody is left out.
  Statement stored(db_, "SELECT rowid, deleted, record, writer FROM sync_rows WHERE catalog_uid = ? AND kind = ? AND uid = ?");
  Statement insert(db_, R"sql(
    INSERT INTO sync_rows(catalog_uid, kind, uid, updated_at, deleted, revision, record, writer, group_uid)
    VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(catalog_uid, kind, uid) DO NOTHING)sql");
  Statement replace(db_, R"sql(
    UPDATE sync_rows SET updated_at = ?, deleted = ?, revision = ?, record = ?, writer = ?, group_uid = ?
    WHERE rowid = ?)sql");
  Statement resend(db_, "UPDATE sync_rows SET revision = ?, writer = CASE WHEN writer = ? THEN '' ELSE writer END"
                        " WHERE rowid = ?");
  PushCounts counts;
  std::int64_t liveProducts = 0;  // the change of catalogs.products
  for (const SyncRow& row : rows) {
    auto kind = static_cast<std::int64_t>(row.kind);
    const bool product = row.kind == RowKind::Product;
    // A new row (every row of an upload) is inserted at once: the key is looked up only when the
    // insert finds it taken, which spares an upload one index search per row.
    insert.reset();
    insert.bindKept(1, uid).bind(2, kind).bindKept(3, row.uid).bind(4, row.updatedAt).bind(5, row.deleted ? 1 : 0)
        .bind(6, revision + 1).bindKept(7, row.json).bindKept(8, row.clamped ? std::string() : writer)
        .bindKept(9, row.groupUid).run();
    if (sqlite3_changes(db_) > 0) {
      ++revision;
      if (product && !row.deleted) ++liveProducts;
      ++counts.applied;
      continue;
    }
    stored.reset();
    stored.bindKept(1, uid).bind(2, kind).bindKept(3, row.uid);
    if (!stored.step()) throw std::runtime_error("a stored row vanished during a push");
    const std::int64_t rowid = stored.integer(0);
    const bool wasDeleted = stored.integer(1) != 0;
    MergedRow merged = MergeRows(stored.text(2), row);
    stored.reset();
    if (!merged.changed) {
      ++counts.skipped;
      if (merged.asPushed) continue;  // the pusher holds exactly what is stored
      // The stored row has cells the pusher lacks: it moves to a new revision for the pusher.
      resend.reset();
      resend.bind(1, ++revision).bind(2, writer).bind(3, rowid).run();
      continue;
    }
    // A row the server changed (merged, or its time brought back) goes back to its writer too.
    const bool pusherHoldsIt = merged.asPushed && !row.clamped;
    replace.reset();
    replace.bind(1, merged.row.updatedAt).bind(2, merged.row.deleted ? 1 : 0).bind(3, ++revision)
        .bindKept(4, merged.row.json).bindKept(5, pusherHoldsIt ? writer : std::string())
        .bindKept(6, merged.row.groupUid).bind(7, rowid).run();
    if (product && wasDeleted != merged.row.deleted) liveProducts += merged.row.deleted ? -1 : 1;
    ++counts.applied;
  }
  if (liveProducts != 0) {
    Statement count(db_, "UPDATE catalogs SET products = products + ? WHERE uid = ?");
    count.bind(1, liveProducts).bind(2, uid).run();
  }
  if (revision != before) {
    Statement bump(db_, "UPDATE catalogs SET revision = ?, updated_at = ? WHERE uid = ?");
    bump.bind(1, revision).bind(2, nowMs).bind(3, uid).run();
  }
  tx.commit();
  return counts;
}

ChangesPage SqliteStorage::Changes(const std::string& uid, std::int64_t since, int limit, const std::string& asker,
                                   std::size_t maxBytes) {
  MutexLock lock(&mu_);
  Statement query(db_, R"sql(
    SELECT kind, record, revision, group_uid FROM sync_rows
    WHERE catalog_uid = ?1 AND revision > ?2 AND (?3 = '' OR writer <> ?3) ORDER BY revision LIMIT ?4)sql");
  // One row beyond the page tells whether more remain.
  query.bind(1, uid).bind(2, since).bind(3, asker).bind(4, static_cast<std::int64_t>(limit) + 1);
  ChangesPage page;
  page.next = since;
  std::vector<std::string> groupsOfRows;
  std::size_t bytes = 0;
  while (query.step()) {
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(query.raw(), 1));
    if (static_cast<int>(page.rows.size()) == limit || (!page.rows.empty() && bytes > maxBytes)) {
      page.more = true;
      break;
    }
    auto kind = static_cast<RowKind>(query.integer(0));
    page.rows.push_back({kind, query.text(1)});
    page.next = query.integer(2);
    if (kind == RowKind::Field || kind == RowKind::Product) groupsOfRows.push_back(query.text(3));
  }
  if (!page.more) {
    // Everything up to the catalogue's revision has been seen, the asker's own rows included.
    Statement current(db_, "SELECT revision FROM catalogs WHERE uid = ?");
    current.bind(1, uid);
    if (current.step()) {
      page.revision = current.integer(0);
      page.next = std::max(page.next, page.revision);
    }
    return page;
  }

  // Groups (and their columns) that the page's rows need but that come later.
  std::sort(groupsOfRows.begin(), groupsOfRows.end());
  groupsOfRows.erase(std::unique(groupsOfRows.begin(), groupsOfRows.end()), groupsOfRows.end());
  // Two lookups by key, each served by its index: a filter over every later revision would read
  // the rest of the catalogue for each page (the planner, knowing nothing of the rows, prefers the
  // revision index for the columns unless told).
  Statement later(db_, R"sql(
    SELECT kind, record, revision FROM sync_rows
    WHERE catalog_uid = ?1 AND kind = 0 AND uid = ?4 AND revision > ?2 AND (?3 = '' OR writer <> ?3)
    UNION ALL
    SELECT kind, record, revision FROM sync_rows INDEXED BY sync_rows_columns_by_group
    WHERE catalog_uid = ?1 AND group_uid = ?4 AND kind = 1 AND revision > ?2 AND (?3 = '' OR writer <> ?3)
    ORDER BY revision)sql");
  std::vector<StoredRow> needed;
  for (const std::string& group : groupsOfRows) {
    later.reset();
    later.bind(1, uid).bind(2, page.next).bind(3, asker).bind(4, group);
    while (later.step()) needed.push_back({static_cast<RowKind>(later.integer(0)), later.text(1)});
  }
  page.rows.insert(page.rows.begin(), needed.begin(), needed.end());
  return page;
}

}  // namespace vemra::server
