#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/store/product_size.h"
#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

class ProductsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    group = store->CreateGroup("Парфюм", "perfume").value();
    columns = store->Fields(group).value();
  }
  std::vector<Product> all() { return store->Find(Query{.GroupID = group, .Limit = 1000}, columns).value().Page; }
  std::string attrsOf(int64_t id) { return sql("SELECT attrs FROM products WHERE id=" + std::to_string(id)); }
  // What each query shows through a store, a line per product with its id, uid, name and values.
  std::vector<std::vector<std::string>> pages(Store& through, const std::vector<Query>& queries) {
    std::vector<std::vector<std::string>> out;
    for (const Query& q : queries) {
      std::vector<std::string> page;
      auto found = through.Find(q, columns).value();
      for (const Product& p : found.Page) {
        std::string line = std::to_string(p.ID) + " " + p.UID + " " + p.Name;
        for (const auto& [key, value] : p.Attrs) {
          line += " " + key + "=";
          if (auto* t = std::get_if<std::string>(&value)) line += *t;
          if (auto* n = std::get_if<double>(&value)) line += std::to_string(*n);
          if (auto* b = std::get_if<bool>(&value)) line += *b ? "yes" : "no";
          if (auto* r = std::get_if<RawJson>(&value)) line += r->text;
        }
        page.push_back(std::move(line));
      }
      out.push_back(std::move(page));
    }
    return out;
  }

  int64_t group = 0;
  std::vector<Field> columns;
};

TEST_F(ProductsTest, InsertWritesTheRowAndPatchesTheCache) {
  int64_t first = store->Insert(group, "Old", {}).value();
  EXPECT_EQ(attrsOf(first), "{}");
  ASSERT_EQ(all().size(), 1u);  // the group is cached from here on

  int64_t second =
      store->Insert(group, "Chanel BLEU", AttrMap{{"volume", 100.0}, {"code", std::monostate{}}}).value();
  EXPECT_GT(second, first);
  EXPECT_EQ(attrsOf(second), R"({"volume":100})");
  EXPECT_EQ(sql("SELECT name_lc || ' ' || dirty || ' ' || deleted FROM products WHERE id=" + std::to_string(second)),
            "chanel bleu 1 0");
  auto page = all();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].ID, second);
  EXPECT_EQ(page[0].Attrs, (AttrMap{{"volume", 100.0}}));
}

TEST_F(ProductsTest, UpdateProductReplacesNameAndAttributes) {
  int64_t id = store->Insert(group, "A", AttrMap{{"brand", std::string("X")}, {"volume", 50.0}}).value();
  all();
  ASSERT_TRUE(store->UpdateProduct(id, "Б", AttrMap{{"volume", 75.0}}));
  EXPECT_EQ(attrsOf(id), R"({"volume":75})");
  EXPECT_EQ(sql("SELECT name_lc FROM products WHERE id=" + std::to_string(id)), "б");
  auto p = all()[0];
  EXPECT_EQ(p.Name, "Б");
  EXPECT_EQ(p.Attrs, (AttrMap{{"volume", 75.0}}));
  EXPECT_TRUE(store->UpdateProduct(424242, "ghost", {}));
}

TEST_F(ProductsTest, SetAttrStoresJsonValuesAndPatchesTheCache) {
  int64_t id = store->Insert(group, "A", {}).value();
  all();
  ASSERT_TRUE(store->SetAttr(id, "price", 1500.0));
  EXPECT_EQ(sql("SELECT json_type(attrs,'$.price') FROM products WHERE id=" + std::to_string(id)), "integer");
  ASSERT_TRUE(store->SetAttr(id, "code", std::string("1500")));
  EXPECT_EQ(sql("SELECT json_type(attrs,'$.code') FROM products WHERE id=" + std::to_string(id)), "text");
  ASSERT_TRUE(store->SetAttr(id, "tester", true));
  EXPECT_EQ(all()[0].Attrs, (AttrMap{{"price", 1500.0}, {"code", std::string("1500")}, {"tester", true}}));

  sql("UPDATE products SET updated_at=1, dirty=0 WHERE id=" + std::to_string(id));
  std::string before = attrsOf(id);
  ASSERT_TRUE(store->SetAttr(id, "volume", std::monostate{}));  // not there: only the stamps change
  EXPECT_EQ(attrsOf(id), before);
  EXPECT_EQ(sql("SELECT dirty || (updated_at>1) FROM products WHERE id=" + std::to_string(id)), "11");
  ASSERT_TRUE(store->SetAttr(id, "price", std::monostate{}));
  EXPECT_EQ(all()[0].Attrs.find("price"), nullptr);

  // A key with JSON path syntax names exactly one member, in the file as in the cache.
  ASSERT_TRUE(store->SetAttr(id, "a.b", std::string("x")));
  EXPECT_EQ(sql("SELECT json_extract(attrs,'$.\"a.b\"') FROM products WHERE id=" + std::to_string(id)), "x");
  EXPECT_EQ(all()[0].Attrs.find("a.b") != nullptr, true);
}

