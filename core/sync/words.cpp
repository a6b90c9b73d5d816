// The catalogue's learned brand words in a sync run. A word is a row of two cells, its brand and
// its deletion, which always change together: the later stamp wins the whole word; for equal
// stamps the deletion wins and the greater brand, bytewise, as the service merges its cells.

#include <string>
#include <string_view>

#include "core/sync/engine.h"

namespace vemra {

namespace {

// The service keeps uids up to this many bytes: a longer word stays on this computer.
constexpr int64_t maxWordBytes = 128;

struct wordVersion {
  std::string brand;
  bool deleted = false;
  int64_t stamp = 0;
};

wordVersion later(const wordVersion& a, const wordVersion& b) {
  if (a.stamp != b.stamp) return a.stamp > b.stamp ? a : b;
  return {a.brand > b.brand ? a.brand : b.brand, a.deleted || b.deleted, a.stamp};
}

bool same(const wordVersion& a, const wordVersion& b) {
  return a.stamp == b.stamp && a.deleted == b.deleted && a.brand == b.brand;
}

// The stamp a dirty word goes out with: a word not changed here (sent anew after a restore) keeps
// the stamp it was agreed at; one changed here is stamped at its change.
int64_t stampToSend(const cells::Clock& clock, int64_t changedAt, int64_t agreed) {
  return changedAt == 0 && agreed > 0 ? agreed : clock.stampFor(changedAt, agreed);
}

}  // namespace

Status SyncEngine::dirtyWords(SyncBatch& batch, std::vector<sentWord>& sent) {
  const cells::Clock clock = syncClock();
  auto st = db_->prepare(
      "SELECT alias, brand, deleted, learned_at, stamp FROM learned_brands WHERE dirty=1 AND "
      "length(CAST(alias AS BLOB)) <= ?");
  if (!st) return std::unexpected(st.error());
  st->bindAll(maxWordBytes);
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    SyncWord w{std::string(st->text(0)), std::string(st->text(1)), 0, st->i64(2) != 0};
    const int64_t changedAt = st->i64(3);
    const int64_t agreed = st->i64(4);
    w.UpdatedAt = stampToSend(clock, changedAt, agreed);
    sent.push_back({w.UID, changedAt, w.UpdatedAt});
    batch.Words.push_back(std::move(w));
  }
  return {};
}

Status SyncEngine::cleanSentWords(const std::vector<sentWord>& sent) {
  if (sent.empty()) return {};
  auto st = db_->prepare("UPDATE learned_brands SET dirty=0, stamp=?1 WHERE alias=?2 AND learned_at=?3 AND dirty=1");
  if (!st) return std::unexpected(st.error());
  for (const auto& w : sent) {
    st->bindAll(w.stamp, w.alias, w.changedAt);
    if (auto res = st->run(); !res) return res;
    st->reset();
  }
  return {};
}

Status SyncEngine::applyWords(const std::vector<SyncWord>& received) {
  if (received.empty()) return {};
  const cells::Clock clock = syncClock();
  auto find = db_->prepare("SELECT brand, deleted, dirty, learned_at, stamp FROM learned_brands WHERE alias=?");
  if (!find) return std::unexpected(find.error());
  for (const SyncWord& w : received) {
    if (w.UID.empty()) continue;
    const wordVersion remote{w.Brand, w.Deleted, w.UpdatedAt};
    find->bindAll(w.UID);
    auto found = find->step();
    if (!found) return std::unexpected(found.error());
    if (*found) {
      const bool dirty = find->i64(2) != 0;
      const int64_t changedAt = find->i64(3);
      const int64_t agreed = find->i64(4);
      wordVersion local{std::string(find->text(0)), find->i64(1) != 0, agreed};
      if (dirty) local.stamp = stampToSend(clock, changedAt, agreed);
      find->reset();
      const wordVersion merged = later(local, remote);
      if (same(merged, local)) continue;  // ours is later (a dirty one goes out as it is)
      auto st = db_->exec("UPDATE learned_brands SET brand=?, deleted=?, stamp=?, dirty=0, learned_at=0 WHERE alias=?",
                          merged.brand, merged.deleted ? 1 : 0, merged.stamp, w.UID);
      if (!st) return st;
      continue;
    }
    find->reset();
    auto st = db_->exec(
        "INSERT INTO learned_brands(alias, brand, learned_at, deleted, dirty, stamp) VALUES(?, ?, 0, ?, 0, ?)", w.UID,
        w.Brand, w.Deleted ? 1 : 0, w.UpdatedAt);
    if (!st) return st;
  }
  return {};
}

}  // namespace vemra
