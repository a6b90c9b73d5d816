#include "postgres_storage.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vemra::server {
namespace {

// The password's places in a URL: in the user part ("user:password@") and in the query
// ("password=..."), as offsets and lengths.
std::vector<std::pair<std::size_t, std::size_t>> passwordSpans(std::string_view url) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return spans;
  std::size_t start = scheme + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", start);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  // The last '@' ends the user part: an unencoded '@' in a password must not reveal its rest.
  std::size_t at = url.rfind('@', authorityEnd - 1);
  if (at != std::string_view::npos && at >= start) {
    std::size_t colon = url.find(':', start);
    if (colon != std::string_view::npos && colon < at) spans.emplace_back(colon + 1, at - colon - 1);
  }
  std::size_t query = url.find('?', start);
  while (query != std::string_view::npos) {
    std::size_t key = query + 1;
    std::size_t end = url.find('&', key);
    if (end == std::string_view::npos) end = url.size();
    constexpr std::string_view kKey = "password=";
    if (url.substr(key, kKey.size()) == kKey) spans.emplace_back(key + kKey.size(), end - key - kKey.size());
    query = end < url.size() ? end : std::string_view::npos;
  }
  return spans;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

[[noreturn]] void fail(PGconn* conn, const PGresult* result) {
  std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  throw std::runtime_error("PostgreSQL: " + message);
}

// Runs one statement with its parameters bound as text, never spliced into the SQL.
Result run(PGconn* conn, const char* sql, std::initializer_list<std::string_view> params = {}) {
  std::vector<std::string> owned(params.begin(), params.end());
  std::vector<const char*> values;
  values.reserve(owned.size());
  for (const std::string& p : owned) values.push_back(p.c_str());
  Result result(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
                PQclear);
  ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(conn, result.get());
  return result;
}

struct Statement {
  const char* sql;
  std::vector<std::string> params;
};

// Sends the statements at once and reads their answers: one round trip instead of one each. For
// statements with small answers only, so that neither side can fill its buffers waiting for the
// other. After a failure PostgreSQL skips the rest; the first failure is thrown once all is read.
std::vector<Result> runTogether(PGconn* conn, const std::vector<Statement>& statements) {
  if (PQenterPipelineMode(conn) != 1) fail(conn, nullptr);
  for (const Statement& st : statements) {
    std::vector<const char*> values;
    for (const std::string& p : st.params) values.push_back(p.c_str());
    if (PQsendQueryParams(conn, st.sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                          0) != 1) {
      fail(conn, nullptr);  // the pool drops a connection left in pipeline mode
    }
  }
  if (PQpipelineSync(conn) != 1) fail(conn, nullptr);
  std::vector<Result> results;
  std::string error;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    Result result(PQgetResult(conn), PQclear);
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error.empty()) {
      error = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn);
      if (error.empty()) error = "statement skipped";
    }
    results.push_back(std::move(result));
    while (PGresult* rest = PQgetResult(conn)) PQclear(rest);  // up to the statement's end
  }
  Result sync(PQgetResult(conn), PQclear);
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn) != 1) {
    fail(conn, nullptr);
  }
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  if (!error.empty()) throw std::runtime_error("PostgreSQL: " + error);
  return results;
}

std::string number(std::int64_t value) { return std::to_string(value); }

std::string text(const Result& r, int row, int column) {
  return std::string(PQgetvalue(r.get(), row, column), static_cast<std::size_t>(PQgetlength(r.get(), row, column)));
}

std::int64_t integer(const Result& r, int row, int column) {
  const char* p = PQgetvalue(r.get(), row, column);
  std::int64_t value = 0;
  std::from_chars(p, p + PQgetlength(r.get(), row, column), value);
  return value;
}

bool changedOneRow(const Result& r) { return std::string_view(PQcmdTuples(r.get())) == "1"; }

