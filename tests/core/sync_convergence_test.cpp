// Three computers kept in step through the reference server, with random edits between random
// synchronisations: pages of a few rows, so every fetch spans several pages; edits made while a
// fetch is between two pages; runs that overlap (another computer syncs whole while one run is
// between two requests); one computer whose clock is wrong. After a final round every file holds
// the same catalogue, nothing is left to send, and every cell holds the edit made last in real
// time.
//
// A failure names its seed; VEMRA_SYNC_SEED=<seed> runs that seed alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <functional>

#include "core/fields/fields.h"
#include "core/sync/sync.h"
#include "support/cloud_server.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

using testsupport::CloudServer;
using testsupport::CloudServerOptions;
namespace fs = std::filesystem;

constexpr int64_t minute = 60 * 1000;

using testing::liveRows;

std::string describeDifference(const std::map<std::string, std::string>& a,
                               const std::map<std::string, std::string>& b) {
  std::ostringstream out;
  int shown = 0;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) out << "\n  only in the first: " << k << " = " << v;
    else if (it->second != v) out << "\n  " << k << ": " << v << " | " << it->second;
    else continue;
    if (++shown == 8) break;
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k) && shown++ < 16) out << "\n  only in the second: " << k << " = " << v;
  }
  return out.str();
}

// What the computers did, for the final checks.
struct Journal {
  // (product uid, cell) -> computer -> last value it wrote; "name" is the name cell.
  std::map<std::pair<std::string, std::string>, std::map<int, std::string>> cells;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> everWritten;
  std::set<std::string> deletedProducts, deletedGroups, deletedColumns;
  std::map<std::string, std::string> productGroup;  // product uid -> group uid
  std::map<std::string, std::string> columnGroup;   // column uid... by key: group uid + key
  std::set<std::pair<std::string, std::string>> columns;  // (group uid, key) made by a computer

  // (product uid, cell) -> the value written last, in real time, by any computer.
  std::map<std::pair<std::string, std::string>, std::string> last;

  void wrote(int who, const std::string& uid, const std::string& cell, const std::string& value) {
    cells[{uid, cell}][who] = value;
    everWritten[{uid, cell}].insert(value);
    last[{uid, cell}] = value;
  }
};

class Computer {
 public:
  Computer(int index, std::unique_ptr<Store> store, int64_t skew) : index(index), store(std::move(store)), skew(skew) {}

  int index;
  std::unique_ptr<Store> store;
  int64_t skew;  // how far this computer's clock is off
};

// Runs `fn` with the computer's clock; a run inside another's (an overlapping sync) gives the
// outer computer its clock back.
int64_t clockNow = 0;
template <class Fn>
auto withClock(const Computer& c, Fn&& fn) {
  struct Reset {
    int64_t before = clockNow;
    ~Reset() {
      clockNow = before;
      SetClockSkewForTesting(before);
    }
  } reset;
  clockNow = c.skew;
  SetClockSkewForTesting(c.skew);
  return fn();
}

class SyncConvergenceTest : public ::testing::TestWithParam<int64_t> {
 protected:
  void run(uint32_t seed);
};