TEST_F(ProductsTest, NonFiniteNumbersWriteNothing) {
  int64_t id = store->Insert(group, "A", AttrMap{{"price", 10.0}}).value();
  all();
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(store->Insert(group, "B", AttrMap{{"price", inf}}));
  EXPECT_FALSE(store->UpdateProduct(id, "A2", AttrMap{{"price", std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_FALSE(store->SetAttr(id, "price", -inf));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM products"), "1");
  EXPECT_EQ(attrsOf(id), R"({"price":10})");
  auto page = all();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Name, "A");
  EXPECT_EQ(page[0].Attrs, (AttrMap{{"price", 10.0}}));
}

TEST_F(ProductsTest, BrokenAttrsLoadEmptyAndSetAttrFailsWithoutChange) {
  int64_t id = store->Insert(group, "Broken", AttrMap{{"price", 1.0}}).value();
  // The code indexes refuse malformed JSON, so a damaged row only exists where they are gone.
  sql("DROP INDEX idx_products_code");
  sql("DROP INDEX idx_products_code_value");
  sql("UPDATE products SET attrs='{not json', dirty=0 WHERE id=" + std::to_string(id));
  auto page = all();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_TRUE(page[0].Attrs.empty());
  auto st = store->SetAttr(id, "price", 2.0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("JSON"), std::string::npos) << st.error().text();
  EXPECT_EQ(attrsOf(id), "{not json");
  EXPECT_EQ(sql("SELECT dirty FROM products WHERE id=" + std::to_string(id)), "0");
  EXPECT_TRUE(all()[0].Attrs.empty());
}

// A product too big to ever reach the cloud is refused by every way of writing it, named, and
// nothing of the write is kept; one just under the bound is written.
TEST_F(ProductsTest, AProductTooBigToSendIsRefusedNamed) {
  const std::string big(maxProductBytes, 'x');
  int64_t p = store->Insert(group, "Шанель", AttrMap{{"price", 1.0}}).value();
  (void)all();  // the group is loaded: a refused write must not reach the cache either
  const std::string before = attrsOf(p);
  const std::string named = ProductTooBigText("Шанель");
  auto status = [](const auto& result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  struct Case {
    const char* how;
    std::function<Status()> write;
  };
  const std::vector<Case> cases = {
      {"insert",
       [&] {
         return status(store->Insert(group, "Шанель", AttrMap{{"note", big}}));
       }},
      {"update",
       [&] {
         return store->UpdateProduct(p, "Шанель", AttrMap{{"note", big}});
       }},
      {"one cell", [&] { return store->SetAttr(p, "note", big); }},
      {"name", [&] { return store->SetName(p, big); }},
      {"batch",
       [&] {
         return status(store->InsertProducts(group, {{"Диор", {}}, {"Шанель", AttrMap{{"note", big}}}}, nullptr));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Status st = c.write();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), named);  // by the name it has now
    EXPECT_EQ(all().size(), 1u);
    EXPECT_EQ(attrsOf(p), before);
  }
  EXPECT_TRUE(store->SetAttr(p, "note", std::string(maxProductBytes - 200, 'x')));
}

TEST_F(ProductsTest, DeleteRemovesFromQueriesAndCounts) {
  int64_t a = store->Insert(group, "A", {}).value();
  int64_t b = store->Insert(group, "B", {}).value();
  int64_t c = store->Insert(group, "C", {}).value();
  all();
  ASSERT_TRUE(store->Delete(b));
  auto page = all();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].ID, c);
  EXPECT_EQ(page[1].ID, a);
  EXPECT_EQ(store->Groups().value()[0].Count, 2);
  EXPECT_EQ(sql("SELECT deleted || dirty FROM products WHERE id=" + std::to_string(b)), "11");
  EXPECT_TRUE(store->Delete(99999));
}

// A batch changes only the named values of each product, in one transaction: one bad value leaves
// every product of the batch, in the file and in the cache, as it was.
TEST_F(ProductsTest, WriteProductsIsAllOrNothing) {
  int64_t a = store->Insert(group, "A", AttrMap{{"price", 10.0}, {"brand", std::string("X")}}).value();
  int64_t b = store->Insert(group, "B", AttrMap{{"price", 20.0}}).value();
  all();
  // The second product's write fails in the file, after the first one's ran.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON products WHEN NEW.id=" + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<ProductWrite> bad = {{a, "A2", {{"price", 11.0}}}, {b, std::nullopt, {{"price", 21.0}}}};
  EXPECT_FALSE(store->WriteProducts(bad));
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(store->WriteProducts({{a, "A2", {{"price", 11.0}}}, {a, std::nullopt, {{"price", inf}}}}));
  EXPECT_EQ(attrsOf(a), R"({"brand":"X","price":10})");
  EXPECT_EQ(sql("SELECT name FROM products WHERE id=" + std::to_string(a)), "A");
  EXPECT_EQ(all()[1].Name, "A");
  sql("DROP TRIGGER refuse");

  std::vector<ProductWrite> good = {{a, "A2", {{"price", 11.0}, {"brand", std::monostate{}}}},
                                    {b, std::nullopt, {{"code", std::string("5")}}}};
  ASSERT_TRUE(store->WriteProducts(good));
  EXPECT_EQ(attrsOf(a), R"({"price":11})");
  EXPECT_EQ(attrsOf(b), R"({"price":20,"code":"5"})");
  auto page = all();
  EXPECT_EQ(page[1].Name, "A2");
  EXPECT_EQ(page[1].Attrs, (AttrMap{{"price", 11.0}}));
  EXPECT_EQ(page[0].Attrs, (AttrMap{{"code", std::string("5")}, {"price", 20.0}}));
  EXPECT_EQ(sql("SELECT name_lc || dirty FROM products WHERE id=" + std::to_string(a)), "a21");
}

// Many products deleted together come back with their ids, uids and values.
TEST_F(ProductsTest, DeleteAndRestoreMany) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(store->Insert(group, "P" + std::to_string(i), AttrMap{{"code", std::to_string(i)}}).value());
  auto before = all();
  ASSERT_TRUE(store->DeleteProducts({ids[1], ids[2]}));
  EXPECT_EQ(all().size(), 2u);
  EXPECT_EQ(store->Groups().value()[0].Count, 2);
  auto [owner, taken] = store->CodeOwner("1", 0);
  EXPECT_FALSE(taken) << owner;
  ASSERT_TRUE(store->RestoreProducts({ids[1], ids[2]}));
  auto back = all();
  ASSERT_EQ(back.size(), before.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].ID, before[i].ID);
    EXPECT_EQ(back[i].UID, before[i].UID);
    EXPECT_EQ(back[i].Attrs, before[i].Attrs);
  }
  EXPECT_TRUE(store->CodeOwner("2", 0).second);
}

