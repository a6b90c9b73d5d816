/*
 * Fills a new group with generated example products through SeedExample and checks the rows, the
 * indexes, the progress calls and the rollback. The fixture makes the group in a fresh store; the
 * tests then seed it and mostly look at the result with plain SQL, past the store's own queries,
 * so that a wrong row cannot hide behind a cache. The expected values follow from a row's number
 * counted from zero: its code is that number plus one, and every 53rd row has no price. One test
 * builds the same rows with the ordinary parsers and encoder and compares the texts.
 */
#include <gtest/gtest.h>

#include "core/parse/parser.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

class SeedExampleTest : public testing::StoreTest {
 protected:
  // The base SetUp has to run first, because the group is created in the store it prepares.
  void SetUp() override {
    StoreTest::SetUp();
    group = store->CreateGroup("Пример", "example").value();
  }
  // Seeds `count` products and returns the numbers the progress callback was given, in order. It
  // expects success, so the test of a failing insert calls SeedExample itself.
  std::vector<int64_t> seed(int64_t count) {
    std::vector<int64_t> calls;
    auto st = store->SeedExample(group, count, [&](int64_t n) { calls.push_back(n); });
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return calls;
  }
  // The product with this code: name, then its attributes as JSON.
  std::string row(const std::string& code) {
    return sql("SELECT name || ' ' || attrs FROM products WHERE json_extract(attrs,'$.code')='" + code + "'");
  }
  int64_t group = 0;
};

TEST_F(SeedExampleTest, GeneratesTheKnownRowsWithParsedColumns) {
  // Progress comes once at the start and then after every 2500 rows: 50000 / 2500 = 20 steps, and
  // with the leading 0 there are 21 calls.
  EXPECT_EQ(seed(50000), (std::vector<int64_t>{0,     2500,  5000,  7500,  10000, 12500, 15000, 17500,
                                               20000, 22500, 25000, 27500, 30000, 32500, 35000, 37500,
                                               40000, 42500, 45000, 47500, 50000}));
  // The price of row i is (i * 37) % 30000 + 1000. Code 00002 is i = 1, giving 1037; code 50000 is
  // i = 49999, where 1849963 % 30000 = 19963, giving 20963. Codes 00001 and 00054 are i = 0 and i
  // = 53, multiples of 53, so they have no price.
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"00001", R"(шанель Bleu edp 5 мл {"brand":"Chanel","code":"00001","concentration":"EDP","volume":5})"},
      {"00002",
       R"(Gucci Bleu edp 5 мл {"brand":"Gucci","code":"00002","concentration":"EDP","price":1037,"volume":5})"},
      {"00010", R"(YSL Bleu 10ml {"brand":"Yves Saint Laurent","code":"00010","price":1333,"volume":10})"},
      {"00012", R"(шанель Flora 10ml {"brand":"Chanel","code":"00012","price":1407,"volume":10})"},
      {"00054",
       R"(YSL Aventus women edp 5 отливант {"brand":"Yves Saint Laurent","code":"00054","concentration":"EDP","decant":true,"gender":"Ж","volume":5})"},
      {"01001",
       R"(Montale Coco Mademoiselle 100 мл тестер {"brand":"Montale","code":"01001","price":8000,"tester":true,"volume":100})"},
      {"50000",
       R"(крид Interlude pour homme 100 мл тестер {"brand":"Creed","code":"50000","gender":"М","price":20963,"tester":true,"volume":100})"},
  };
  for (const auto& c : cases) EXPECT_EQ(row(c.code), c.want) << c.code;
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || SUM(dirty) || ' ' || COUNT(DISTINCT created_at) FROM products"),
            "50000 50000 1");
  // Multiples of 53 from 0 to 49999: 49999 / 53 is 943 whole steps, and zero itself makes 944.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM products WHERE json_extract(attrs,'$.price') IS NULL"), "944");
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT uid) || ' ' || "
                "SUM(length(uid)=32 AND NOT uid GLOB '*[^0-9a-f]*') FROM products"),
            "50000 50000")
      << "every product has its own identifier of 32 hex digits";
}

