#pragma once
// A handle on one open catalogue file: its database connection and the cache of loaded groups.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/model.h"
#include "core/base/mutex.h"
#include "core/parse/parser.h"
#include "core/store/background_work.h"
#include "core/store/query_engine.h"
#include "core/store/sqlite.h"

namespace vemra {

// A value typed here that a later edit of the same cell on another computer replaced.
struct OverwrittenEdit {
  int64_t ID = 0;
  int64_t ProductID = 0;
  int64_t GroupID = 0;
  std::string ProductName;
  std::string Key;          // the column key, "name" for the name
  std::string ColumnTitle;  // the column's title, empty when the column is gone
  AttrValue Value;    // the value typed here
  AttrValue Current;  // the value that replaced it, as the product holds it now
  int64_t EditedAt = 0;
  int64_t ReplacedAt = 0;  // the time of the edit that replaced it
  std::string Device;      // the computer it was typed on
};
class Store;
class Cloud;
struct SyncBatch;
struct SyncResult;

// Called with a running count from a long operation, on the thread that runs it.
using ProgressFn = std::function<void(int64_t)>;

// Opens the catalogue at path, creating the file and its schema when missing and migrating an
// older file.
Result<std::unique_ptr<Store>> Open(const std::string& path);

// A fresh identifier: 48 bits of the current time, then 80 random bits, as 32 lower-case hex digits.
std::string NewUID();

// Identifiers of the same form as NewUID for many rows written together: the random source is
// asked once, when the maker is made, and no two identifiers of one maker are equal.
class UIDMaker {
 public:
  UIDMaker();
  std::string next();

 private:
  uint64_t seed_[2];
  uint64_t count_ = 0;
};

// One product of an import: its name and its column values.
struct ImportedRow {
  std::string Name;
  AttrMap Attrs;
};

// What an import wrote, so that it can be taken back as one step.
struct ImportReceipt {
  int64_t GroupID = 0;
  std::vector<int64_t> ProductIDs;
  std::vector<int64_t> FieldIDs;  // the columns the import added
  // A column the import gave new options: its options before and after.
  struct OptionsChange {
    int64_t FieldID = 0;
    std::vector<std::string> Before, After;
  };
  std::vector<OptionsChange> ChangedOptions;
  // A product the import updated (a new price list over the catalogue): before and after.
  struct ProductChange {
    int64_t ID = 0;
    std::string NameBefore, NameAfter;
    AttrMap Before, After;
  };
  std::vector<ProductChange> Updated;
};

// A change of one product written with others as one transaction: its new name, when it changes,
// and the values that change (an absent value removes the key). Other values are left alone.
struct ProductWrite {
  int64_t ID = 0;
  std::optional<std::string> Name;
  std::vector<AttrMap::Entry> Values;
};

// Called with the rows written so far; returning false stops an import, which then writes nothing.
using ImportProgressFn = std::function<bool(int64_t)>;

// Milliseconds since the Unix epoch.
int64_t nowMS();

// Shifts nowMS by this many milliseconds, as a computer whose clock is wrong would (tests of the
// sync engine run several such computers in one process).
void SetClockSkewForTesting(int64_t ms);

// The name of the i-th product of the example catalogue.
std::string ExampleProductName(int64_t i);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; the Store must not be used afterwards.
  Status Close();

  // For a catalogue being built under a name no one else opens, and thrown away if the building
  // fails: until FinishFill its writes go straight to the file, without the write-ahead log and
  // without waiting for the disk (half the writing). FinishFill returns it to its usual log.
  Status BeginFill();
  Status FinishFill();

  // --- settings (no lock) ---
  // The stored value, or "" when missing or unreadable.
  std::string Setting(std::string_view key);
  Status SetSetting(std::string_view key, std::string_view value);
  bool IsCloudLinked();
  std::string CatalogUID();

  // --- brand words the user taught this catalogue (no lock) ---
  // Every learned alias with its brand, aliases in byte order.
  Result<std::vector<LearnedBrands::Word>> LearnedBrandWords();
  // Remembers the alias (lower case, single-spaced) as standing for the brand, replacing what it
  // stood for before.
  Status LearnBrandWord(std::string_view alias, std::string_view brand);
  Status ForgetBrandWord(std::string_view alias);

  // --- groups and columns ---
  // Every live group in tab order with its count of live products. A group whose rows are not
  // cached is counted in the file, an index entry per product; with countUpTo, one holding more
  // products than that is left uncounted (Count is uncountedGroup) for the caller to count where
  // the time does not matter.
  static constexpr int64_t uncountedGroup = -1;
  Result<std::vector<Group>> Groups(std::optional<int64_t> countUpTo = std::nullopt);
  Result<int64_t> CreateGroup(std::string_view name, std::string_view preset);
  Status RenameGroup(int64_t id, std::string_view name);
  Status DeleteGroup(int64_t id);
  // Brings a deleted group back with the columns and products deleted with it (the same rows, uids
  // and codes), as a later version than the deletion; those deleted before it stay deleted.
  Status RestoreGroup(int64_t id);
  Result<std::vector<Field>> Fields(int64_t groupID);
  Status AddField(int64_t groupID, Field field);
  Status UpdateField(const Field& field);
  Status DeleteField(const Field& field);
  // Brings a deleted column back under its key, with the values its products still hold; fails
  // when a live column of the group has taken the key meanwhile.
  Status RestoreField(const Field& field);