// Rows brought back into a loaded group take their old places among the others: the first, the
// last and rows between, restored in any order and some twice, show as before under every order.
TEST_F(ProductsTest, RestoredRowsTakeTheirPlacesInTheLoadedGroup) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 30; ++i) {
    AttrMap attrs{{"price", double((i * 7) % 30)}, {"code", std::to_string(1000 + i)}};
    if (i % 4 == 0) attrs.set("gift", true);
    ids.push_back(store->Insert(group, "Духи " + std::to_string(i), attrs).value());
  }
  auto queries = std::vector<Query>{{.GroupID = group, .Limit = 1000},
                                    {.GroupID = group, .SortKey = "price", .Limit = 1000},
                                    {.GroupID = group, .Search = "духи 2", .Limit = 1000}};
  auto before = pages(*store, queries);
  std::vector<int64_t> gone{ids[29], ids[0], ids[3], ids[4], ids[5], ids[17], ids[28]};
  ASSERT_TRUE(store->DeleteProducts(gone));
  EXPECT_EQ(all().size(), 23u);
  std::vector<int64_t> back{ids[5], ids[28], ids[0], ids[17], ids[3], ids[29], ids[4], ids[0], ids[10]};
  ASSERT_TRUE(store->RestoreProducts(back));
  EXPECT_EQ(pages(*store, queries), before);
  auto page = all();
  ASSERT_EQ(page.size(), 30u);
  for (size_t i = 0; i < page.size(); ++i) {
    EXPECT_EQ(page[i].ID, ids[29 - i]);
    EXPECT_EQ(*page[i].Attrs.find("code"), AttrValue(std::to_string(1000 + 29 - int(i))));
  }
}

