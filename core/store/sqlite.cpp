#include "core/store/sqlite.h"

#include "core/text/text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

namespace vemra::sqlite {

Stmt::Stmt(Connection& conn, sqlite3_stmt* st, std::unique_lock<std::recursive_mutex> borrow)
    : conn_(&conn),
      st_(st),
      borrow_(std::move(borrow)),
      bound_(static_cast<size_t>(sqlite3_bind_parameter_count(st)), false) {}

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(other.conn_),
      st_(std::exchange(other.st_, nullptr)),
      borrow_(std::move(other.borrow_)),
      bound_(std::move(other.bound_)),
      extraValues_(other.extraValues_),
      bindFailure_(other.bindFailure_),
      checked_(other.checked_) {}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::noteBind(int index, int rc) {
  if (index >= 1 && static_cast<size_t>(index) <= bound_.size()) bound_[static_cast<size_t>(index - 1)] = true;
  if (rc == SQLITE_RANGE) {
    ++extraValues_;
  } else if (rc != SQLITE_OK && bindFailure_ == SQLITE_OK) {
    bindFailure_ = rc;
  }
  return *this;
}

Stmt& Stmt::bind(int index, int64_t v) { return noteBind(index, sqlite3_bind_int64(st_, index, v)); }
Stmt& Stmt::bind(int index, double v) { return noteBind(index, sqlite3_bind_double(st_, index, v)); }
// Every text enters the file here: ill-formed UTF-8 (a damaged file, another program's bytes) is
// stored as U+FFFD, so that this copy holds what every other copy of the catalogue will hold.
Stmt& Stmt::bind(int index, std::string_view v) {
  if (!text::IsValidUTF8(v)) {
    std::string valid = text::ValidUTF8(v);
    return noteBind(index, sqlite3_bind_text64(st_, index, valid.data(), valid.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  return noteBind(index, sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Stmt& Stmt::bind(int index, Kept v) {
  if (!text::IsValidUTF8(v.text)) return bind(index, v.text);
  return noteBind(index, sqlite3_bind_text64(st_, index, v.text.data() ? v.text.data() : "", v.text.size(),
                                             SQLITE_STATIC, SQLITE_UTF8));
}
Stmt& Stmt::bind(int index, const sqlite3_value* v) { return noteBind(index, sqlite3_bind_value(st_, index, v)); }
Stmt& Stmt::bind(int index, std::nullptr_t) { return noteBind(index, sqlite3_bind_null(st_, index)); }

std::optional<Error> Stmt::bindingError() const {
  if (bindFailure_ != SQLITE_OK) {
    return Error(std::string("значение не подошло к запросу: ") + sqlite3_errstr(bindFailure_),
                 std::make_shared<ResultCode>(bindFailure_));
  }
  int given = extraValues_;
  for (bool b : bound_) given += b ? 1 : 0;
  if (extraValues_ == 0 && given == static_cast<int>(bound_.size())) return std::nullopt;
  const char* sql = sqlite3_sql(st_);
  return Error("запросу нужно значений: " + std::to_string(bound_.size()) + ", дано: " + std::to_string(given) +
                   " (" + (sql ? sql : "") + ")",
               std::make_shared<ResultCode>(SQLITE_RANGE));
}

Result<bool> Stmt::step() {
  if (!checked_) {
    if (auto e = bindingError()) return std::unexpected(std::move(*e));
    checked_ = true;
  }
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(conn_->lastError());
}

Status Stmt::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  std::fill(bound_.begin(), bound_.end(), false);
  extraValues_ = 0;
  bindFailure_ = SQLITE_OK;
  checked_ = false;
}

int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::f64(int col) const { return sqlite3_column_double(st_, col); }
std::string_view Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}
bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
const sqlite3_value* Stmt::value(int col) const { return sqlite3_column_value(st_, col); }

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

namespace {

// The file's path as an SQLite URI with these query parameters; any byte but a safe few is escaped.
std::string fileURI(const std::string& path, std::string_view parameters) {
  std::string uri = "file:";
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  uri += '?';
  uri += parameters;
  return uri;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::openReadOnly(const std::string& path) {
  // Without a log beside it the file holds all its content: read it as immutable, so that not even
  // the companions a reader of a WAL file would create are made beside it.
  std::error_code ec;
  bool hasLog = std::filesystem::exists(path + "-wal", ec) || ec;
  return openWith(fileURI(path, hasLog ? "mode=ro" : "mode=ro&immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

Result<std::unique_ptr<Connection>> Connection::openReader(const std::string& path) {
  auto conn = openWith(fileURI(path, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (conn) (*conn)->setBusyTimeout(5000);
  return conn;
}

Result<std::unique_ptr<Connection>> Connection::openWith(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // Every call on the handle is made under the connection's own lock (a statement or transaction
  // holds it, the rest borrow it): SQLite's lock on every call, each column read and each bound
  // value included, would only be taken a second time.
  flags |= SQLITE_OPEN_NOMUTEX;
  // SQLite's allocation statistics, which nothing here reads, take a process-wide lock on every
  // allocation and free: turned off before the library starts (the call is refused once it runs).
  static std::once_flag noMemoryStatistics;
  std::call_once(noMemoryStatistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), std::make_shared<ResultCode>(rc));
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() { close(); }

void Connection::stopWhen(std::stop_token stop) {
  auto borrowed = borrow();
  stop_ = std::move(stop);
  // Asked every few thousand virtual-machine steps: cheap, and soon enough to end a long read.
  sqlite3_progress_handler(
      db_, 4096, [](void* token) { return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0; }, &stop_);
}

Result<Stmt> Connection::prepare(std::string_view sql) {
  auto borrowed = borrow();
  if (!db_) return std::unexpected(closedError());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &st, nullptr) != SQLITE_OK) {
    return std::unexpected(lastError());
  }
  if (!st) return std::unexpected(Error("пустой запрос"));
  return Stmt(*this, st, std::move(borrowed));
}

Result<std::vector<std::string>> Connection::dropIndexesOf(std::string_view table) {
  std::vector<std::string> names, definitions;
  {
    auto st = prepare("SELECT name, sql FROM sqlite_master WHERE type='index' AND tbl_name=? AND sql IS NOT NULL "
                      "ORDER BY name");
    if (!st) return std::unexpected(st.error());
    st->bindAll(table);
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      names.emplace_back(st->text(0));
      definitions.emplace_back(st->text(1));
    }
  }
  for (const auto& name : names) {
    if (auto res = exec("DROP INDEX \"" + name + "\""); !res) return std::unexpected(res.error());
  }
  return definitions;
}

Result<Transaction> Connection::begin() {
  auto borrowed = borrow();
  if (!db_) return std::unexpected(closedError());
  // The write lock is taken at once, waiting out another connection's write within the busy
  // timeout. Taken at the first write instead, after a read, it would fail at once had the other
  // connection written in between: what the transaction read would be out of date.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(lastError());
  return Transaction(*this, std::move(borrowed));
}

int64_t Connection::lastInsertId() {
  auto borrowed = borrow();
  return sqlite3_last_insert_rowid(db_);
}
int64_t Connection::changes() {
  auto borrowed = borrow();
  return sqlite3_changes64(db_);
}

Error Connection::lastError() const {
  auto borrowed = borrow();
  return Error(sqlite3_errmsg(db_), std::make_shared<ResultCode>(sqlite3_extended_errcode(db_)));
}

int resultCode(const Error& error) {
  for (const Error* e = &error; e; e = e->cause()) {
    if (const auto* rc = e->detail<ResultCode>()) return rc->code;
  }
  return 0;
}

bool isDamage(const Error& error) {
  for (const Error* e = &error; e; e = e->cause()) {
    if (const auto* rc = e->detail<ResultCode>()) {
      int primary = rc->code & 0xff;
      if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
    }
  }
  return false;
}

bool isUniqueClash(const Error& error) {
  int code = resultCode(error);
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// A task that was already on its way when the catalogue was closed gets an error, not a crash.
Error Connection::closedError() { return Error("каталог закрыт"); }

Status Connection::close() {
  auto borrowed = borrow();
  if (!db_) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error e = lastError();
    sqlite3_close_v2(db_);  // finishes the close once the last statement is gone
    db_ = nullptr;
    return std::unexpected(std::move(e));
  }
  db_ = nullptr;
  return {};
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), borrow_(std::move(other.borrow_)), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_) rollback();
}

Status Transaction::commit() {
  if (!open_) return fail("транзакция уже завершена");
  if (sqlite3_exec(conn_->db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = conn_->lastError();
    rollback();
    return std::unexpected(std::move(e));
  }
  open_ = false;
  borrow_ = {};
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  if (sqlite3_get_autocommit(conn_->db_) == 0) sqlite3_exec(conn_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  open_ = false;
  borrow_ = {};
}

}  // namespace vemra::sqlite
