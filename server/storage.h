// Everything the server keeps: sessions, catalogues, their shares and their synchronised rows.
// Storage is what the API needs of it; SqliteStorage (a file, or memory) and PostgresStorage
// (one database shared by several server processes) keep it. Each call is one unit of work.
#pragma once

#include "accounts.h"
#include "mutex.h"
#include "records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace vemra::server {

struct StoredAccount {
  Account account;
  // Raised by each new password and each end of all sessions: a session remembers the generation
  // it was opened in and is good only while its account is still in that generation.
  std::int64_t generation = 0;
};

struct AccountSummary {
  std::string email;
  int iterations = 0;
  std::int64_t sessions = 0;  // live ones
};

struct CatalogEntry {
  std::string uid;
  std::string name;
  std::string role;   // "owner", or the role of the share
  std::string owner;  // the owner's e-mail
  std::int64_t products = 0;  // products that are not deleted
  std::string updatedAt;      // UTC, "2025-03-01T12:00:00Z"
};

enum class CreateOutcome { Created, AlreadyYours, Taken };
enum class ShareOutcome { Shared, MissingCatalog, OwnerItself };

struct ShareEntry {
  std::string email;
  std::string role;
};

struct PushCounts {
  int applied = 0;
  int skipped = 0;
};

struct StoredRow {
  RowKind kind = RowKind::Group;
  std::string json;
};

struct ChangesPage {
  std::vector<StoredRow> rows;  // in revision order
  std::int64_t next = 0;        // revision of the last row given, or `since` when none
  bool more = false;            // rows after `next` remain
  std::int64_t revision = -1;   // the catalogue's latest revision, known on the last page
};

// Every engine keeps the same rules; adding a call means a pure virtual here and one override
// in each engine.
class Storage {
 public:
  virtual ~Storage() = default;

  // Accounts live beside the data so that every server process on it, and the account command
  // line, see one list; a change counts at the next request.
  virtual std::optional<StoredAccount> FindAccount(const std::string& email) = 0;
  // False when the e-mail has an account already.
  virtual bool AddAccount(const Account& account) = 0;
  // A new password: every session of the account ends. False when there is no such account.
  virtual bool ChangePassword(const Account& account) = 0;
  // The same password hashed anew at another strength; sessions stay. Only while the stored hash
  // is still `oldHash`, so that a password changed meanwhile is not undone.
  virtual void Rehash(const Account& account, const std::string& oldHash) = 0;
  // The account and its sessions; its catalogues stay. False when there was none.
  virtual bool RemoveAccount(const std::string& email) = 0;
  // Ends every session of the account. False when there is no such account.
  virtual bool EndAllSessions(const std::string& email) = 0;
  virtual std::vector<AccountSummary> ListAccounts(std::int64_t nowSec) = 0;
  // An entry of the accounts file: added when new; when its `fingerprint` differs from that of the
  // entry applied last, it replaces the password and ends the sessions. Otherwise (the same file
  // read again) the stored account stays as the command line or a rehash left it.
  virtual void SeedAccount(const Account& account, const std::string& fingerprint) = 0;

  // Sessions are found by the SHA-256 of their token: a copy of the database gives no tokens away.
  virtual void AddSession(const std::string& tokenHash, const std::string& email, const std::string& device,
                          std::int64_t expiresAtSec, std::int64_t generation) = 0;
  // The account of a live session whose account still exists in the session's generation.
  virtual std::optional<std::string> SessionEmail(const std::string& tokenHash, std::int64_t nowSec) = 0;
  virtual void RevokeSession(const std::string& tokenHash) = 0;
  virtual void ExpireAllSessions() = 0;
  // Drops the sessions that can serve no more: expired, of a removed account, or of an older generation.
  virtual void PurgeSessions(std::int64_t nowSec) = 0;

