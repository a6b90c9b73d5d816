// Everything the server keeps: sessions, catalogues, their shares and their synchronised rows,
// in one SQLite database (a file, or memory). Each call is one locked unit of work.
#pragma once

#include "records.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace vemra::server {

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
};

class Storage {
 public:
  // Opens (creating when needed) the database; throws std::runtime_error with SQLite's message.
  explicit Storage(const std::string& path);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Sessions are found by the SHA-256 of their token: a copy of the database gives no tokens away.
  void AddSession(const std::string& tokenHash, const std::string& email, const std::string& device,
                  std::int64_t expiresAtSec);
  std::optional<std::string> SessionEmail(const std::string& tokenHash, std::int64_t nowSec);
  void RevokeSession(const std::string& tokenHash);
  void ExpireAllSessions();

  CreateOutcome CreateCatalog(const std::string& uid, const std::string& name, const std::string& owner,
                              std::int64_t nowMs);
  std::vector<CatalogEntry> CatalogsOf(const std::string& email);
  // "owner" for the owner, the share's role for an account it is shared with; nothing when the
  // catalogue is missing or not shared with `email` (the two are not told apart).
  std::optional<std::string> RoleOf(const std::string& uid, const std::string& email);
  // Gives `email` the role, replacing an earlier one.
  ShareOutcome Share(const std::string& uid, const std::string& email, const std::string& role);
  // Ends the share; false when there was none.
  bool Unshare(const std::string& uid, const std::string& email);
  // The catalogue's shares, by e-mail.
  std::vector<ShareEntry> SharesOf(const std::string& uid);

  // Applies each row unless the stored row with its uid has a newer updated_at; every applied
  // row takes the catalogue's next revision and remembers `writer` (the pushing copy of the
  // catalogue, may be empty). A skipped row's stored winner takes a new revision too, so that the
  // pusher fetches it and does not keep its own older version. The catalogue must exist.
  PushCounts Push(const std::string& uid, const std::vector<SyncRow>& rows, std::int64_t nowMs,
                  const std::string& writer);
  // The rows after `since` in revision order, leaving out those that `asker` (a copy of the
  // catalogue; empty for none) wrote itself and nobody changed since. A page also carries the
  // group, and the group's columns, of each of its columns and products whose group lies beyond
  // the page, so every row of a page can be stored at once.
  ChangesPage Changes(const std::string& uid, std::int64_t since, int limit, const std::string& asker);

 private:
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace vemra::server