void randomEdit(Computer& c, std::mt19937& rng, Journal& journal, int& counter) {
  Store& s = *c.store;
  auto groups = s.Groups().value();
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string tag = std::to_string(c.index) + "." + std::to_string(++counter);
  if (groups.empty()) {
    s.CreateGroup("Группа " + tag, "");
    return;
  }
  const Group& g = groups[pick(groups.size())];
  auto fields = s.Fields(g.ID).value();
  auto page = s.Find(Query{.GroupID = g.ID, .Limit = 100000}, {}).value().Page;
  // Cells the edits write: two fixed keys and the columns added while the test runs.
  std::vector<std::string> keys = {"price", "color"};
  for (const auto& f : fields) {
    if (f.Key.starts_with("c")) keys.push_back(f.Key);
  }
  int op = static_cast<int>(rng() % 100);
  if (op < 35 && !page.empty()) {  // one cell
    const Product& p = page[pick(page.size())];
    std::string key = keys[pick(keys.size())];
    AttrValue v = rng() % 2 ? AttrValue(double(rng() % 10000)) : AttrValue("знач " + tag);
    if (s.SetAttr(p.ID, key, v)) journal.wrote(c.index, p.UID, key, FormatValue(v));
  } else if (op < 45 && !page.empty()) {  // the name, the other cells as this computer has them
    const Product& p = page[pick(page.size())];
    std::string name = "имя " + tag;
    if (s.UpdateProduct(p.ID, name, p.Attrs)) journal.wrote(c.index, p.UID, "name", name);
  } else if (op < 65) {  // a new product
    std::string name = "товар " + tag;
    double price = double(rng() % 10000);
    auto id = s.Insert(g.ID, name, AttrMap{{"price", price}});
    if (!id) return;
    auto after = s.Find(Query{.GroupID = g.ID, .Limit = 1}, {}).value().Page;
    ASSERT_FALSE(after.empty());
    ASSERT_EQ(after[0].ID, *id);
    journal.productGroup[after[0].UID] = g.UID;
    journal.wrote(c.index, after[0].UID, "name", name);
    journal.wrote(c.index, after[0].UID, "price", FormatValue(price));
  } else if (op < 73 && !page.empty()) {  // delete a product
    const Product& p = page[pick(page.size())];
    if (s.Delete(p.ID)) journal.deletedProducts.insert(p.UID);
  } else if (op < 81) {  // a new column
    Field f;
    f.Title = "Колонка " + tag;
    f.Type = "text";
    s.AddField(g.ID, f);
  } else if (op < 85) {  // delete a column made in the test
    std::vector<Field> mine;
    for (const auto& f : fields) {
      if (f.Key.starts_with("c") && !f.System) mine.push_back(f);
    }
    if (mine.empty()) return;
    const Field& f = mine[pick(mine.size())];
    if (s.DeleteField(f)) journal.deletedColumns.insert(g.UID + "/" + f.Key);
  } else if (op < 91) {  // a new group
    s.CreateGroup("Группа " + tag, "");
  } else if (op < 97) {  // rename a group
    s.RenameGroup(g.ID, "Имя группы " + tag);
  } else if (groups.size() > 1) {  // delete a group, never the last one here
    if (s.DeleteGroup(g.ID)) journal.deletedGroups.insert(g.UID);
  }
}