  virtual CreateOutcome CreateCatalog(const std::string& uid, const std::string& name, const std::string& owner,
                                      std::int64_t nowMs) = 0;
  virtual std::vector<CatalogEntry> CatalogsOf(const std::string& email) = 0;
  // "owner" for the owner, the share's role for an account it is shared with; nothing when the
  // catalogue is missing or not shared with `email` (the two are not told apart).
  virtual std::optional<std::string> RoleOf(const std::string& uid, const std::string& email) = 0;
  // Gives `email` the role, replacing an earlier one.
  virtual ShareOutcome Share(const std::string& uid, const std::string& email, const std::string& role) = 0;
  // Ends the share; false when there was none.
  virtual bool Unshare(const std::string& uid, const std::string& email) = 0;
  // The catalogue's shares, by e-mail.
  virtual std::vector<ShareEntry> SharesOf(const std::string& uid) = 0;

  // Applies each row unless the stored row with its uid has a newer updated_at; every applied
  // row takes the catalogue's next revision and remembers `writer` (the pushing copy of the
  // catalogue, may be empty). A skipped row's stored winner takes a new revision too, so that the
  // pusher fetches it and does not keep its own older version. The catalogue must exist.
  // Revisions stay gap-free and in commit order however many pushes run at once.
  virtual PushCounts Push(const std::string& uid, const std::vector<SyncRow>& rows, std::int64_t nowMs,
                          const std::string& writer) = 0;
  // The rows after `since` in revision order, leaving out those that `asker` (a copy of the
  // catalogue; empty for none) wrote itself and nobody changed since. A page also carries the
  // group, and the group's columns, of each of its columns and products whose group lies beyond
  // the page, so every row of a page can be stored at once. A page is one consistent snapshot.
  virtual ChangesPage Changes(const std::string& uid, std::int64_t since, int limit, const std::string& asker,
                              std::size_t maxBytes) = 0;
};

// Opens the storage that --data names: a postgresql:// (or postgres://) URL, or else a SQLite
// file (":memory:" for none). `connections` bounds the connections to a database server.
// Throws std::runtime_error with a message that never shows a password.
std::unique_ptr<Storage> OpenStorage(const std::string& data, int connections);

// The SQLite engine: one connection behind one lock.
class SqliteStorage final : public Storage {
 public:
  // Opens (creating when needed) the database; throws std::runtime_error with SQLite's message.
  explicit SqliteStorage(const std::string& path);
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  std::optional<StoredAccount> FindAccount(const std::string& email) override;
  bool AddAccount(const Account& account) override;
  bool ChangePassword(const Account& account) override;
  void Rehash(const Account& account, const std::string& oldHash) override;
  bool RemoveAccount(const std::string& email) override;
  bool EndAllSessions(const std::string& email) override;
  std::vector<AccountSummary> ListAccounts(std::int64_t nowSec) override;
  void SeedAccount(const Account& account, const std::string& fingerprint) override;

  void AddSession(const std::string& tokenHash, const std::string& email, const std::string& device,
                  std::int64_t expiresAtSec, std::int64_t generation) override;
  std::optional<std::string> SessionEmail(const std::string& tokenHash, std::int64_t nowSec) override;
  void RevokeSession(const std::string& tokenHash) override;
  void ExpireAllSessions() override;
  void PurgeSessions(std::int64_t nowSec) override;

  CreateOutcome CreateCatalog(const std::string& uid, const std::string& name, const std::string& owner,
                              std::int64_t nowMs) override;
  std::vector<CatalogEntry> CatalogsOf(const std::string& email) override;
  std::optional<std::string> RoleOf(const std::string& uid, const std::string& email) override;
  ShareOutcome Share(const std::string& uid, const std::string& email, const std::string& role) override;
  bool Unshare(const std::string& uid, const std::string& email) override;
  std::vector<ShareEntry> SharesOf(const std::string& uid) override;

  PushCounts Push(const std::string& uid, const std::vector<SyncRow>& rows, std::int64_t nowMs,
                  const std::string& writer) override;
  ChangesPage Changes(const std::string& uid, std::int64_t since, int limit, const std::string& asker,
                              std::size_t maxBytes) override;

 private:
  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace vemra::server