// Rolls back unless committed, so an exception midway leaves nothing half-applied. A connection
// whose rollback fails is left outside a transaction's idle state and is dropped by the pool.
class Transaction {
 public:
  // `begin` null: the caller begins it.
  Transaction(PGconn* conn, const char* begin = "BEGIN") : conn_(conn) {
    if (begin) run(conn, begin);
  }
  ~Transaction() {
    if (!done_) PQclear(PQexec(conn_, "ROLLBACK"));
  }
  void commit() {
    done_ = true;
    run(conn_, "COMMIT");
  }
  // For a COMMIT that the caller sent with other statements.
  void committed() { done_ = true; }

 private:
  PGconn* conn_;
  bool done_ = false;
};

// Whether a connection that lay idle in the pool can still be used. Nothing is asked of the
// server on an idle connection, so whatever arrived on it is the server ending the session (a
// restart, a terminated backend) or, rarely, a notice: either way a new connection is safer.
bool stillUsable(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd waiting{PQsocket(conn), POLLIN, 0};
  return poll(&waiting, 1, 0) == 0;
}

std::string utcText(std::int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// Several processes may start at once on a new database: one lock makes the others wait for the
// tables instead of failing on a half-made one. A column added later goes in as
// "ALTER TABLE ... ADD COLUMN IF NOT EXISTS ...".
constexpr const char* kSchema = R"sql(
BEGIN;
SET LOCAL client_min_messages = warning;  -- no notice for each table that exists already
SELECT pg_advisory_xact_lock(7362010001);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  device TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_by_expiry ON sessions(expires_at);
-- Sessions of an older database were opened in generation 0, which their accounts start in.
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS generation BIGINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS sessions_by_email ON sessions(email);
CREATE TABLE IF NOT EXISTS accounts(
  email TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  salt TEXT NOT NULL,
  iterations INTEGER NOT NULL,
  generation BIGINT NOT NULL DEFAULT 0,
  seed TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS catalogs(
  uid TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner TEXT NOT NULL,
  revision BIGINT NOT NULL DEFAULT 0,
  updated_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS catalogs_by_owner ON catalogs(owner);
CREATE TABLE IF NOT EXISTS shares(
  catalog_uid TEXT NOT NULL REFERENCES catalogs(uid),
  email TEXT NOT NULL,
  role TEXT NOT NULL,
  PRIMARY KEY(catalog_uid, email));
CREATE INDEX IF NOT EXISTS shares_by_email ON shares(email);
CREATE TABLE IF NOT EXISTS sync_rows(
  catalog_uid TEXT NOT NULL REFERENCES catalogs(uid),
  kind SMALLINT NOT NULL,
  uid TEXT NOT NULL,
  updated_at BIGINT NOT NULL,
  deleted BOOLEAN NOT NULL,
  revision BIGINT NOT NULL,
  record TEXT NOT NULL,
  writer TEXT NOT NULL DEFAULT '',
  group_uid TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(catalog_uid, kind, uid));
-- Unique: two rows of a catalogue can never share a revision, whatever goes wrong elsewhere.
CREATE UNIQUE INDEX IF NOT EXISTS sync_rows_by_revision ON sync_rows(catalog_uid, revision);
-- The columns of a group, for a page that needs them; products stay out of it.
DROP INDEX IF EXISTS sync_rows_by_group;
CREATE INDEX IF NOT EXISTS sync_rows_columns_by_group ON sync_rows(catalog_uid, group_uid) WHERE kind = 1;
-- The live products of each catalogue, kept as rows come and go, so that the catalogue list reads
-- a number instead of counting rows. One statement of a push is one update of the catalogue.
ALTER TABLE catalogs ADD COLUMN IF NOT EXISTS products BIGINT NOT NULL DEFAULT 0;
CREATE OR REPLACE FUNCTION vemra_products_added() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE catalogs c SET products = c.products + n.added
  FROM (SELECT catalog_uid, COUNT(*) AS added FROM new_rows WHERE kind = 2 AND NOT deleted
        GROUP BY catalog_uid) n
  WHERE c.uid = n.catalog_uid;
  RETURN NULL;
END $$;
CREATE OR REPLACE FUNCTION vemra_products_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE catalogs c SET products = c.products + d.delta
  FROM (SELECT n.catalog_uid, SUM(CASE WHEN n.deleted THEN -1 ELSE 1 END) AS delta
        FROM new_rows n JOIN old_rows o ON o.catalog_uid = n.catalog_uid AND o.kind = n.kind AND o.uid = n.uid
        WHERE n.kind = 2 AND n.deleted <> o.deleted GROUP BY n.catalog_uid) d
  WHERE c.uid = d.catalog_uid;
  RETURN NULL;
END $$;
DROP TRIGGER IF EXISTS live_products_added ON sync_rows;
CREATE TRIGGER live_products_added AFTER INSERT ON sync_rows REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION vemra_products_added();
DROP TRIGGER IF EXISTS live_products_changed ON sync_rows;
CREATE TRIGGER live_products_changed AFTER UPDATE ON sync_rows REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION vemra_products_changed();
COMMIT;
)sql";

// The most rows one statement of a push carries.
constexpr std::size_t kPushChunkRows = 2000;

}  // namespace

bool IsPostgresUrl(const std::string& data) {
  return data.starts_with("postgresql://") || data.starts_with("postgres://");
}

std::string RedactedDatabaseUrl(const std::string& url) {
  std::string out = url;
  auto spans = passwordSpans(url);
  // From the end, so that earlier offsets stay valid.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second, "***");
  return out;
}

void HidePasswordInPlace(char* url) {
  for (auto [offset, length] : passwordSpans(url)) std::fill_n(url + offset, length, 'x');
}

// A connection lent for one call; goes back to the pool however the call ends.
class PostgresStorage::Lease {
 public:
  explicit Lease(PostgresStorage& pool) : pool_(pool), conn_(pool.acquire()) {}
  ~Lease() { pool_.release(conn_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PGconn* get() const { return conn_; }

 private:
  PostgresStorage& pool_;
  PGconn* conn_;
};

PostgresStorage::PostgresStorage(const std::string& url, int maxConnections)
    : url_(url), maxConnections_(std::max(1, maxConnections)) {
  Lease lease(*this);
  Result result(PQexec(lease.get(), kSchema), PQclear);
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    std::string message = std::string("PostgreSQL: ") + PQerrorMessage(lease.get());
    PQclear(PQexec(lease.get(), "ROLLBACK"));
    throw std::runtime_error(message);
  }
}

PostgresStorage::~PostgresStorage() {
  for (PGconn* conn : idle_) PQfinish(conn);
}

PGconn* PostgresStorage::connect() {
  // The URL comes last but one so that its own settings win over these defaults; the encoding
  // comes after it because every text here is UTF-8. The time limits keep a stuck statement from
  // holding a worker for good, and a server process that stops mid-push (frozen, cut off) from
  // holding its catalogue's lock against every other process: the database ends its transaction.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "options", "fallback_application_name", "dbname",
                        "client_encoding", nullptr};
  const char* timeout = std::getenv("PGCONNECT_TIMEOUT");
  const char* values[] = {timeout ? timeout : "10", "30",
                          "-c statement_timeout=60000 -c idle_in_transaction_session_timeout=60000",
                          "vemra_cloud_server", url_.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (!conn) throw std::runtime_error("PostgreSQL: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    throw std::runtime_error("cannot connect to " + RedactedDatabaseUrl(url_) + ": " + message);
  }
  return conn;
}

PGconn* PostgresStorage::acquire() {
  for (;;) {
    PGconn* conn = nullptr;
    {
      std::unique_lock lock(mu_);
      returned_.wait(lock, [&] { return !idle_.empty() || open_ < maxConnections_; });
      if (idle_.empty()) {
        ++open_;
        break;
      }
      conn = idle_.back();
      idle_.pop_back();
    }
    if (stillUsable(conn)) return conn;
    // Dropped rather than failing the request it was taken for.
    PQfinish(conn);
    {
      std::lock_guard lock(mu_);
      --open_;
    }
  }
  // Connecting waits on the network: outside the lock.
  try {
    return connect();
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    returned_.notify_one();
    throw;
  }
}

void PostgresStorage::release(PGconn* conn) {
  // A broken connection, or one left inside a transaction, is not lent again.
  bool reusable = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE &&
                  PQpipelineStatus(conn) == PQ_PIPELINE_OFF;
  if (!reusable) PQfinish(conn);
  {
    std::lock_guard lock(mu_);
    if (reusable) {
      idle_.push_back(conn);
    } else {
      --open_;
    }
  }
  returned_.notify_one();
}

std::optional<StoredAccount> PostgresStorage::FindAccount(const std::string& email) {
  Lease lease(*this);
  Result r = run(lease.get(), "SELECT email, password_hash, salt, iterations, generation FROM accounts WHERE email = $1",
                 {email});
  if (PQntuples(r.get()) == 0) return std::nullopt;
  return StoredAccount{{text(r, 0, 0), text(r, 0, 1), text(r, 0, 2), static_cast<int>(integer(r, 0, 3))},
                       integer(r, 0, 4)};
}

bool PostgresStorage::AddAccount(const Account& account) {
  Lease lease(*this);
  Result r = run(lease.get(), R"sql(
    INSERT INTO accounts(email, password_hash, salt, iterations) VALUES($1, $2, $3, $4)
    ON CONFLICT(email) DO NOTHING)sql",
                 {account.email, account.passwordHash, account.salt, number(account.iterations)});
  return changedOneRow(r);
}

bool PostgresStorage::ChangePassword(const Account& account) {
  Lease lease(*this);
  Transaction tx(lease.get());
  Result r = run(lease.get(), R"sql(
    UPDATE accounts SET password_hash = $1, salt = $2, iterations = $3, generation = generation + 1
    WHERE email = $4)sql",
                 {account.passwordHash, account.salt, number(account.iterations), account.email});
  if (!changedOneRow(r)) return false;
  run(lease.get(), "DELETE FROM sessions WHERE email = $1", {account.email});
  tx.commit();
  return true;
}