TEST_F(SeedExampleTest, EveryRowIsWhatTheParsersAndThePlainEncodingMake) {
  seed(3000);  // every name pattern, with and without a price
  auto columns = store->Fields(group).value();
  // The rows are ordered inside the subquery, since group_concat has no order of its own here. Tab
  // and line feed match the separators `want` is built with below.
  std::string rows = sql("SELECT group_concat(name || char(9) || attrs, char(10)) FROM "
                         "(SELECT name, attrs FROM products ORDER BY id)");
  std::string want;
  for (int64_t i = 0; i < 3000; ++i) {
    AttrMap attrs;
    char code[24];
    std::snprintf(code, sizeof code, "%05lld", static_cast<long long>(i + 1));
    attrs.set("code", std::string(code));
    if (i % 53 != 0) attrs.set("price", static_cast<double>((i * 37) % 30000 + 1000));
    ApplyParsers(columns, ExampleProductName(i), attrs, false);
    if (i) want += '\n';
    want += ExampleProductName(i) + '\t' + encodeAttrs(attrs).value();
  }
  EXPECT_EQ(rows, want);
}

TEST_F(SeedExampleTest, TheIndexesAreTheSameAfterwardsAndUsed) {
  std::string schema = "SELECT group_concat(name || ': ' || sql, char(10)) FROM "
                       "(SELECT name, sql FROM sqlite_master WHERE tbl_name='products' ORDER BY name)";
  std::string before = sql(schema);
  seed(2000);
  EXPECT_EQ(sql(schema), before);
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
  // INDEXED BY makes SQLite refuse the query if it cannot use that index, so an answer shows that
  // the index exists and still fits this expression.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM products INDEXED BY idx_products_code WHERE json_extract(attrs,'$.code')='01999'"),
            "1");
  // Seeding into a catalogue that already holds more products keeps its indexes as they are.
  seed(10);
  EXPECT_EQ(sql(schema), before);
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok");
  // The second seeding started again at 00001, so its codes repeat old ones and the highest is
  // still 02000 from the first.
  EXPECT_EQ(store->NextCode(), "02001");
}

TEST_F(SeedExampleTest, SmallCountsAndRepeats) {
  // Even an empty run reports its start. With nothing to add there is no second call, while one
  // product gives 0 and then the final 1.
  EXPECT_EQ(seed(0), std::vector<int64_t>{0});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM products"), "0");
  EXPECT_EQ(seed(1), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(seed(1), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM products WHERE json_extract(attrs,'$.code')='00001'"), "2");
  EXPECT_EQ(sql("SELECT name FROM products LIMIT 1"), "шанель Bleu edp 5 мл");
}

TEST_F(SeedExampleTest, DropsTheCachedGroupSoTheNextQueryReadsTheFile) {
  auto columns = store->Fields(group).value();
  // This query on the empty group brings it into the store's cache. Without it the later query
  // would read the file anyway and prove nothing.
  EXPECT_EQ(store->Find(Query{.GroupID = group, .Limit = 1}, columns).value().Total, 0);
  seed(3);
  auto page = store->Find(Query{.GroupID = group, .Limit = 10}, columns).value();
  EXPECT_EQ(page.Total, 3);
  ASSERT_EQ(page.Page.size(), 3u);
  EXPECT_EQ(page.Page[0].Name, sql("SELECT name FROM products WHERE json_extract(attrs,'$.code')='00003'"))
      << "newest first, as the file holds it";
  EXPECT_EQ(page.Page[2].Name, "шанель Bleu edp 5 мл");
}

TEST_F(SeedExampleTest, AFailingInsertLeavesNothing) {
  // The trigger makes the hundredth row fail, so 99 rows have already gone in when the error
  // comes. The count of zero below shows that they were rolled back with it.
  sql("CREATE TRIGGER stop_at_100 BEFORE INSERT ON products WHEN json_extract(NEW.attrs,'$.code')='00100' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  std::string indexes = "SELECT group_concat(sql, char(10)) FROM (SELECT sql FROM sqlite_master WHERE "
                        "type='index' AND tbl_name='products' ORDER BY name)";
  std::string before = sql(indexes);
  std::vector<int64_t> calls;
  auto st = store->SeedExample(group, 500, [&](int64_t n) { calls.push_back(n); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM products"), "0");
  EXPECT_EQ(calls, std::vector<int64_t>{0}) << "no final call with the count";
  EXPECT_EQ(sql(indexes), before) << "the indexes set aside for the rows are back";
}

}  // namespace
}  // namespace vemra