void SyncConvergenceTest::run(uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (VEMRA_SYNC_SEED=" + std::to_string(seed) + " repeats it)");
  std::mt19937 rng(seed);
  // Pages of a few rows: every fetch spans many pages, so dependencies fall across pages.
  CloudServer server(CloudServerOptions{.maxPageRows = 7});
  testing::TempDir dir;
  Cloud cloud = NewCloud(server.baseURL(), server.login());

  std::vector<Computer> computers;
  {
    auto first = Open(dir.file("a.db")).value();
    int64_t group = first->CreateGroup("Пример", "perfume").value();
    ASSERT_TRUE(first->SeedExample(group, 40, nullptr));
    ASSERT_TRUE(first->UploadToCloud(cloud, "Пример", nullptr).second);
    computers.emplace_back(0, std::move(first), 0);
  }
  for (int i = 1; i < 3; ++i) {
    fs::path sub = dir.path() / ("c" + std::to_string(i));
    fs::create_directories(sub);
    const int64_t skew = i == 2 ? GetParam() : 0;
    // Downloaded with its own clock: the computer learns how far off it is.
    auto path = withClock(Computer(i, nullptr, skew), [&] {
      return DownloadFromCloud(cloud, sub.string(),
                               CloudCatalog{computers[0].store->CatalogUID(), "Пример", "owner", 0, "", ""}, nullptr);
    });
    ASSERT_TRUE(path) << path.error().text();
    computers.emplace_back(i, Open(*path).value(), skew);
  }

  Journal journal;
  int counter = 0;
  // Overlapping runs: while this computer's run is between two requests, another computer runs
  // a whole sync of its own.
  std::function<void(Computer&, bool, Computer*)> syncOne = [&](Computer& c, bool editDuringFetch, Computer* overlap) {
    withClock(c, [&] {
      int calls = 0;
      auto [result, st] = c.store->Sync(cloud, [&](int64_t) {
        ++calls;
        // Between two pages: the user goes on editing.
        if (editDuringFetch && calls == 2) randomEdit(c, rng, journal, counter);
        if (overlap && calls == 1) syncOne(*overlap, false, nullptr);
      });
      EXPECT_TRUE(st) << "computer " << c.index << ": " << st.error().text();
    });
  };

  int previous = -1;
  for (int round = 0; round < 20; ++round) {
    for (int step = 0; step < 6; ++step) {
      Computer& c = computers[rng() % 3];
      // Edits of different computers lie apart in real time by more than a computer's estimate
      // of the service's clock may be off (the time of one answer on loopback).
      if (c.index != previous) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      previous = c.index;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) withClock(c, [&] { randomEdit(c, rng, journal, counter); });
      if (rng() % 3 == 0) {
        Computer* overlap = rng() % 2 ? &computers[(c.index + 1 + rng() % 2) % 3] : nullptr;
        syncOne(c, rng() % 3 == 0, overlap);
        previous = -1;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  for (int final = 0; final < 3; ++final) {
    for (auto& c : computers) syncOne(c, false, nullptr);
  }

  auto reference = liveRows(*computers[0].store);
  for (auto& c : computers) {
    EXPECT_EQ(c.store->PendingCount(), 0) << "computer " << c.index;
    auto rows = liveRows(*c.store);
    EXPECT_TRUE(rows == reference) << "computer " << c.index << " differs from computer 0:"
                                   << describeDifference(reference, rows);
  }

  // No edit lost: a cell that one computer alone wrote holds its last value; a cell written by
  // several holds one of their values. Only for live products: a deleted one keeps its cells
  // but shows none.
  Store& s = *computers[0].store;
  std::map<std::string, Product> live;
  auto groups = s.Groups().value();
  for (const auto& g : groups) {
    auto page = s.Find(Query{.GroupID = g.ID, .Limit = 1000000}, {}).value().Page;
    for (auto& p : page) live[p.UID] = p;
  }
  int checked = 0;
  for (const auto& [cell, writers] : journal.cells) {
    auto it = live.find(cell.first);
    if (it == live.end()) continue;
    std::string value =
        cell.second == "name" ? it->second.Name : FormatValue(it->second.Value(cell.second));
    if (writers.size() == 1) {
      EXPECT_EQ(value, writers.begin()->second)
          << "product " << cell.first << " cell " << cell.second << " written by computer " << writers.begin()->first;
      ++checked;
    } else {
      EXPECT_EQ(value, journal.last[cell]) << "product " << cell.first << " cell " << cell.second
                                           << ": the edit made last in real time wins";
    }
  }
  EXPECT_GT(checked, 10) << "the run exercised too little";

  // Nothing disappears that nobody deleted.
  for (const auto& [uid, group] : journal.productGroup) {
    if (journal.deletedProducts.contains(uid) || journal.deletedGroups.contains(group)) continue;
    EXPECT_TRUE(live.contains(uid)) << "product " << uid << " was never deleted but is gone";
  }
  std::set<std::string> liveGroups;
  for (const auto& g : groups) liveGroups.insert(g.UID);
  for (auto& c : computers) {
    auto theirs = c.store->Groups().value();  // kept: a range-for over a temporary's member dangles
    for (const auto& g : theirs) {
      EXPECT_TRUE(liveGroups.contains(g.UID)) << "group " << g.UID << " of computer " << c.index << " among " << liveGroups.size();
    }
  }
}

TEST_P(SyncConvergenceTest, ThreeComputersEndEqualAndLoseNoEdit) {
  if (const char* env = std::getenv("VEMRA_SYNC_SEED")) {
    run(static_cast<uint32_t>(std::strtoul(env, nullptr, 10)));
    return;
  }
  for (uint32_t seed : {20261215u, 7u, 31337u, 11u, 42u, 2024u}) {
    run(seed);
    if (HasFailure()) return;
  }
}

// One computer's clock is wrong: behind (its edits look older than they are) or far ahead
// (beyond what the service accepts).
INSTANTIATE_TEST_SUITE_P(Clock, SyncConvergenceTest, ::testing::Values(-7 * minute, 30 * minute),
                         [](const auto& info) { return info.param < 0 ? std::string("Behind") : std::string("Ahead"); });

}  // namespace
}  // namespace vemra