  // --- products (each holds mu and patches the cache after its statement) ---
  Result<int64_t> Insert(int64_t groupID, std::string_view name, const AttrMap& attrs);
  Status UpdateProduct(int64_t id, std::string_view name, const AttrMap& attrs);
  // Sets one attribute; an absent value removes it.
  Status SetAttr(int64_t id, std::string_view key, const AttrValue& value);
  Status Delete(int64_t id);
  // Brings a deleted product back (the undoing of a deletion); a later version than the deletion.
  Status Restore(int64_t id);
  // Renames a product and leaves its attributes as they are.
  Status SetName(int64_t id, std::string_view name);
  // Many products changed, deleted or brought back at once (a pasted block, selected rows), each
  // in one transaction: a failure leaves every product as it was.
  Status WriteProducts(const std::vector<ProductWrite>& writes);
  // New products, the first row the newest (first in the table); gives their ids in row order.
  // Unlike an import, the loaded group is patched, not read again.
  Result<std::vector<int64_t>> InsertProducts(int64_t groupID, const std::vector<ImportedRow>& rows,
                                              const ImportProgressFn& progress);
  Status DeleteProducts(const std::vector<int64_t>& ids);
  Status RestoreProducts(const std::vector<int64_t>& ids);

  // Whether another connection (another window or program) committed to the file since the last
  // look; the cached groups are then dropped, so the next query reads the file anew. Every query
  // looks first, too.
  bool ChangedElsewhere();

  // --- queries ---
  // Answers from the cache, loading the group on its first query. Safe from any thread. The
  // group's search index is built in the background after; searches scan until it is ready.
  // The first query of a large group without a search, filter or sort is answered from the file
  // at once (FromFile), and the group is read in the background; so is any such query while
  // another load holds the cache.
  Result<FindResult> Find(const Query& query, const std::vector<Field>& columns);
  // Waits until the group's cache, being read in the background, is ready (or its reading failed).
  void WaitUntilCached(int64_t groupID);
  // Groups this large are read in the background while their first page comes from the file.
  static constexpr int64_t loadedInBackgroundFrom = 20000;
  // Waits until the groups being read and the indexes being built in the background are ready
  // (tests and measurements).
  void WaitForBackgroundWork() { background_.waitUntilIdle(); }

  // --- product codes ---
  // The name of another live product holding this code ("без названия" when it has none), and
  // whether there is one.
  std::pair<std::string, bool> CodeOwner(std::string_view code, int64_t exceptID);
  // The owners' names ("без названия" when empty) of those codes that a live product holds.
  std::map<std::string, std::string> CodeOwners(const std::vector<std::string>& codes);
  // The live product of the group whose code is exactly this text, if any.
  Result<std::optional<Product>> ProductWithCode(int64_t groupID, std::string_view code);
  std::string NextCode();
  // Gives every live product of the group without a code the next free code, in the order the
  // products were made; gives their number. `progress` (may be empty) gets a running count every
  // few thousand products and finally the number, on the calling thread: run it on a background
  // task, a large group takes seconds. `given`, when not null, receives each product's id and code.
  Result<int64_t> AssignCodes(int64_t groupID, const ProgressFn& progress = nullptr,
                              std::vector<std::pair<int64_t, std::string>>* given = nullptr);
  // How many codes are held by more than one live product (two computers can assign the same
  // code while apart).
  int64_t RepeatedCodeCount();

  // --- example catalogue ---
  // Fills the group with `count` generated perfume products in one transaction. `progress` (may be
  // empty) gets the index of every 2500th product and finally the count, on the calling thread.
  Status SeedExample(int64_t groupID, int64_t count, const ProgressFn& progress);

  // --- imports from spreadsheet files ---
  // Adds the new columns (their keys already made), gives the changed columns their new options
  // and inserts the rows, all in one transaction: a failure or a stop leaves the catalogue as it
  // was. Rows are inserted in reverse, so the first row of the file is the first in the table.
  Result<ImportReceipt> Import(int64_t groupID, const std::vector<Field>& newColumns,
                               const std::vector<Field>& changedColumns, const std::vector<ImportedRow>& rows,
                               const ImportProgressFn& progress);
  // Deletes, in one transaction, the products and the columns an import created, and gives the
  // columns it changed their options back.
  Status UndoImport(const ImportReceipt& receipt);
  // The same, and in the same transaction the existing products of `updates` get their names and
  // values after (their receipt keeps them, so that undo gives the ones before back).
  Result<ImportReceipt> ImportAndUpdate(int64_t groupID, const std::vector<Field>& newColumns,
                                        const std::vector<Field>& changedColumns, const std::vector<ImportedRow>& rows,
                                        const std::vector<ImportReceipt::ProductChange>& updates,
                                        const ImportProgressFn& progress);
  // Brings back, in one transaction, what UndoImport took away (the same rows).
  Status RedoImport(const ImportReceipt& receipt);
  // Every code held by a live product.
  Result<std::vector<std::string>> LiveCodes();

