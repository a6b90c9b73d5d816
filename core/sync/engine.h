#pragma once
// The sync engine: one run of exchanging a catalogue's changed rows with the cloud service. It
// sends the rows changed here, fetches those changed elsewhere and merges them cell by cell
// (core/sync/cells.h, docs/protocol.md). Store::Sync makes one for each run; it works on the
// store's connection, cache and lock through the store's one door for it (a friend), so the
// store itself carries nothing of the engine.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cloud/cloud.h"
#include "core/store/store.h"
#include "core/sync/cells.h"

namespace vemra {

class SyncEngine {
 public:
  explicit SyncEngine(Store& store);
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Fetches, sends and fetches again until nothing is left to send (a few rounds at most). On
  // failure the result holds the counts reached so far.
  std::pair<SyncResult, Status> run(const Cloud& cloud, const ProgressFn& progress);

 private:
  // A dirty product whose stored attributes cannot be read, or which is too big for any request:
  // it is never sent, and named in the run's error.
  struct unreadableProduct {
    int64_t ID;
    std::string UID;
    std::string Name;
    bool TooBig = false;
  };
  struct syncFetch;     // the state of one fetch: rows waiting for their group
  struct receivedPage;  // a decoded page of changes, its products readied for writing
  struct sentRows;      // the local versions and cells of a batch's rows, as read
  // Rows the run marked clean, with the stamps it left them: settled at its end.
  struct runMark {
    const char* table;
    int64_t id;
    std::string stamps;
    int64_t uniformAt;  // the one stamp of all its cells, 0 when they differ
  };

  // Dirty products with an id above afterID, in id order, and moves afterID past them; dirty
  // groups and columns too when afterID is 0.
  Result<SyncBatch> dirtyBatch(int64_t productLimit, int64_t& afterID, std::vector<unreadableProduct>& unreadable,
                               sentRows& sent);
  // The learned brand words changed here (core/sync/words.cpp), those of a sent batch that still
  // hold the version sent marked clean, and received ones merged in (inside the page's transaction).
  struct sentWord {
    std::string alias;
    int64_t changedAt;  // the local version sent
    int64_t stamp;
  };
  Status dirtyWords(SyncBatch& batch, std::vector<sentWord>& sent);
  Status cleanSentWords(const std::vector<sentWord>& sent);
  Status applyWords(const std::vector<SyncWord>& received);
  // Marks the rows of a sent batch clean where they still hold the version sent; every one
  // remembers the stamps its cells were sent with.
  Status markClean(const sentRows& sent);
  // Its transaction; `revived` gets the groups whose cache must be read again.
  Status markCleanIn(const sentRows& sent, std::vector<int64_t>& revived);
  // How this copy stamps its changes now, and what it learns of the service's clock from an answer.
  cells::Clock syncClock() const;
  void learnServiceClock(int64_t serviceNow);
  // Marks every row to be sent again and forgets the revision seen.
  Status exchangeAnew();
  // After the run's last fetch: the rows it marked clean forget which cells were their own.
  Status settleRun();
  // Writes one received page (rows whose group is unknown wait in `fetch`); `since` is the
  // revision the page was asked from, the page's next revision is kept in the same transaction
  // as its rows (never past a row that waits).
  Status applyChanges(const receivedPage& received, int64_t since, syncFetch& fetch);
  Status reviveGroupLocked(int64_t groupID, int64_t deletedAt, bool groupRowToo, syncFetch& fetch) REQUIRES(store_.mu_);
  Status finishFetch(syncFetch& fetch);
  // Pushes every dirty row; gives the number of rows sent.
  Result<int64_t> sendChanges(const Cloud& cloud, SyncResult& result, const ProgressFn& progress,
                              std::vector<unreadableProduct>& unreadable);
  // Fetches every change since cloud_rev; gives the number of rows the fetch left to send.
  Result<int64_t> fetchChanges(const Cloud& cloud, SyncResult& result, const ProgressFn& progress);

  Store& store_;
  sqlite::Connection* db_;
  std::unordered_map<int64_t, groupRows>& cache_ GUARDED_BY(store_.mu_);
  // The service's clock minus ours, from the run's first answer (the last one kept in the file).
  int64_t clockOffset_ = 0;
  bool clockLearned_ = false;
  std::vector<runMark> runMarks_;
};

}  // namespace vemra
