// Crash resilience: crash_driver (crash_driver.cpp) runs a job on a catalogue file and is killed
// with SIGKILL at moments spread over the job. Every file it leaves must pass SQLite's integrity
// check, open again and hold a state the job really reached: nothing it reported as written is
// missing, and nothing half-written is there.
//
// The moments come from a seeded generator (VEMRA_CRASH_SEED overrides the seed; it is printed),
// so a run can be repeated; where a kill lands still depends on the machine's speed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/catalogs/catalogs.h"
#include "core/fields/fields.h"
#include "core/sync/sync.h"
#include "support/cloud_server.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kDriver = VEMRA_CRASH_DRIVER;
// A run waiting for its marker line is killed after this at the latest.
constexpr milliseconds kMarkerCap{kSanitized ? 300000 : 60000};

uint64_t runSeed() {
  static const uint64_t seed = [] {
    const char* env = std::getenv("VEMRA_CRASH_SEED");
    uint64_t s = env && *env ? std::strtoull(env, nullptr, 10) : 20240611;
    std::printf("crash test seed: %llu (VEMRA_CRASH_SEED)\n", static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

// What the parent saw of one run of the driver.
struct DriverRun {
  std::vector<std::string> lines;  // complete lines, in the order written
  milliseconds markerAt{-1};       // when the marker line arrived, from the start
  milliseconds killedAt{-1};       // when SIGKILL was sent; -1 when the driver ended by itself
  int status = 0;                  // waitpid's status
};

// Starts the driver with args and reads its lines; kills it with SIGKILL once `delay` has passed
// since the start or, when `marker` is given, as soon as a line that begins with it arrives. The pipe is read to
// its end after the kill: every line in it was written before the driver died.
DriverRun runAndKill(const std::vector<std::string>& args, milliseconds delay, const std::string& marker = "") {
  DriverRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> words = {kDriver};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copy
    execv(kDriver, argv.data());
    _exit(127);
  }
  close(fds[1]);

  auto since = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); };
  auto killNow = [&] {
    if (run.killedAt.count() >= 0) return;
    kill(pid, SIGKILL);
    run.killedAt = since();
  };
  std::string pending;
  char buf[65536];
  while (true) {
    int timeout = -1;
    if (run.killedAt.count() < 0) {
      auto left = delay - since();
      if (left.count() <= 0) {
        killNow();
      } else {
        timeout = static_cast<int>(left.count());
      }
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = poll(&pfd, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the driver is gone
    pending.append(buf, static_cast<size_t>(got));
    size_t begin = 0;
    for (size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      run.lines.push_back(pending.substr(begin, nl - begin));
      if (!marker.empty() && run.markerAt.count() < 0 && run.lines.back().starts_with(marker)) {
        run.markerAt = since();
        killNow();
      }
    }
    pending.erase(0, begin);
  }
  close(fds[0]);
  waitpid(pid, &run.status, 0);
  if (!(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)) run.killedAt = milliseconds(-1);
  return run;
}

// Moments spread evenly over [0, span): one at a random place in each of `count` equal slices.
std::vector<milliseconds> killMoments(std::mt19937_64& rng, milliseconds span, int count) {
  std::uniform_real_distribution<double> within(0.0, 1.0);
  std::vector<milliseconds> out;
  for (int i = 0; i < count; ++i) {
    double at = (i + within(rng)) / count * static_cast<double>(span.count());
    out.push_back(milliseconds(static_cast<int64_t>(at)));
  }
  return out;
}

// PRAGMA integrity_check on a plain connection of its own: "ok", or what it found.
std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = std::string("open: ") + (db ? sqlite3_errmsg(db) : "out of memory");
  } else {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
      out = std::string("prepare: ") + sqlite3_errmsg(db);
    } else {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!out.empty()) out += "; ";
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      if (rc != SQLITE_DONE) out += std::string(" step: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::string lastLine(const DriverRun& run) { return run.lines.empty() ? "(nothing)" : run.lines.back(); }

std::string describe(int i, const DriverRun& run) {
  std::ostringstream s;
  s << "kill " << i << " at " << run.killedAt.count() << " ms after \"" << lastLine(run) << "\" (" << run.lines.size()
    << " lines)";
  return s.str();
}

// The file as the kill left it: an integrity check first, then the program's own open, whose own
// check of the file must not take a killed write for damage.
std::unique_ptr<Store> reopen(const std::string& path) {
  if (fs::exists(path)) {
    EXPECT_EQ(integrity(path), "ok");
  }
  auto store = Open(path);
  EXPECT_TRUE(store) << store.error().text();
  if (!store) return nullptr;
  auto damage = (*store)->FindDamage();
  EXPECT_TRUE(damage) << damage.error().text();
  EXPECT_EQ(damage.value_or("?"), "");
  return std::move(*store);
}

std::string productName(int64_t n) { return "товар " + std::to_string(n); }

int64_t priceOf(const Product& p) {
  const AttrValue* v = p.Attrs.find("price");
  const double* d = v ? std::get_if<double>(v) : nullptr;
  return d ? static_cast<int64_t>(*d) : -1;
}

// Every live product of the catalogue by uid: its name and attributes.
std::map<std::string, std::string> liveProducts(Store& store) {
  std::map<std::string, std::string> out;
  auto groups = store.Groups().value();
  for (const auto& g : groups) {
    auto page = store.Find(Query{.GroupID = g.ID, .Limit = 1000000}, {}).value().Page;
    for (const auto& p : page) {
      std::string attrs;
      for (const auto& [k, v] : p.Attrs) attrs += k + ":" + FormatValue(v) + ",";
      out[p.UID] = p.Name + "|" + attrs;
    }
  }
  return out;
}

TEST(CrashTest, AKilledSeedLeavesNoneOrAllOfTheExample) {
  constexpr int64_t count = 50000;
  const int kills = kSanitized ? 8 : 12;
  testing::TempDir dir;
  std::mt19937_64 rng(runSeed());
  std::vector<milliseconds> moments;
  for (int i = 0; i < kills; ++i) {
    std::string path = dir.file("seed" + std::to_string(i) + ".db");
    std::vector<std::string> args = {"seed", path, std::to_string(count)};
    // The first run is killed once it is done, which measures the job for the others.
    DriverRun run = i == 0 ? runAndKill(args, kMarkerCap, "done") : runAndKill(args, moments[i - 1]);
    SCOPED_TRACE(describe(i, run));
    ASSERT_GE(run.killedAt.count(), 0) << "the driver ended by itself with status " << run.status;
    if (i == 0) {
      ASSERT_GE(run.markerAt.count(), 0) << "the seed was not done in time";
      moments = killMoments(rng, run.markerAt, kills - 1);
    }
    bool done = !run.lines.empty() && run.lines.back() == "done";

    auto store = reopen(path);
    ASSERT_TRUE(store);
    int64_t live = -1;
    auto groups = store->Groups();
    ASSERT_TRUE(groups) << groups.error().text();
    for (const auto& g : *groups) {
      if (g.Preset == "example") live = g.Count;
    }
    if (live < 0) {
      EXPECT_FALSE(done);
      live = 0;  // killed before the group was stored
    }
    EXPECT_TRUE(live == 0 || live == count) << live << " products";
    if (done) {
      EXPECT_EQ(live, count);
    }
    std::printf("%s: %lld products\n", describe(i, run).c_str(), static_cast<long long>(live));
  }
}

// The products leaves of a catalogue, by page number, through SQLite's dbstat table.
std::vector<int64_t> productLeaves(const std::string& path) {
  sqlite3* db = nullptr;
  // Immutable: a reader of a WAL file would otherwise leave companions beside it.
  sqlite3_open_v2(("file:" + path + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  sqlite3_stmt* st = nullptr;
  std::vector<int64_t> out;
  sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name='products' AND pagetype='leaf' ORDER BY pageno", -1,
                     &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A rescue of a damaged catalogue killed at any moment: the damaged file is never changed, and
// the directory shows either no new catalogue or the complete one, never a part of it.
TEST(CrashTest, AKilledRescueLeavesNoPartOfTheNewCatalogue) {
  constexpr int64_t count = 50000;
  const int kills = kSanitized ? 6 : 10;
  testing::TempDir dir;
  std::string damaged = dir.file("damaged.db");
  {
    auto store = Open(damaged).value();
    int64_t group = store->CreateGroup("Пример", "example").value();
    ASSERT_TRUE(store->SeedExample(group, count, nullptr));
    ASSERT_TRUE(store->Close());
  }
  {
    // Garbage in a few leaves of the products table, spread over the file.
    std::string bytes = testing::readFile(damaged);
    auto leaves = productLeaves(damaged);
    ASSERT_GT(leaves.size(), 100u);
    for (size_t i = leaves.size() / 5; i < leaves.size(); i += leaves.size() / 5) {
      size_t at = static_cast<size_t>(leaves[i] - 1) * 4096;
      for (size_t k = 16; k < 4096; k += 7) bytes[at + k] = static_cast<char>(k * 31);
    }
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
  }
  const std::string before = testing::readFile(damaged);

  std::mt19937_64 rng(runSeed() + 3);
  std::vector<milliseconds> moments;
  int64_t complete = -1;
  for (int i = 0; i < kills; ++i) {
    std::string out = dir.file("out" + std::to_string(i));
    fs::create_directory(out);
    std::vector<std::string> args = {"rescue", damaged, out, "Спасённый"};
    // The first run is killed once it is done, which measures the job for the others.
    DriverRun run = i == 0 ? runAndKill(args, kMarkerCap, "done ") : runAndKill(args, moments[i - 1]);
    SCOPED_TRACE(describe(i, run));
    EXPECT_TRUE(testing::readFile(damaged) == before) << "the damaged file is only read";
    EXPECT_FALSE(fs::exists(damaged + "-wal") || fs::exists(damaged + "-shm"));

    auto listed = ListCatalogs(out).value();
    if (i == 0) {
      ASSERT_FALSE(run.lines.empty());
      ASSERT_EQ(run.lines[0].rfind("done ", 0), 0u) << run.lines[0];
      complete = std::stoll(run.lines[0].substr(run.lines[0].rfind(' ') + 1));
      ASSERT_GT(complete, count / 2);
      ASSERT_LT(complete, count);
      ASSERT_GE(run.markerAt.count(), 0) << "the rescue was not done in time";
      moments = killMoments(rng, run.markerAt, kills - 1);
    }
    ASSERT_LE(listed.size(), 1u);
    if (listed.empty()) continue;
    auto store = reopen(listed[0].Path);
    ASSERT_TRUE(store);
    auto groups = store->Groups().value();
    int64_t live = 0;
    for (const auto& g : groups) live += g.Count;
    EXPECT_EQ(live, complete) << "a listed rescue is complete";
    std::printf("%s: rescued %lld\n", describe(i, run).c_str(), static_cast<long long>(live));
  }
}

TEST(CrashTest, EveryReportedWriteSurvivesAKill) {
  const int kills = kSanitized ? 8 : 12;
  const milliseconds span{kSanitized ? 3000 : 1000};
  testing::TempDir dir;
  std::mt19937_64 rng(runSeed() + 1);
  auto moments = killMoments(rng, span, kills);
  for (int i = 0; i < kills; ++i) {
    std::string path = dir.file("commit" + std::to_string(i) + ".db");
    DriverRun run = runAndKill({"commit", path, std::to_string(runSeed() + i)}, moments[i]);
    SCOPED_TRACE(describe(i, run));
    ASSERT_GE(run.killedAt.count(), 0) << "the driver ended by itself with status " << run.status;

    // The state each reported write left: the last price and the last name of each product.
    struct Want {
      int64_t price = 0;
      int64_t nameN = 0;
    };
    std::map<int64_t, Want> want;
    int64_t group = 0, last = 0;
    for (const auto& line : run.lines) {
      std::istringstream in(line);
      std::string word, op;
      int64_t id = 0, n = 0;
      in >> word;
      if (word == "group") {
        in >> group;
        continue;
      }
      ASSERT_EQ(word, "ok") << line;
      in >> op >> id >> n;
      ASSERT_EQ(n, last + 1) << "the writes are reported in order: " << line;
      last = n;
      want[id].price = n;
      if (op != "price") want[id].nameN = n;
    }
    const int64_t inFlight = last + 1;  // the write the kill may have caught after it was stored

    auto store = reopen(path);
    ASSERT_TRUE(store);
    auto groups = store->Groups();
    ASSERT_TRUE(groups) << groups.error().text();
    if (group == 0) {
      for (const auto& g : *groups) EXPECT_EQ(g.Count, 0);
      std::printf("%s: no group yet\n", describe(i, run).c_str());
      continue;
    }
    auto page = store->Find(Query{.GroupID = group, .Limit = 10000000}, {});
    ASSERT_TRUE(page) << page.error().text();
    int unreported = 0, caughtInFlight = 0;
    for (const auto& p : page->Page) {
      int64_t price = priceOf(p);
      auto it = want.find(p.ID);
      if (it == want.end()) {
        ++unreported;
        EXPECT_EQ(price, inFlight) << "product " << p.ID << " was never reported";
        EXPECT_EQ(p.Name, productName(inFlight));
        continue;
      }
      const Want& w = it->second;
      if (price == w.price && p.Name == productName(w.nameN)) continue;
      ++caughtInFlight;
      EXPECT_EQ(price, inFlight) << "product " << p.ID << " lost its reported price " << w.price;
      EXPECT_TRUE(p.Name == productName(w.nameN) || p.Name == productName(inFlight))
          << "product " << p.ID << ": " << p.Name << ", reported " << productName(w.nameN);
    }
    EXPECT_EQ(page->Page.size(), want.size() + static_cast<size_t>(unreported)) << "a reported product is missing";
    EXPECT_LE(unreported + caughtInFlight, 1) << "only the one write under way may show beyond the reports";
    std::printf("%s: %zu products, %lld writes reported, %s\n", describe(i, run).c_str(), page->Page.size(),
                static_cast<long long>(last),
                unreported + caughtInFlight ? "the write under way stored" : "as reported");
  }
}

TEST(CrashTest, AKilledSyncIsFinishedByTheNextOne) {
  const int kills = kSanitized ? 8 : 10;
  testing::TempDir dir;
  testsupport::CloudServer server;
  Cloud cloud = NewCloud(server.baseURL(), server.login());
  std::mt19937_64 rng(runSeed() + 2);
  std::vector<milliseconds> moments;
  for (int i = 0; i < kills; ++i) {
    std::string path = dir.file("sync" + std::to_string(i) + ".db");
    std::vector<std::string> args = {"sync", path, cloud.Base, cloud.Token, std::to_string(runSeed() + i)};
    // The first run is killed after its third synchronisation, which measures the job for the others.
    DriverRun run = i == 0 ? runAndKill(args, kMarkerCap, "synced 3") : runAndKill(args, moments[i - 1]);
    SCOPED_TRACE(describe(i, run));
    ASSERT_GE(run.killedAt.count(), 0) << "the driver ended by itself with status " << run.status;
    if (i == 0) {
      ASSERT_GE(run.markerAt.count(), 0) << "three synchronisations did not finish in time";
      moments = killMoments(rng, run.markerAt, kills - 1);
    }

    auto store = reopen(path);
    ASSERT_TRUE(store);
    // A catalogue killed before it was linked is uploaded again, as the program would offer.
    bool linked = store->IsCloudLinked();
    auto [result, st] = linked ? store->Sync(cloud, nullptr) : store->UploadToCloud(cloud, "Каталог", nullptr);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(store->PendingCount(), 0);

    std::string copyDir = dir.file("copy" + std::to_string(i));
    fs::create_directories(copyDir);
    CloudCatalog catalog{store->CatalogUID(), "Каталог", "owner", 0, "", ""};
    auto copyPath = DownloadFromCloud(cloud, copyDir, catalog, nullptr);
    ASSERT_TRUE(copyPath) << copyPath.error().text();
    auto copy = Open(*copyPath);
    ASSERT_TRUE(copy) << copy.error().text();
    auto here = liveProducts(*store);
    EXPECT_EQ(here, liveProducts(**copy)) << "the cloud copy differs from the synchronised file";
    std::printf("%s: %s, %zu live products\n", describe(i, run).c_str(), linked ? "synchronised" : "uploaded again",
                here.size());
  }
}

}  // namespace
}  // namespace vemra
