/*
 * Checks how the store finds the next free product code, numbers the products that have none and
 * tells which product holds a code. Both numbering calls follow one rule: take the greatest
 * all-digit code among live products of every group, add one and keep its width. The tests fill
 * two groups, one to be numbered and one whose codes must be taken into account, and use plain SQL
 * to empty the table between cases or to read what was really stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

class CodesTest : public testing::StoreTest {
 protected:
  // The base SetUp has to run first, as the groups are created in the store it prepares.
  void SetUp() override {
    StoreTest::SetUp();
    group = store->CreateGroup("Товары", "").value();
    other = store->CreateGroup("Другие", "").value();
  }
  // A g of 0 stands for `group`. Without a code the attribute is set to an empty AttrValue, which
  // numbering treats as having no code.
  int64_t add(const char* name, AttrValue code = {}, int64_t g = 0) {
    AttrMap attrs;
    attrs.set("code", code);
    return store->Insert(g ? g : group, name, attrs).value();
  }
  // Reads the database column directly, so it shows what was written and not what the store's
  // cache holds.
  std::string codeOf(int64_t id) {
    return sql("SELECT json_extract(attrs,'$.code') FROM products WHERE id=" + std::to_string(id));
  }
  int64_t group = 0, other = 0;
};

// The greatest code is chosen by number and gives the width: 00042 leads to 00043, 007 to 008, and
// 99999 grows to 100000. Codes with anything but digits are passed over, so 7, 3 and 12a give 8.
// With no usable code at all, numbering starts at 00001.
TEST_F(CodesTest, NextCodeKeepsTheWidthOfTheGreatestCode) {
  EXPECT_EQ(store->NextCode(), "00001");
  struct Case {
    std::vector<std::string> codes;
    std::string want;
  } cases[] = {
      {{"00041", "00042", "A-17"}, "00043"},
      {{"007"}, "008"},
      {{"99999"}, "100000"},
      {{"9"}, "10"},
      {{"7", "3", "12a"}, "8"},
      {{"", " ", "x"}, "00001"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM products");
    // The codes go into the other group; NextCode takes no group and must count them all the same.
    for (const auto& code : c.codes) add("p", code, other);
    EXPECT_EQ(store->NextCode(), c.want) << c.codes[0];
  }
  sql("DELETE FROM products");
  int64_t gone = add("deleted", std::string("500"));
  ASSERT_TRUE(store->Delete(gone));
  EXPECT_EQ(store->NextCode(), "00001") << "deleted products do not count";
}

TEST_F(CodesTest, AssignCodesNumbersOldestFirstAndSkipsCoded) {
  int64_t a = add("a"), b = add("b", std::string("")), c = add("c", std::string(" ")), d = add("d");
  int64_t coded = add("coded", std::string("X-1"));
  // Fills the cache before codes are given out. Without this read, the lookup further down could
  // load fresh rows and would not show that AssignCodes renews cached ones.
  ASSERT_TRUE(store->Find(Query{.GroupID = group, .Limit = 10}, store->Fields(group).value()));
  // Clears the marks left by the inserts, so that any dirty flag seen later was set by
  // AssignCodes.
  sql("UPDATE products SET dirty=0, updated_at=1");

  std::vector<std::pair<int64_t, std::string>> given;
  EXPECT_EQ(store->AssignCodes(group, nullptr, &given).value(), 3);
  EXPECT_EQ(given, (std::vector<std::pair<int64_t, std::string>>{{a, "00001"}, {b, "00002"}, {d, "00003"}}))
      << "what was given, to be taken back";
  EXPECT_EQ(codeOf(a), "00001");
  EXPECT_EQ(codeOf(b), "00002");
  EXPECT_EQ(codeOf(d), "00003");
  EXPECT_EQ(codeOf(c), " ") << "a code of one space is a code";
  EXPECT_EQ(codeOf(coded), "X-1");
  // One distinct updated_at and a dirty sum of three: the numbered products share a single time
  // and each of them is marked as changed.
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT updated_at) || '/' || SUM(dirty) FROM products WHERE id IN (" +
                std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(d) + ")"),
            "1/3");
  EXPECT_EQ(sql("SELECT dirty FROM products WHERE id=" + std::to_string(coded)), "0");

  auto page = store->Find(Query{.GroupID = group, .Limit = 10}, store->Fields(group).value()).value().Page;
  auto found = std::find_if(page.begin(), page.end(), [&](const Product& p) { return p.ID == a; });
  ASSERT_NE(found, page.end()) << "the numbered product is still in the group";
  EXPECT_EQ(found->Value("code"), AttrValue(std::string("00001"))) << "the cache sees the new code";
  EXPECT_EQ(store->AssignCodes(group).value(), 0) << "nothing left to number";
}

// The 7 in the other group makes this group go on with 8 and 9, one digit wide like the code they
// follow.
TEST_F(CodesTest, AssignCodesContinuesAboveTheWholeCatalogue) {
  add("elsewhere", std::string("7"), other);
  int64_t a = add("a"), b = add("b");
  EXPECT_EQ(store->AssignCodes(group).value(), 2);
  EXPECT_EQ(codeOf(a), "8");
  EXPECT_EQ(codeOf(b), "9");

  sql("DELETE FROM products");
  add("elsewhere", std::string("99999"), other);
  int64_t x = add("x");
  store->AssignCodes(group);
  EXPECT_EQ(codeOf(x), "100000");
}

// Barcode-like codes of 20 digits and more are past any machine integer: they are compared and
// counted on as digit strings, and no code handed out is one that exists.
TEST_F(CodesTest, LongDigitCodesAreComparedAndCountedAsDigitStrings) {
  // 18446744073709551615 is the greatest unsigned 64-bit value, so adding one has to carry through
  // the text. Comparison ignores leading zeros and then puts the longer number first: a long
  // zero-padded 9 loses to 10, giving 11, and a 1 followed by many zeros beats a shorter run of
  // nines, which plain text order would put last.
  struct Case {
    std::vector<std::string> codes;
    std::string want;
  } cases[] = {
      {{"46070001234567890123"}, "46070001234567890124"},
      {{"18446744073709551615"}, "18446744073709551616"},
      {{"99999999999999999999"}, "100000000000000000000"},
      {{"00000000000000000000000099"}, "00000000000000000000000100"},
      {{"46070001234567890123", "9223372036854775807", "00042"}, "46070001234567890124"},
      {{"99999999999999999999", "10000000000000000000000"}, "10000000000000000000001"},
      {{"00000000000000000000000009", "10"}, "11"},
      {{"12345678901234567890123", "12345678901234567890124"}, "12345678901234567890125"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM products");
    for (const auto& code : c.codes) add("p", code, other);
    EXPECT_EQ(store->NextCode(), c.want) << c.codes[0];
  }

  sql("DELETE FROM products");
  for (const char* code : {"46070001234567890123", "46070001234567890124", "99999999999999999999999", "7"}) {
    add("есть", std::string(code), other);
  }
  // The greatest code here is all nines, so the first new code gains a digit and the second counts
  // on from it.
  int64_t a = add("a"), b = add("b");
  EXPECT_EQ(store->AssignCodes(group).value(), 2);
  EXPECT_EQ(codeOf(a), "100000000000000000000000");
  EXPECT_EQ(codeOf(b), "100000000000000000000001");
  // COUNT(DISTINCT) skips nulls, so the difference is zero only if each product has a code and no
  // two are equal.
  EXPECT_EQ(sql("SELECT COUNT(*) - COUNT(DISTINCT json_extract(attrs,'$.code')) FROM products"), "0")
      << "no code is handed out twice";
}

// A code that arrived from outside as a JSON number counts by its digits, as one typed as text.
TEST_F(CodesTest, CodesStoredAsNumbersCount) {
  add("number", 41.0, other);
  add("text", std::string("00040"), other);
  add("fraction", 99.5, other);
  EXPECT_EQ(store->NextCode(), "42");
  int64_t a = add("a");
  EXPECT_EQ(store->AssignCodes(group).value(), 1);
  EXPECT_EQ(codeOf(a), "42");
}

// Progress is reported once at the start with 0, after every 2500 products and at the end with the
// total. When there is nothing to number, the single 0 is both start and end.
TEST_F(CodesTest, AssignCodesReportsProgressEndingWithTheCount) {
  std::vector<int64_t> calls;
  auto record = [&](int64_t n) { calls.push_back(n); };
  EXPECT_EQ(store->AssignCodes(group, record).value(), 0);
  EXPECT_EQ(calls, std::vector<int64_t>{0});

  calls.clear();
  for (int i = 0; i < 6000; ++i) add("товар");
  // Already coded, so it is not among the 6000, and as it is no number it does not move the start
  // from 00001.
  add("закодирован", std::string("A"));
  EXPECT_EQ(store->AssignCodes(group, record).value(), 6000);
  EXPECT_EQ(calls, (std::vector<int64_t>{0, 2500, 5000, 6000}));
  EXPECT_EQ(store->NextCode(), "06001");
}

// The answer is a name and whether an owner was found. The second argument is a product to leave
// out, so a product does not count as the owner of its own code. An owner with an empty name gets
// a placeholder text.
TEST_F(CodesTest, CodeOwner) {
  int64_t named = add("Chanel", std::string("00005"));
  int64_t unnamed = add("", std::string("00006"), other);
  EXPECT_EQ(store->CodeOwner(" 00005 ", 0), std::make_pair(std::string("Chanel"), true));
  EXPECT_EQ(store->CodeOwner("00005", named), std::make_pair(std::string(""), false));
  EXPECT_EQ(store->CodeOwner("00006", 0), std::make_pair(std::string("без названия"), true));
  EXPECT_EQ(store->CodeOwner("   ", 0), std::make_pair(std::string(""), false));
  EXPECT_EQ(store->CodeOwner("5", 0), std::make_pair(std::string(""), false)) << "compared as text";
  ASSERT_TRUE(store->Delete(unnamed));
  EXPECT_FALSE(store->CodeOwner("00006", 0).second);
}

// The owners of many codes at once, as a paste asks for them: live products of any group, codes
// compared as trimmed text, quotes and backslashes in a code read as they are.
TEST_F(CodesTest, CodeOwnersOfManyCodes) {
  add("Chanel", std::string("00005"));
  add("", std::string("00006"), other);
  add("Кавычки", std::string(R"(A"1\2)"));
  add("Юникод", std::string("Код-№7"));
  add("Число", 41.0);
  int64_t gone = add("Удалён", std::string("900"));
  ASSERT_TRUE(store->Delete(gone));
  add("Первый", std::string("77"));
  add("Второй", std::string("77"));  // a repeated code (a file from before codes were checked)

  std::map<std::string, std::string> want{{"00005", "Chanel"},
                                          {"00006", "без названия"},
                                          {R"(A"1\2)", "Кавычки"},
                                          {"Код-№7", "Юникод"},
                                          {"77", "Первый"}};
  // Results are keyed by the trimmed code, so " 00005 " and "00005" share one entry, and codes
  // without an owner get no entry. The repeated 77 goes to the product added first. The product
  // whose code is the number 41 is not found by the text "41", unlike in numbering, where it
  // counts.
  EXPECT_EQ(store->CodeOwners({" 00005 ", "00006", R"(A"1\2)", "Код-№7", "77", "5", "900", "41", "", "  ",
                               "00005", "нет такого"}),
            want);
  EXPECT_TRUE(store->CodeOwners({}).empty());
  EXPECT_TRUE(store->CodeOwners({"", " "}).empty());
  // 3001 codes in one call, with the only one that exists placed last, so the whole list has to be
  // looked through.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(100000 + i));
  many.push_back("00005");
  EXPECT_EQ(store->CodeOwners(many), (std::map<std::string, std::string>{{"00005", "Chanel"}}));
}

}  // namespace
}  // namespace vemra