// A batch inserted into a loaded group shows as a fresh read of the file shows it: values of
// every kind, keys the group had no column for, rows without values, the first row the newest,
// under every order, and the group's later inserts land after the batch.
TEST_F(ProductsTest, InsertedBatchShowsAsTheFileReadsIt) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->Insert(group, "Духи " + std::to_string(i),
                              AttrMap{{"price", double(10 * i)}, {"code", std::to_string(100 + i)}}));
  }
  std::vector<Query> queries{{.GroupID = group, .Limit = 1000},
                             {.GroupID = group, .SortKey = "price", .Limit = 1000},
                             {.GroupID = group, .SortKey = "volume", .Desc = true, .Limit = 1000},
                             {.GroupID = group, .Search = "вода", .Limit = 1000}};
  pages(*store, queries);  // the group is cached from here on
  std::vector<ImportedRow> batch{
      {"Вода А", AttrMap{{"price", 7.5}, {"code", std::string("200")}, {"gift", true}}},
      {"Вода Б", {}},
      {"Вода В", AttrMap{{"volume", 50.0}, {"note", std::string("в \"коробке\"\n")}, {"gift", false}}},
      {"ВОДА Г", AttrMap{{"raw", AttrValue(RawJson{R"([1,{"a":2}])"})}, {"price", 0.0}}},
  };
  auto ids = store->InsertProducts(group, batch, nullptr);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), batch.size());
  EXPECT_GT((*ids)[0], (*ids)[1]);  // the first row is the newest
  ASSERT_TRUE(store->Insert(group, "Вода после", AttrMap{{"volume", 10.0}}));

  auto fresh = std::move(Open(path).value());
  EXPECT_EQ(pages(*store, queries), pages(*fresh, queries));
  EXPECT_EQ(pages(*store, queries)[0].size(), 10u);
}

// A batch larger than the room a loaded group keeps for new rows: the group grows while the rows
// are written, and still shows what a fresh read of the file shows, values and order alike.
TEST_F(ProductsTest, BatchBeyondTheLoadedGroupsRoomShowsAsTheFileReadsIt) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->Insert(group, "Духи " + std::to_string(i), AttrMap{{"price", double(i)}}));
  }
  std::vector<Query> queries{{.GroupID = group, .Limit = 1000},
                             {.GroupID = group, .SortKey = "price", .Limit = 1000},
                             {.GroupID = group, .Search = "вода 1", .Limit = 1000}};
  pages(*store, queries);  // the group is cached from here on, with room for a few dozen more
  std::vector<ImportedRow> batch;
  for (int i = 0; i < 700; ++i) {
    AttrMap attrs{{"price", double(i % 50)}, {"code", std::to_string(5000 + i)}};
    if (i % 7 == 0) attrs.set("note" + std::to_string(i % 3), std::string("заметка"));  // keys new to the group
    batch.push_back({"Вода " + std::to_string(i), std::move(attrs)});
  }
  auto ids = store->InsertProducts(group, batch, nullptr);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(store->Insert(group, "Вода после", AttrMap{{"price", 1.0}}));
  auto fresh = std::move(Open(path).value());
  EXPECT_EQ(pages(*store, queries), pages(*fresh, queries));
  EXPECT_EQ(all().size(), 704u);
  EXPECT_EQ(all()[1].ID, (*ids)[0]);  // the batch's first row just below the later insert
}

// Each local write is a new version of the row, later than the one it replaces, even within one
// millisecond: the sync marks a row sent only when its version is the one that went out.
TEST_F(ProductsTest, EveryWriteGivesTheRowALaterVersion) {
  int64_t id = store->Insert(group, "Товар", {}).value();
  auto version = [&] { return std::stoll(sql("SELECT updated_at FROM products WHERE id=" + std::to_string(id))); };
  int64_t last = version();
  for (int i = 0; i < 40; ++i) {
    switch (i % 3) {
      case 0: ASSERT_TRUE(store->SetAttr(id, "price", double(i))); break;
      case 1: ASSERT_TRUE(store->UpdateProduct(id, "Товар " + std::to_string(i), {})); break;
      case 2: ASSERT_TRUE(store->SetAttr(id, "price", AttrValue{})); break;
    }
    int64_t now = version();
    ASSERT_GT(now, last) << "write " << i;
    last = now;
  }
  // A version received from a computer whose clock runs ahead: the next local edit still comes after it.
  sql("UPDATE products SET updated_at=" + std::to_string(last + 600000) + " WHERE id=" + std::to_string(id));
  ASSERT_TRUE(store->Delete(id));
  EXPECT_EQ(version(), last + 600001);
}

TEST_F(ProductsTest, PageIsACopy) {
  store->Insert(group, "A", AttrMap{{"price", 1.0}});
  auto page = all();
  page[0].Attrs.set("price", 2.0);
  page[0].Name = "changed";
  auto again = all();
  EXPECT_EQ(again[0].Name, "A");
  EXPECT_EQ(again[0].Attrs, (AttrMap{{"price", 1.0}}));
}

}  // namespace
}  // namespace vemra