void PostgresStorage::Rehash(const Account& account, const std::string& oldHash) {
  Lease lease(*this);
  run(lease.get(),
      "UPDATE accounts SET password_hash = $1, salt = $2, iterations = $3 WHERE email = $4 AND password_hash = $5",
      {account.passwordHash, account.salt, number(account.iterations), account.email, oldHash});
}

bool PostgresStorage::RemoveAccount(const std::string& email) {
  Lease lease(*this);
  Transaction tx(lease.get());
  if (!changedOneRow(run(lease.get(), "DELETE FROM accounts WHERE email = $1", {email}))) return false;
  run(lease.get(), "DELETE FROM sessions WHERE email = $1", {email});
  tx.commit();
  return true;
}

bool PostgresStorage::EndAllSessions(const std::string& email) {
  Lease lease(*this);
  Transaction tx(lease.get());
  if (!changedOneRow(run(lease.get(), "UPDATE accounts SET generation = generation + 1 WHERE email = $1", {email}))) {
    return false;
  }
  run(lease.get(), "DELETE FROM sessions WHERE email = $1", {email});
  tx.commit();
  return true;
}

std::vector<AccountSummary> PostgresStorage::ListAccounts(std::int64_t nowSec) {
  Lease lease(*this);
  Result r = run(lease.get(), R"sql(
    SELECT a.email, a.iterations,
           (SELECT COUNT(*) FROM sessions s WHERE s.email = a.email AND s.generation = a.generation AND s.expires_at > $1)
    FROM accounts a ORDER BY a.email COLLATE "C")sql",
                 {number(nowSec)});
  std::vector<AccountSummary> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    out.push_back({text(r, i, 0), static_cast<int>(integer(r, i, 1)), integer(r, i, 2)});
  }
  return out;
}