  // --- cloud synchronisation (blocking; run on a background task) ---
  // Sends the rows changed here, then fetches the rows changed elsewhere. On failure the result
  // holds the counts reached so far.
  std::pair<SyncResult, Status> Sync(const Cloud& cloud, const ProgressFn& progress);
  // Creates the cloud catalogue under this catalogue's uid, links the file and sends everything.
  std::pair<SyncResult, Status> UploadToCloud(const Cloud& cloud, std::string_view name, const ProgressFn& progress);
  // Rows changed here that wait to be sent.
  int64_t PendingCount();
  // Values typed here that a later edit of the same cell made on another computer replaced,
  // newest first; only of products that still exist.
  Result<std::vector<OverwrittenEdit>> OverwrittenEdits();
  int64_t OverwrittenCount();
  Status ForgetOverwritten(int64_t id);

  // --- damaged files ---
  // SQLite's integrity check of every table and index: the first problem found, "" when the file
  // is sound; an error only when the check could not run. It reads the whole file on a read-only
  // connection of its own (other statements go on meanwhile), so run it on a background task.
  // A stop request ends it early with an error.
  Result<std::string> FindDamage(std::stop_token stop = {});
  // Copies every row that can still be read from the damaged catalogue at damagedPath into this
  // new, empty catalogue; the damaged file is opened read-only. Products whose group was lost are
  // put into a group of their own. Gives the number of live products saved.
  Result<int64_t> RescueFrom(const std::string& damagedPath);

 private:
  friend Result<std::unique_ptr<Store>> Open(const std::string& path);
  Store(std::unique_ptr<sqlite::Connection> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  Result<groupRows*> groupLocked(int64_t groupID) REQUIRES(mu_);
  // A query's work under the cache's lock; `fileTotal` set: the page is read from the file instead
  // (a large group not read yet: it is being read in the background), the group's count given.
  Result<FindResult> findLocked(const Query& query, const std::vector<Field>& columns, bool plain,
                                std::optional<int64_t>& fileTotal) REQUIRES(mu_);
  // The page of a query without search, filter or sort, read from the file (newest first).
  Result<FindResult> findInFile(const Query& query, int64_t total);
  // Starts a background build of the group's search index when it needs one.
  void buildGramsLater(int64_t groupID, groupRows& group, const std::vector<Field>& columns) REQUIRES(mu_);
  bool changedElsewhereLocked() REQUIRES(mu_);
  // The first cached row with this id, in any group, and its group (marked changed).
  std::pair<groupRows*, row*> cachedRow(int64_t id) REQUIRES(mu_);
  Status insertField(sqlite::Connection& execer, int64_t groupID, int64_t sort, const Field& field);
  // Gives the columns an import changed their options as the import left them, or as they were.
  Status setImportedOptions(const ImportReceipt& receipt, bool imported);
  // Writes the names and values of the products an import updated: after, or before (undo).
  Status setUpdatedProducts(const ImportReceipt& receipt, bool imported);
  // Marks the products deleted or live again, each as a new version; a product already so is left
  // alone. Inside the caller's transaction, under mu.
  Status setDeletedLocked(const std::vector<int64_t>& ids, bool deleted) REQUIRES(mu_);
  // Brings back the rows of a group deleted at version deletedAt (its own row too when asked), as
  // a local write later than the deletion; inside a transaction, under mu.
  Status reviveGroupRowsLocked(int64_t groupID, int64_t deletedAt, bool groupRowToo) REQUIRES(mu_);

  // The sync engine (core/sync/engine.h) works on the tables, the connection and the cache
  // directly: its one door into the store.
  friend class SyncEngine;

  std::unique_ptr<sqlite::Connection> db_;
  std::string path_;
  // Locks, in the order a thread takes them:
  //   1. mu_, the cache's: held by every product write from its statement until the cached group
  //      is patched, and by every query over the cache;
  //   2. the connection's (sqlite::Connection), borrowed by each statement and transaction.
  // mu_ comes before the connection, never after: a thread with a statement alive or a transaction
  // open never asks for mu_. The sync engine keeps the same order. A reader that may fall back to
  // the file waits for mu_ a query's time at most, and not at all while a load holds it.
  TimedMutex mu_;
  int64_t dataVersion_ GUARDED_BY(mu_) = -1;  // SQLite's count of other connections' commits, when last looked at
  std::unordered_map<int64_t, groupRows> cache_ GUARDED_BY(mu_);
  // Groups whose reading waits on, or runs on, the background thread; loaded_ tells when one ends.
  // loadsMu_ is taken after mu_, never before.
  Mutex loadsMu_;
  std::unordered_set<int64_t> loadsQueued_ GUARDED_BY(loadsMu_);
  CondVar loaded_{&loadsMu_};
  // Reads large groups and builds the cached groups' search indexes. Last, so it ends first: its
  // tasks use the above.
  backgroundWork background_;
};

}  // namespace vemra
