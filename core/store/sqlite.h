#pragma once
// A thin RAII layer over the SQLite C API.
//
// A catalogue has one connection. It is shared by the UI thread and background tasks, so it is
// guarded like a pool of one: a statement borrows the connection from its preparation until it is
// destroyed, and a transaction borrows it from BEGIN to COMMIT/ROLLBACK. Another thread's
// statement therefore waits for a running transaction instead of slipping into it. The borrow is
// re-entrant, so the statements of a transaction run on the thread that holds it.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace vemra::sqlite {

class Connection;

// ResultCode, the SQLite result code an error came from, is in core/base/error.h, where Explain
// reads it.

// The extended SQLite result code of the error or of the first error it wraps that has one; 0
// when none came from SQLite.
int resultCode(const Error& error);

// Whether the error (or an error it wraps) says that the file is damaged: SQLite found it
// malformed or not a database.
bool isDamage(const Error& error);

// Whether a write was refused because another row holds the same unique value (a key, a uid).
bool isUniqueClash(const Error& error);

// A text the caller keeps unchanged until the statement is reset or destroyed: bound without a
// copy (bulk writes bind several texts a row).
struct Kept {
  std::string_view text;
};

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int index, int64_t v);
  Stmt& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Stmt& bind(int index, double v);
  Stmt& bind(int index, std::string_view v);
  Stmt& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, Kept v);
  // Binds a value read from a column of another statement, keeping its type.
  Stmt& bind(int index, const sqlite3_value* v);

  // Binds each argument in order, from index 1.
  template <class... Args>
  Stmt& bindAll(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true with a row, false when done, or the database's error. Before the first step
  // after preparing or a reset, every parameter must have been given exactly one value: a value
  // too many or too few is an error, not a silent NULL.
  Result<bool> step();
  // Steps to the end (for statements without rows).
  Status run();
  // Clears the bindings' results so the statement can run again with new ones.
  void reset();

  int64_t i64(int col) const;
  double f64(int col) const;
  std::string_view text(int col) const;
  bool isNull(int col) const;
  // The column's value as it is stored; valid until the next step or reset.
  const sqlite3_value* value(int col) const;

 private:
  friend class Connection;
  Stmt(Connection& conn, sqlite3_stmt* st, std::unique_lock<std::recursive_mutex> borrow);
  // Notes the outcome of binding parameter `index`; the first failure waits for the next step.
  Stmt& noteBind(int index, int rc);
  // The error of the bindings since the last reset, if any.
  std::optional<Error> bindingError() const;

  Connection* conn_;
  sqlite3_stmt* st_;
  std::unique_lock<std::recursive_mutex> borrow_;
  std::vector<bool> bound_;  // per parameter (index - 1): given a value since the last reset
  int extraValues_ = 0;      // values given for parameters the statement does not have
  int bindFailure_ = 0;      // the first other failure of a binding (too big, out of memory)
  bool checked_ = false;     // the bindings were checked by the first step
};

class Transaction;

class Connection {
 public:
  // Opens (or creates) the file; the connection may be used from any thread.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  // Opens an existing file for reading only: nothing is ever written to it. The file must not be
  // open elsewhere for writing.
  static Result<std::unique_ptr<Connection>> openReadOnly(const std::string& path);
  // A second, read-only connection to a catalogue in WAL mode that another connection may be
  // writing: it reads a snapshot and never holds up the writer.
  static Result<std::unique_ptr<Connection>> openReader(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Stmt> prepare(std::string_view sql);
  // Runs one statement with the given arguments, stepping it to the end.
  template <class... Args>
  Status exec(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bindAll(args...);
    return st->run();
  }
  // Runs a statement that gives one integer (the first column of the first row); 0 without rows.
  template <class... Args>
  Result<int64_t> queryInt(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bindAll(args...);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row ? st->i64(0) : 0;
  }

  Result<Transaction> begin();
  // Drops the indexes made on table by CREATE INDEX (not those of its own constraints) and gives
  // their definitions, to be run again once a bulk write is done: one build over the finished
  // rows costs less than keeping every index up row by row.
  Result<std::vector<std::string>> dropIndexesOf(std::string_view table);
  void setBusyTimeout(int ms) {
    auto borrowed = borrow();
    sqlite3_busy_timeout(db_, ms);
  }
  // A statement running when stop is requested ends early with SQLITE_INTERRUPT.
  void stopWhen(std::stop_token stop);
  // Of the last write on this connection: read them while its statement or transaction is held.
  int64_t lastInsertId();
  int64_t changes();
  Error lastError() const;
  bool isOpen() {
    auto borrowed = borrow();
    return db_ != nullptr;
  }
  static Error closedError();
  Status close();

 private:
  friend class Stmt;
  friend class Transaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<std::unique_ptr<Connection>> openWith(const std::string& path, int flags);
  std::unique_lock<std::recursive_mutex> borrow() const { return std::unique_lock(lock_); }

  sqlite3* db_;
  mutable std::recursive_mutex lock_;
  std::stop_token stop_;
};

// Rolls back in its destructor unless committed.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status commit();
  void rollback();

 private:
  friend class Connection;
  Transaction(Connection& conn, std::unique_lock<std::recursive_mutex> borrow)
      : conn_(&conn), borrow_(std::move(borrow)) {}

  Connection* conn_;
  std::unique_lock<std::recursive_mutex> borrow_;
  bool open_ = true;
};

}  // namespace vemra::sqlite