void PostgresStorage::SeedAccount(const Account& account, const std::string& fingerprint) {
  Lease lease(*this);
  run(lease.get(), R"sql(
    INSERT INTO accounts(email, password_hash, salt, iterations, seed) VALUES($1, $2, $3, $4, $5)
    ON CONFLICT(email) DO UPDATE SET password_hash = $2, salt = $3, iterations = $4, seed = $5,
                                     generation = accounts.generation + 1
    WHERE accounts.seed <> $5)sql",
      {account.email, account.passwordHash, account.salt, number(account.iterations), fingerprint});
}

void PostgresStorage::AddSession(const std::string& tokenHash, const std::string& email, const std::string& device,
                                 std::int64_t expiresAtSec, std::int64_t generation) {
  Lease lease(*this);
  Transaction tx(lease.get());
  // Expired sessions are of no use to anyone; dropping them here keeps the table small.
  run(lease.get(), "DELETE FROM sessions WHERE expires_at <= $1", {number(std::time(nullptr))});
  run(lease.get(),
      "INSERT INTO sessions(token_hash, email, device, expires_at, generation) VALUES($1, $2, $3, $4, $5)",
      {tokenHash, email, device, number(expiresAtSec), number(generation)});
  tx.commit();
}

std::optional<std::string> PostgresStorage::SessionEmail(const std::string& tokenHash, std::int64_t nowSec) {
  Lease lease(*this);
  Result r = run(lease.get(), R"sql(
    SELECT s.email FROM sessions s JOIN accounts a ON a.email = s.email AND a.generation = s.generation
    WHERE s.token_hash = $1 AND s.expires_at > $2)sql",
                 {tokenHash, number(nowSec)});
  if (PQntuples(r.get()) == 0) return std::nullopt;
  return text(r, 0, 0);
}

