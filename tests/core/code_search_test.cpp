// A scanned code finds its product first; the name matches follow, each product once, and paging
// through the list gives every product exactly once.

#include <gtest/gtest.h>

#include "core/labels/barcode.h"
#include "core/store/code_search.h"
#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

class CodeSearchTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    group = store->CreateGroup("Товары", "").value();
    other = store->CreateGroup("Другие", "").value();
    columns = store->Fields(group).value();
  }
  int64_t add(const std::string& name, const std::string& code, double price = 100, int64_t g = 0) {
    AttrMap attrs{{"price", price}};
    if (!code.empty()) attrs.set("code", code);
    return store->Insert(g ? g : group, name, attrs).value();
  }
  // Every page of the search, one after another, and the totals the pages gave.
  std::pair<std::vector<int64_t>, std::vector<int64_t>> pages(Query q, int64_t size) {
    std::vector<int64_t> ids, totals;
    q.Limit = size;
    for (q.Offset = 0;; q.Offset += size) {
      auto r = FindWithCode(*store, q, columns).value();
      totals.push_back(r.Total);
      for (const auto& p : r.Page) ids.push_back(p.ID);
      if (q.Offset + size >= r.Total) break;
    }
    return {ids, totals};
  }
  int64_t group = 0, other = 0;
  std::vector<Field> columns;
};

TEST_F(CodeSearchTest, TheCodesProductComesFirstAndOnce) {
  int64_t a = add("Духи 4601234567890 в названии", "111");
  int64_t owner = add("Chanel Bleu", "4601234567890", 200);
  int64_t b = add("Ещё 4601234567890", "");
  int64_t named = add("Набор 777 шт", "777");  // its own code in its name
  int64_t c = add("Скидка 777", "");
  add("Чужой", "555", 100, other);
  int64_t gone = add("Удалённый", "999");
  ASSERT_TRUE(store->Delete(gone));
  add("Про 999", "");

  struct Case {
    std::string search;
    std::string filterKey, filterVal;
    std::vector<int64_t> expected;  // in order
  } cases[] = {
      {"4601234567890", "", "", {owner, b, a}},      // newest first after the owner
      {" 4601234567890 ", "", "", {owner, b, a}},    // a scanner's stray blank
      {"777", "", "", {named, c}},                   // listed once though its name matches
      {"555", "", "", {}},                           // another group's code
      {"4601234567890", "price", "100", {b, a}},     // the filter leaves the owner out
      {"4601234567890", "name", "chanel", {owner}},  // the filter keeps it
  };
  for (const auto& k : cases) {
    Query q{.GroupID = group, .Search = k.search, .FilterKey = k.filterKey, .FilterVal = k.filterVal};
    for (int64_t size : {1, 2, 3, 10}) {
      auto [ids, totals] = pages(q, size);
      EXPECT_EQ(ids, k.expected) << k.search << " by " << size;
      for (int64_t t : totals) EXPECT_EQ(t, static_cast<int64_t>(k.expected.size())) << k.search << " by " << size;
    }
  }
  // A deleted product's code finds only name matches; a name search is untouched.
  auto r = FindWithCode(*store, Query{.GroupID = group, .Search = "999", .Limit = 10}, columns).value();
  ASSERT_EQ(r.Page.size(), 1u);
  EXPECT_EQ(r.Page[0].Name, "Про 999");
  auto plain = FindWithCode(*store, Query{.GroupID = group, .Search = "chanel", .Limit = 10}, columns).value();
  ASSERT_EQ(plain.Page.size(), 1u);
  EXPECT_EQ(plain.Page[0].ID, owner);
}

// A code of 12 digits is printed as an EAN-13 with its check digit: the 13 digits a scanner reads
// find it, while 13 digits with another check digit do not.
TEST_F(CodeSearchTest, TheScannedEan13FindsTheTwelveDigitCodeItWasPrintedFrom) {
  int64_t owner = add("Масло", "460700000012");
  add("Другое", "460700000013");  // 12 digits too, one off
  std::string scanned = std::string("460700000012") + labels::Ean13CheckDigit("460700000012");
  auto r = FindWithCode(*store, Query{.GroupID = group, .Search = scanned, .Limit = 10}, columns).value();
  ASSERT_EQ(r.Page.size(), 1u);
  EXPECT_EQ(r.Page[0].ID, owner);
  EXPECT_EQ(r.Total, 1);
  std::string wrong = scanned;
  wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
  EXPECT_TRUE(FindWithCode(*store, Query{.GroupID = group, .Search = wrong, .Limit = 10}, columns).value().Page.empty());
}

}  // namespace
}  // namespace vemra
