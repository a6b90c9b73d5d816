// The PostgreSQL engine: one database that several server processes share. Each call borrows a
// connection from a small pool; pushes into one catalogue queue on its row's lock, which hands
// out revisions, so they stay gap-free and in commit order across processes.
#pragma once

#include "storage.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace vemra::server {

// The URL with its password, if any, replaced by "***": fit for messages and logs.
std::string RedactedDatabaseUrl(const std::string& url);

// Overwrites the password in a URL held in argv with 'x's, so that the process list does not
// show it to other users of the machine.
void HidePasswordInPlace(char* url);

// Whether --data names a PostgreSQL database rather than a SQLite file.
bool IsPostgresUrl(const std::string& data);

class PostgresStorage final : public Storage {
 public:
  // Connects once to check the database and create the tables that are missing; throws
  // std::runtime_error with libpq's message (which never carries the password). libpq's
  // environment (PGHOST, PGPASSWORD, ...) and ~/.pgpass fill in what the URL leaves out.
  PostgresStorage(const std::string& url, int maxConnections);
  ~PostgresStorage() override;
  PostgresStorage(const PostgresStorage&) = delete;
  PostgresStorage& operator=(const PostgresStorage&) = delete;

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
  class Lease;
  PGconn* connect();
  PGconn* acquire();
  void release(PGconn* conn);

  std::string url_;
  int maxConnections_;
  // Held only to take or give back a connection, never while a query runs.
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<PGconn*> idle_;
  int open_ = 0;  // idle and lent out
};

}  // namespace vemra::server