void PostgresStorage::PurgeSessions(std::int64_t nowSec) {
  Lease lease(*this);
  run(lease.get(), R"sql(
    DELETE FROM sessions s WHERE s.expires_at <= $1
      OR NOT EXISTS (SELECT 1 FROM accounts a WHERE a.email = s.email AND a.generation = s.generation))sql",
      {number(nowSec)});
}

void PostgresStorage::RevokeSession(const std::string& tokenHash) {
  Lease lease(*this);
  run(lease.get(), "DELETE FROM sessions WHERE token_hash = $1", {tokenHash});
}

void PostgresStorage::ExpireAllSessions() {
  Lease lease(*this);
  run(lease.get(), "UPDATE sessions SET expires_at = 0");
}

CreateOutcome PostgresStorage::CreateCatalog(const std::string& uid, const std::string& name,
                                             const std::string& owner, std::int64_t nowMs) {
  Lease lease(*this);
  // One statement: two processes creating the same uid at once cannot both succeed.
  Result insert = run(lease.get(), R"sql(
    INSERT INTO catalogs(uid, name, owner, revision, updated_at) VALUES($1, $2, $3, 0, $4)
    ON CONFLICT(uid) DO NOTHING)sql",
                      {uid, name, owner, number(nowMs)});
  if (changedOneRow(insert)) return CreateOutcome::Created;
  // Catalogues are never deleted nor given away, so the owner found now is the one that won.
  Result find = run(lease.get(), "SELECT owner FROM catalogs WHERE uid = $1", {uid});
  return PQntuples(find.get()) > 0 && text(find, 0, 0) == owner ? CreateOutcome::AlreadyYours : CreateOutcome::Taken;
}

