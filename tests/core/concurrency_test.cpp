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

}  // namespace
}  // namespace vemra
