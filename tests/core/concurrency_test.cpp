// A query thread races the writers: every page it sees must be a consistent snapshot.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, FindStaysConsistentWhileAnotherThreadWrites) {
  int64_t g = store->CreateGroup("Парфюм", "").value();
  auto columns = store->Fields(g).value();
  // Every product keeps its name equal to "p" and its price, so a torn product is visible.
  auto attrsFor = [](int n) { return AttrMap{{"price", double(n)}}; };
  auto nameFor = [](int n) { return std::string("p").append(std::to_string(n)); };
  for (int i = 0; i < 200; ++i) store->Insert(g, nameFor(i), attrsFor(i));

  std::atomic<bool> done{false};
  std::atomic<int64_t> live{200};
  std::atomic<int> bad{0}, queries{0};
  std::thread reader([&] {
    while (!done) {
      int64_t before = live.load();
      auto res = store->Find(Query{.GroupID = g, .SortKey = "price", .Limit = 1000}, columns);
      int64_t after = live.load();
      if (!res) {
        ++bad;
        continue;
      }
      // The writer updates `live` right after each write, so the total lies between the two reads.
      if (res->Total < std::min(before, after) - 1 || res->Total > std::max(before, after) + 1) ++bad;
      for (const auto& p : res->Page) {
        const auto* price = p.Attrs.find("price");
        if (!price || p.Name != nameFor(static_cast<int>(std::get<double>(*price)))) ++bad;
      }
      ++queries;
    }
  });

  std::vector<int64_t> ids;
  for (int i = 0; i < 300; ++i) {
    int n = 1000 + i;
    int64_t id = store->Insert(g, nameFor(n), attrsFor(n)).value();
    ++live;
    ids.push_back(id);
    ASSERT_TRUE(store->UpdateProduct(id, nameFor(n + 5000), attrsFor(n + 5000)));
    if (i % 3 == 0) {
      ASSERT_TRUE(store->Delete(ids[i / 3]));
      --live;
    }
    if (i % 50 == 0) {
      ASSERT_TRUE(store->CreateGroup("Ещё", ""));
    }
  }
  while (queries < 20) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(store->Find(Query{.GroupID = g, .Limit = 0}, columns).value().Total, live.load());
}

// The window lists the groups while another thread reads a large group into the cache: every list
// counts every group right, from the cache or from the file, and never a half-read group.
TEST_F(StoreTest, GroupListWhileALargeGroupLoadsCountsEveryGroup) {
  int64_t big = store->CreateGroup("Парфюм", "").value();
  int64_t small = store->CreateGroup("Другая", "").value();
  auto columns = store->Fields(big).value();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->Insert(small, "p" + std::to_string(i), AttrMap{}));
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
      "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at) "
      "SELECT printf('u%05d', i), " + std::to_string(big) + ", 'Товар ' || i, 'товар ' || i, "
      "'{\"brand\":\"Dior\",\"price\":' || i || '}', 0, 0 FROM n");
  ASSERT_TRUE(store->Find(Query{.GroupID = small, .Limit = 10}, columns));  // the small group cached

  for (int round = 0; round < 4; ++round) {
    // Another connection's write: the next query reads both groups anew.
    sql("UPDATE item_groups SET name=name WHERE id=" + std::to_string(small));
    std::atomic<bool> done{false};
    std::thread loader([&] {
      EXPECT_TRUE(store->Find(Query{.GroupID = big, .Limit = 10}, columns));
      done = true;
    });
    int lists = 0;
    while (!done || lists < 3) {
      auto all = store->Groups();
      auto quick = store->Groups(/*countUpTo=*/0);
      ASSERT_TRUE(all && quick);
      ASSERT_EQ(all->size(), 2u);
      ASSERT_EQ(quick->size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        int64_t want = (*all)[i].ID == big ? 20000 : 5;
        EXPECT_EQ((*all)[i].Count, want);
        EXPECT_TRUE((*quick)[i].Count == want || (*quick)[i].Count == Store::uncountedGroup) << (*quick)[i].Count;
      }
      ++lists;
    }
    loader.join();
  }
}

}  // namespace
}  // namespace vemra