std::vector<CatalogEntry> PostgresStorage::CatalogsOf(const std::string& email) {
  Lease lease(*this);
  // COLLATE "C": the same byte order as the SQLite engine, whatever the database's locale.
  Result r = run(lease.get(), R"sql(
    SELECT uid, name, role, owner, updated_at, products
    FROM (SELECT uid, name, 'owner' AS role, owner, updated_at, products FROM catalogs WHERE owner = $1
          UNION ALL
          SELECT c.uid, c.name, s.role, c.owner, c.updated_at, c.products
          FROM shares s JOIN catalogs c ON c.uid = s.catalog_uid WHERE s.email = $1) AS c
    ORDER BY name COLLATE "C", uid COLLATE "C")sql",
                 {email});
  std::vector<CatalogEntry> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    out.push_back({text(r, i, 0), text(r, i, 1), text(r, i, 2), text(r, i, 3), integer(r, i, 5),
                   utcText(integer(r, i, 4))});
  }
  return out;
}

std::optional<std::string> PostgresStorage::RoleOf(const std::string& uid, const std::string& email) {
  Lease lease(*this);
  Result r = run(lease.get(), R"sql(
    SELECT CASE WHEN c.owner = $2 THEN 'owner' ELSE s.role END
    FROM catalogs c LEFT JOIN shares s ON s.catalog_uid = c.uid AND s.email = $2
    WHERE c.uid = $1 AND (c.owner = $2 OR s.role IS NOT NULL))sql",
                 {uid, email});
  if (PQntuples(r.get()) == 0) return std::nullopt;
  return text(r, 0, 0);
}

ShareOutcome PostgresStorage::Share(const std::string& uid, const std::string& email, const std::string& role) {
  Lease lease(*this);
  Result find = run(lease.get(), "SELECT owner FROM catalogs WHERE uid = $1", {uid});
  if (PQntuples(find.get()) == 0) return ShareOutcome::MissingCatalog;
  if (text(find, 0, 0) == email) return ShareOutcome::OwnerItself;
  run(lease.get(), R"sql(
    INSERT INTO shares(catalog_uid, email, role) VALUES($1, $2, $3)
    ON CONFLICT(catalog_uid, email) DO UPDATE SET role = excluded.role)sql",
      {uid, email, role});
  return ShareOutcome::Shared;
}

bool PostgresStorage::Unshare(const std::string& uid, const std::string& email) {
  Lease lease(*this);
  Result r = run(lease.get(), "DELETE FROM shares WHERE catalog_uid = $1 AND email = $2", {uid, email});
  return changedOneRow(r);
}

std::vector<ShareEntry> PostgresStorage::SharesOf(const std::string& uid) {
  Lease lease(*this);
  Result r = run(lease.get(), R"sql(SELECT email, role FROM shares WHERE catalog_uid = $1 ORDER BY email COLLATE "C")sql",
                 {uid});
  std::vector<ShareEntry> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back({text(r, i, 0), text(r, i, 1)});
  return out;
}

PushCounts PostgresStorage::Push(const std::string& uid, const std::vector<SyncRow>& rows, std::int64_t nowMs,
                                 const std::string& writer) {
  Lease lease(*this);
  PGconn* conn = lease.get();
  Transaction tx(conn, nullptr);
  // The catalogue's row lock queues pushes into it, in every process, until this one commits:
  // revisions are handed out from it and become visible in the order they were handed out.
  // NO KEY: shares, which only refer to the catalogue, need not wait.
  std::vector<Result> opened =
      runTogether(conn, {{"BEGIN", {}}, {"SELECT revision FROM catalogs WHERE uid = $1 FOR NO KEY UPDATE", {uid}}});
  const Result& current = opened[1];
  if (PQntuples(current.get()) == 0) throw std::runtime_error("push into a missing catalogue");
  const std::int64_t before = integer(current, 0, 0);
  std::int64_t revision = before;

  // A pushed row is merged into the stored one cell by cell (MergeRows), here, under the
  // catalogue's lock. A changed row takes the next revision; one whose stored version has cells
  // the pusher lacks takes one too, so that the pusher fetches it. When the pusher itself wrote
  // the stored one, it no longer holds it, so nobody is left out.
  constexpr const char* kUpsert = R"sql(
    INSERT INTO sync_rows AS s(catalog_uid, kind, uid, updated_at, deleted, revision, record, writer, group_uid)
    SELECT $1, x.kind, x.uid, x.updated_at, x.deleted, x.revision, x.record, x.writer, x.group_uid
    FROM json_to_recordset($2::json) AS x(kind SMALLINT, uid TEXT, updated_at BIGINT, deleted BOOLEAN,
                                          revision BIGINT, record TEXT, writer TEXT, group_uid TEXT)
    ON CONFLICT(catalog_uid, kind, uid) DO UPDATE SET
      revision = excluded.revision, updated_at = excluded.updated_at, deleted = excluded.deleted,
      record = excluded.record, group_uid = excluded.group_uid, writer = excluded.writer)sql";
  constexpr const char* kStored = R"sql(
    SELECT kind, uid, record, writer FROM sync_rows
    WHERE catalog_uid = $1 AND uid IN (SELECT json_array_elements_text($2::json)))sql";

  PushCounts counts;
  std::vector<const SyncRow*> pending;
  std::set<std::pair<RowKind, std::string_view>> inChunk;
  auto flush = [&] {
    if (pending.empty()) return;
    nlohmann::json uids = nlohmann::json::array();
    for (const SyncRow* row : pending) uids.push_back(row->uid);
    std::map<std::pair<int, std::string>, std::pair<std::string, std::string>> stored;  // record, writer
    Result found = run(conn, kStored, {uid, uids.dump()});
    for (int i = 0; i < PQntuples(found.get()); ++i) {
      stored[{static_cast<int>(integer(found, i, 0)), text(found, i, 1)}] = {text(found, i, 2), text(found, i, 3)};
    }
    nlohmann::json chunk = nlohmann::json::array();
    for (const SyncRow* row : pending) {
      auto it = stored.find({static_cast<int>(row->kind), row->uid});
      SyncRow toStore = *row;
      std::string rowWriter = row->clamped ? std::string() : writer;
      if (it != stored.end()) {
        MergedRow merged = MergeRows(it->second.first, *row);
        if (!merged.changed) {
          ++counts.skipped;
          if (merged.asPushed) continue;
          // Unchanged, but moved to a new revision for the pusher.
          toStore = merged.row;
          toStore.json = it->second.first;
          auto storedRecord = nlohmann::json::parse(toStore.json, nullptr, false);
          if (storedRecord.is_object()) {
            toStore.updatedAt = storedRecord.value("updated_at", toStore.updatedAt);
            toStore.deleted = storedRecord.value("deleted", toStore.deleted);
            if (row->kind == RowKind::Field || row->kind == RowKind::Product)
              toStore.groupUid = storedRecord.value("group_uid", toStore.groupUid);
          }
          rowWriter = it->second.second == writer ? std::string() : it->second.second;
        } else {
          ++counts.applied;
          toStore = merged.row;
          if (!merged.asPushed) rowWriter.clear();
        }
      } else {
        ++counts.applied;
      }
      chunk.push_back({{"kind", static_cast<int>(toStore.kind)},
                       {"uid", toStore.uid},
                       {"updated_at", toStore.updatedAt},
                       {"deleted", toStore.deleted},
                       {"revision", ++revision},
                       {"record", toStore.json},
                       {"writer", rowWriter},
                       {"group_uid", toStore.groupUid}});
    }
    if (!chunk.empty()) run(conn, kUpsert, {uid, chunk.dump()});
    pending.clear();
    inChunk.clear();
  };
  for (const SyncRow& row : rows) {
    // A row repeated within one push is merged with its first version as stored.
    if (inChunk.contains({row.kind, row.uid}) || pending.size() >= kPushChunkRows) flush();
    inChunk.emplace(row.kind, row.uid);
    pending.push_back(&row);
  }
  flush();
  if (revision != before) {
    runTogether(conn, {{"UPDATE catalogs SET revision = $1, updated_at = $2 WHERE uid = $3",
                        {number(revision), number(nowMs), uid}},
                       {"COMMIT", {}}});
    tx.committed();
  } else {
    tx.commit();
  }
  return counts;
}

ChangesPage PostgresStorage::Changes(const std::string& uid, std::int64_t since, int limit,
                                     const std::string& asker, std::size_t maxBytes) {
  Lease lease(*this);
  PGconn* conn = lease.get();
  // One snapshot for the whole page: a push committed between its statements would otherwise
  // lift `next` over rows this page never saw.
  Transaction tx(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  // One row beyond the page tells whether more remain. The sizes come first, so that the records
  // fetched are those that fit the page.
  Result sizes = run(conn, R"sql(
    SELECT kind, octet_length(record), revision, group_uid FROM sync_rows
    WHERE catalog_uid = $1 AND revision > $2 AND ($3 = '' OR writer <> $3) ORDER BY revision LIMIT $4)sql",
                     {uid, number(since), asker, number(static_cast<std::int64_t>(limit) + 1)});
  ChangesPage page;
  page.next = since;
  std::vector<std::string> groupsOfRows;
  std::size_t bytes = 0;
  int rows = 0;
  for (int i = 0; i < PQntuples(sizes.get()); ++i) {
    bytes += static_cast<std::size_t>(integer(sizes, i, 1));
    if (rows == limit || (rows > 0 && bytes > maxBytes)) {
      page.more = true;
      break;
    }
    ++rows;
    page.next = integer(sizes, i, 2);
    if (auto kind = static_cast<RowKind>(integer(sizes, i, 0)); kind == RowKind::Field || kind == RowKind::Product) {
      groupsOfRows.push_back(text(sizes, i, 3));
    }
  }
  if (rows > 0) {
    Result r = run(conn, R"sql(
      SELECT kind, record FROM sync_rows
      WHERE catalog_uid = $1 AND revision > $2 AND revision <= $3 AND ($4 = '' OR writer <> $4) ORDER BY revision)sql",
                   {uid, number(since), number(page.next), asker});
    for (int i = 0; i < PQntuples(r.get()); ++i) page.rows.push_back({static_cast<RowKind>(integer(r, i, 0)), text(r, i, 1)});
  }
  if (!page.more) {
    // Everything up to the catalogue's revision has been seen, the asker's own rows included.
    Result current = run(conn, "SELECT revision FROM catalogs WHERE uid = $1", {uid});
    if (PQntuples(current.get()) > 0) {
      page.revision = integer(current, 0, 0);
      page.next = std::max(page.next, page.revision);
    }
    tx.commit();
    return page;
  }

  // Groups (and their columns) that the page's rows need but that come later: group by group in
  // the byte order of their uids, each in revision order.
  std::sort(groupsOfRows.begin(), groupsOfRows.end());
  groupsOfRows.erase(std::unique(groupsOfRows.begin(), groupsOfRows.end()), groupsOfRows.end());
  Result later = run(conn, R"sql(
    SELECT kind, record FROM sync_rows
    WHERE catalog_uid = $1 AND revision > $2 AND ($3 = '' OR writer <> $3)
      AND ((kind = 0 AND uid IN (SELECT json_array_elements_text($4::json)))
           OR (kind = 1 AND group_uid IN (SELECT json_array_elements_text($4::json))))
    ORDER BY CASE WHEN kind = 0 THEN uid ELSE group_uid END COLLATE "C", revision)sql",
                     {uid, number(page.next), asker, nlohmann::json(groupsOfRows).dump()});
  std::vector<StoredRow> needed;
  for (int i = 0; i < PQntuples(later.get()); ++i) {
    needed.push_back({static_cast<RowKind>(integer(later, i, 0)), text(later, i, 1)});
  }
  tx.commit();
  page.rows.insert(page.rows.begin(), needed.begin(), needed.end());
  return page;
}

std::unique_ptr<Storage> OpenStorage(const std::string& data, int connections) {
  if (IsPostgresUrl(data)) return std::make_unique<PostgresStorage>(data, connections);
  return std::make_unique<SqliteStorage>(data);
}

}  // namespace vemra::server
