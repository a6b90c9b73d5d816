#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <unordered_set>

#include "core/parse/brand_dictionary.h"
#include "core/store/attrs_json.h"
#include "core/store/query_engine.h"
#include "core/store/store.h"
#include "core/text/text.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

// Products are inserted in this order, so queries without a sort list them bottom-up.
struct Seed {
  const char* name;
  AttrMap attrs;
};

class QueryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    group = store->CreateGroup("Парфюм", "perfume").value();
    columns = store->Fields(group).value();
    const Seed seeds[] = {
        {"Chanel Bleu EDP 100 мл", {{"price", 10.0}, {"brand", std::string("Chanel")}, {"tester", true}}},
        {"Chanel Bleu EDT", {{"price", 2.0}, {"brand", std::string("chanel")}}},
        {"Dior Sauvage", {{"price", 1500.5}, {"brand", std::string("DIOR")}, {"volume", std::string("сто")}}},
        {"Армани Код", {{"price", 2.0}, {"tester", false}}},
        {"", {{"price", std::string("дорого")}}},
        {"amouage", {}},
    };
    for (const auto& s : seeds) ids.push_back(store->Insert(group, s.name, s.attrs).value());
  }

  // The names of a result page, "-" for an empty name.
  std::string names(const Query& q, int64_t* total = nullptr) {
    Query full = q;
    full.GroupID = group;
    auto res = store->Find(full, columns);
    EXPECT_TRUE(res);
    if (total) *total = res->Total;
    std::string out;
    for (const auto& p : res->Page) out += (out.empty() ? "" : "|") + (p.Name.empty() ? "-" : p.Name);
    return out;
  }

  int64_t group = 0;
  std::vector<Field> columns;
  std::vector<int64_t> ids;
};

TEST_F(QueryTest, SearchFilterAndSortRules) {
  struct Case {
    const char* what;
    Query q;
    std::string want;
  } cases[] = {
      {"blank gives all, newest first", {.Search = " \u00a0 ", .Limit = 100},
       "amouage|-|Армани Код|Dior Sauvage|Chanel Bleu EDT|Chanel Bleu EDP 100 мл"},
      {"all words in any order, any case", {.Search = "edp  CHANEL", .Limit = 100}, "Chanel Bleu EDP 100 мл"},
      {"Cyrillic words are lower-cased", {.Search = "АРМАНИ", .Limit = 100}, "Армани Код"},
      {"every word must be in the same product", {.Search = "dior chanel", .Limit = 100}, ""},
      {"number filter with space and comma", {.FilterKey = "price", .FilterVal = "1 500,5", .Limit = 100},
       "Dior Sauvage"},
      {"number filter that is no number", {.FilterKey = "price", .FilterVal = "abc", .Limit = 100}, ""},
      {"text filter ignores case, skips missing", {.FilterKey = "brand", .FilterVal = " CHAN ", .Limit = 100},
       "Chanel Bleu EDT|Chanel Bleu EDP 100 мл"},
      {"bool filter yes", {.FilterKey = "tester", .FilterVal = "да", .Limit = 100}, "Chanel Bleu EDP 100 мл"},
      {"bool filter no counts missing as no", {.FilterKey = "tester", .FilterVal = "нет", .Limit = 100},
       "amouage|-|Армани Код|Dior Sauvage|Chanel Bleu EDT"},
      {"name filter keeps inner spaces", {.FilterKey = "name", .FilterVal = "bleu edt", .Limit = 100},
       "Chanel Bleu EDT"},
      {"blank filter filters nothing", {.FilterKey = "price", .FilterVal = "   ", .Limit = 2}, "amouage|-"},
      {"unknown filter key filters nothing", {.FilterKey = "nope", .FilterVal = "x", .Limit = 2}, "amouage|-"},
      {"number sort ascending, equal keep newest first, texts and missing last",
       {.SortKey = "price", .Limit = 100},
       "Армани Код|Chanel Bleu EDT|Chanel Bleu EDP 100 мл|Dior Sauvage|amouage|-"},
      {"number sort descending still puts missing last", {.SortKey = "price", .Desc = true, .Limit = 100},
       "Dior Sauvage|Chanel Bleu EDP 100 мл|Армани Код|Chanel Bleu EDT|amouage|-"},
      {"bool sort: true after false ascending", {.SortKey = "tester", .Limit = 100},
       "Армани Код|Chanel Bleu EDP 100 мл|amouage|-|Dior Sauvage|Chanel Bleu EDT"},
      {"name sort is byte order of lower case, empty last", {.SortKey = "name", .Limit = 100},
       "amouage|Chanel Bleu EDP 100 мл|Chanel Bleu EDT|Dior Sauvage|Армани Код|-"},
      {"name sort descending", {.SortKey = "name", .Desc = true, .Limit = 100},
       "Армани Код|Dior Sauvage|Chanel Bleu EDT|Chanel Bleu EDP 100 мл|amouage|-"},
      {"text sort compares lower case", {.SortKey = "brand", .Limit = 100},
       "Chanel Bleu EDT|Chanel Bleu EDP 100 мл|Dior Sauvage|amouage|-|Армани Код"},
      {"unknown sort key keeps newest first", {.SortKey = "nope", .Limit = 3}, "amouage|-|Армани Код"},
      {"sorted page in the middle", {.SortKey = "price", .Limit = 2, .Offset = 1},
       "Chanel Bleu EDT|Chanel Bleu EDP 100 мл"},
      {"limit 0 gives an empty page", {.Limit = 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.q), c.want) << c.what;
}

TEST_F(QueryTest, PagingGivesTheTotalBeforePaging) {
  int64_t g = store->CreateGroup("Много", "").value();
  for (int i = 0; i < 150; ++i) store->Insert(g, "item " + std::to_string(i), AttrMap{{"price", double(i % 7)}});
  auto cols = store->Fields(g).value();
  auto find = [&](int64_t offset, int64_t limit, std::string sortKey = "") {
    return store->Find(Query{.GroupID = g, .SortKey = sortKey, .Limit = limit, .Offset = offset}, cols).value();
  };
  EXPECT_EQ(find(100, 100).Page.size(), 50u);
  EXPECT_EQ(find(100, 100).Total, 150);
  EXPECT_EQ(find(200, 100).Page.size(), 0u);
  EXPECT_EQ(find(200, 100).Total, 150);
  EXPECT_EQ(find(0, 0).Total, 150);

  // Pages of a sorted query put together equal the whole sorted list.
  std::vector<int64_t> whole, paged;
  for (const auto& p : find(0, 1000, "price").Page) whole.push_back(p.ID);
  for (int64_t off = 0; off < 150; off += 40) {
    for (const auto& p : find(off, 40, "price").Page) paged.push_back(p.ID);
  }
  EXPECT_EQ(paged, whole);
}

TEST_F(QueryTest, TheFirstPageOfASortMatchesTheWholeOrder) {
  // The first query of a sort after a change orders only its page; it must give exactly the
  // slice of the whole order that later queries use. Many equal values test the stable order,
  // and every change moves one product in the order, so an order kept from before shows.
  int64_t g = store->CreateGroup("Много", "").value();
  for (int i = 0; i < 300; ++i) {
    AttrMap attrs;
    if (i % 11) attrs.set("price", double(i % 7));
    store->Insert(g, i % 5 ? "товар " + std::to_string(i % 13) : std::string(), attrs);
  }
  auto cols = store->Fields(g).value();
  int64_t touched = store->Insert(g, "для правки", {}).value();
  const double prices[] = {6.5, -1, 3.5, 100};
  const char* names[] = {"zzz", "aaa", "товар 6x", "товар 0"};
  const int64_t offsets[] = {0, 40, 95, 280};
  auto ids = [](const FindResult& r) {
    std::vector<int64_t> out;
    for (const auto& p : r.Page) out.push_back(p.ID);
    return out;
  };
  for (const std::string key : {"price", "name"}) {
    for (bool desc : {false, true}) {
      Query q{.GroupID = g, .SortKey = key, .Desc = desc, .Limit = 1000};
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(key + (desc ? " desc, round " : " asc, round ") + std::to_string(round));
        if (key == "price") {
          ASSERT_TRUE(store->SetAttr(touched, "price", prices[round]));
        } else {
          ASSERT_TRUE(store->UpdateProduct(touched, names[round], {}));
        }
        Query page = q;
        page.Offset = offsets[round];
        page.Limit = 30;
        auto first = store->Find(page, cols).value();
        auto wholeResult = store->Find(q, cols).value();  // the second asking: the whole order
        ASSERT_EQ(wholeResult.Total, 301);
        std::vector<int64_t> whole = ids(wholeResult);
        std::vector<int64_t> want(whole.begin() + page.Offset,
                                  whole.begin() + std::min<int64_t>(page.Offset + 30, 301));
        EXPECT_EQ(ids(first), want);

        // The whole order is sorted by the values as they are now, empty values last.
        bool seenEmpty = false;
        for (size_t i = 0; i < wholeResult.Page.size(); ++i) {
          AttrValue v = wholeResult.Page[i].Value(key);
          bool empty = std::holds_alternative<std::monostate>(v);
          ASSERT_FALSE(seenEmpty && !empty) << "a value after the empty ones at " << i;
          seenEmpty |= empty;
          if (i == 0 || empty) continue;
          AttrValue before = wholeResult.Page[i - 1].Value(key);
          if (key == "price") {
            double x = std::get<double>(before), y = std::get<double>(v);
            EXPECT_TRUE(desc ? x >= y : x <= y) << i;
          } else {
            const std::string& x = std::get<std::string>(before);
            const std::string& y = std::get<std::string>(v);
            EXPECT_TRUE(desc ? x >= y : x <= y) << i << ": " << x << " / " << y;
          }
        }
      }
    }
  }
}

// Every edit reaches the next query at once: a changed value moves the row in a sort and a
// filter, a new name is found by a search and the old one no more.
TEST_F(QueryTest, QueriesAfterAnEditSeeTheChange) {
  EXPECT_EQ(names({.SortKey = "price", .Limit = 1}), "Армани Код");  // sorted and cached (newest of two at 2)
  EXPECT_EQ(names({.Search = "amouage", .Limit = 5}), "amouage");
  EXPECT_EQ(names({.FilterKey = "brand", .FilterVal = "dior", .Limit = 5}), "Dior Sauvage");
  int64_t total = 0;
  names({.SortKey = "price", .Limit = 1}, &total);

  ASSERT_TRUE(store->SetAttr(ids[2], "price", 0.5));  // Dior Sauvage becomes the cheapest
  EXPECT_EQ(names({.SortKey = "price", .Limit = 1}), "Dior Sauvage");
  EXPECT_EQ(names({.SortKey = "price", .Limit = 1}), "Dior Sauvage") << "and in the whole order too";
  ASSERT_TRUE(store->SetAttr(ids[2], "brand", std::string("Guerlain")));
  EXPECT_EQ(names({.FilterKey = "brand", .FilterVal = "dior", .Limit = 5}), "");
  EXPECT_EQ(names({.FilterKey = "brand", .FilterVal = "guerl", .Limit = 5}), "Dior Sauvage");
  EXPECT_EQ(names({.Search = "герлен", .Limit = 5}), "Dior Sauvage") << "the new brand is searched at once";

  ASSERT_TRUE(store->UpdateProduct(ids[5], "Amouage Interlude", AttrMap{{"price", 99999.0}}));
  EXPECT_EQ(names({.Search = "interlude", .Limit = 5}), "Amouage Interlude");
  EXPECT_EQ(names({.Search = "amouage", .Limit = 5}), "Amouage Interlude");
  EXPECT_EQ(names({.SortKey = "price", .Desc = true, .Limit = 1}), "Amouage Interlude");
  EXPECT_EQ(names({.SortKey = "name", .Limit = 1}), "Amouage Interlude") << "a capital sorts as lower case";
  ASSERT_TRUE(store->UpdateProduct(ids[5], "Другое", {}));
  EXPECT_EQ(names({.Search = "interlude", .Limit = 5}), "");
  int64_t after = 0;
  names({.SortKey = "price", .Limit = 1000}, &after);
  EXPECT_EQ(after, total);
}

TEST_F(QueryTest, WritesArePatchedInWithoutReload) {
  names({.Limit = 1});  // load the group
  // A commit of another connection is read anew (here one that leaves name_lc behind, so the old
  // words still find the row under its new name); the store's own writes are patched in.
  sql("UPDATE products SET name='from file' WHERE id=" + std::to_string(ids[0]));
  int64_t fresh = store->Insert(group, "Новый", AttrMap{{"price", 1.0}}).value();
  ASSERT_TRUE(store->SetAttr(ids[1], "price", 0.5));
  ASSERT_TRUE(store->AssignCodes(group));
  EXPECT_EQ(names({.Limit = 1}), "Новый");
  EXPECT_EQ(names({.SortKey = "price", .Limit = 2}), "Chanel Bleu EDT|Новый");
  EXPECT_EQ(names({.Search = "chanel bleu edp", .Limit = 5}), "from file");
  auto page = store->Find(Query{.GroupID = group, .Limit = 1}, columns).value().Page;
  EXPECT_EQ(page[0].ID, fresh);
  EXPECT_NE(page[0].Attrs.find("code"), nullptr);
}


// Search looks through everything the table shows as text: the name and every text or list cell,
// case-insensitive, "ё" as "е", a brand's spellings standing for one another. Counted against a
// plain reading of the same rows; the fillers make most words rare, so both the look into single
// rows and the scan over all of them are taken.
TEST_F(QueryTest, SearchFindsWhatTheTableShows) {
  int64_t g = store->CreateGroup("Витрина", "perfume").value();
  Field note;
  note.Key = "note";
  note.Title = "Заметка";
  note.Type = std::string(field_type::Text);
  ASSERT_TRUE(store->AddField(g, note));
  auto cols = store->Fields(g).value();
  auto noted = std::find_if(cols.begin(), cols.end(), [](const Field& f) { return f.Title == "Заметка"; });
  ASSERT_NE(noted, cols.end());
  const std::string noteKey = noted->Key;
  const Seed seeds[] = {
      {"Dior Sauvage EDT 100", {{"brand", std::string("Dior")}, {"concentration", std::string("EDT")}}},
      {"диор саваж 50 мл", {}},
      {"Саваж тестер", {{"brand", std::string("Dior")}, {"gender", std::string("М")}}},
      {"Кристиан Диор Фаренгейт", {}},
      {"Шанель Шанс", {{"brand", std::string("Chanel")}, {"gender", std::string("Ж")}}},
      {"Coco Mademoiselle", {{"brand", std::string("Chanel")}, {"concentration", std::string("EDP")}}},
      {"ив сен лоран либр", {{noteKey, std::string("Подарок к Новому году")}}},
      {"YSL Black Opium", {{"concentration", std::string("Parfum")}}},
      {"Тёплый мёд", {{noteKey, std::string("ещё на складе")}, {"hidden", std::string("невидимка")}}},
      {"Теплый мед без ё", {}},
      {"Montale Black Aoud", {{"brand", std::string("Montale")}, {"gender", std::string("Унисекс")}}},
      {"Чёрный уд", {{"brand", std::string("монталь")}}},
      {"tom ford oud wood", {}},
      {"Ford Tom mixed up", {}},
      {"том форд табак ванилла", {{"price", 12500.0}}},
      {"Цена текстом", {{"price", std::string("по запросу")}, {"volume", 100.0}}},
  };
  std::vector<std::pair<std::string, AttrMap>> rows;
  for (const auto& s : seeds) rows.emplace_back(s.name, s.attrs);
  for (int i = 0; i < 400; ++i) rows.emplace_back("Набор миниатюр " + std::to_string(i), AttrMap{{"price", 10.0 + i}});
  for (const auto& [name, attrs] : rows) ASSERT_TRUE(store->Insert(g, name, attrs));

  auto folded = [](std::string_view s) {
    std::string lower = text::ToLower(s);
    text::FoldYo(lower);
    return lower;
  };
  // The plain reading: every text the table shows for a row, and a word found when any text
  // holds it or, for a brand's spelling, any other spelling of the house.
  auto shownTexts = [&](const std::pair<std::string, AttrMap>& row) {
    std::vector<std::string> texts{folded(row.first)};
    for (const auto& [key, value] : row.second) {
      bool shown = std::any_of(cols.begin(), cols.end(), [&](const Field& f) { return f.Key == key; });
      const auto* text = std::get_if<std::string>(&value);
      if (shown && text) texts.push_back(folded(*text));
    }
    return texts;
  };
  auto spellingsOf = [&](const std::string& phrase) {
    std::vector<std::string> spellings{phrase};
    for (const BrandHouse& house : Brands().houses) {
      bool ours = std::any_of(house.spellings.begin(), house.spellings.end(),
                              [&](const std::string& s) { return folded(s) == phrase; });
      if (!ours) continue;
      for (const std::string& s : house.spellings) spellings.push_back(folded(s));
    }
    return spellings;
  };
  auto plainCount = [&](const std::vector<std::vector<std::string>>& terms) {
    int64_t count = 0;
    for (const auto& row : rows) {
      auto texts = shownTexts(row);
      auto holds = [&](const std::string& needle) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(needle) != t.npos; });
      };
      // A term is the spellings of one word or brand phrase; a phrase's words may also stand apart.
      bool all = std::all_of(terms.begin(), terms.end(), [&](const std::vector<std::string>& spellings) {
        auto words = text::Fields(spellings[0]);
        bool apart = std::all_of(words.begin(), words.end(), [&](std::string_view w) { return holds(std::string(w)); });
        return apart || std::any_of(spellings.begin(), spellings.end(), holds);
      });
      count += all;
    }
    return count;
  };

  struct Case {
    std::string search;
    std::vector<std::string> terms;  // the search as the plain reading takes it
    int64_t want;                    // what the plain reading gives, written out to read the table
  } cases[] = {
      {"dior", {"dior"}, 4},                 // Latin name, brand column, Russian names by spelling
      {"ДИОР", {"диор"}, 4},                 // and the other way round
      {"кристиан диор", {"кристиан диор"}, 4},  // a phrase stands for its house too
      {"chanel", {"chanel"}, 2},
      {"шанель", {"шанель"}, 2},
      {"ysl", {"ysl"}, 2},
      {"ив сен лоран", {"ив сен лоран"}, 2},
      {"монталь", {"монталь"}, 2},
      {"montale", {"montale"}, 2},
      {"tom ford", {"tom ford"}, 3},  // the words apart still find "Ford Tom"
      {"том форд", {"том форд"}, 2},
      {"мёд", {"мед"}, 2},
      {"теплый", {"теплый"}, 2},
      {"ещё", {"еще"}, 1},  // a text column
      {"новому", {"новому"}, 1},
      {"унисекс", {"унисекс"}, 1},  // a list column
      {"edp", {"edp"}, 1},
      {"parfum", {"parfum"}, 1},
      {"запросу", {"запросу"}, 1},  // a text in a number column is shown as it is
      {"12500", {"12500"}, 0},      // numbers are not words
      {"саваж dior", {"саваж", "dior"}, 2},
      {"миниатюр", {"миниатюр"}, 400},  // common: the scan over all rows
      {"миниатюр 12", {"миниатюр", "12"}, 14},
      {"нигде", {"нигде"}, 0},
      {"невидимка", {"невидимка"}, 0},  // a value under a key that is no column is not shown
  };
  for (const auto& c : cases) {
    ASSERT_EQ(plainCount([&] {
                std::vector<std::vector<std::string>> terms;
                for (const auto& t : c.terms) terms.push_back(spellingsOf(t));
                return terms;
              }()),
              c.want)
        << "the plain reading of " << c.search;
    auto res = store->Find(Query{.GroupID = g, .Search = c.search, .Limit = 1000}, cols);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Total, c.want) << c.search;
    EXPECT_EQ(static_cast<int64_t>(res->Page.size()), c.want) << c.search;
  }
}

// A group is read through its index when it is a small part of the table and in one pass over the
// table when it is most of it: both give the group's live rows, oldest first, and nothing else.
TEST(QueryLoad, SmallAndLargeGroupsLoadTheirOwnLiveRows) {
  testing::TempDir dir;
  auto store = std::move(Open(dir.file("c.db")).value());
  int64_t small = store->CreateGroup("Мало", "").value();
  int64_t large = store->CreateGroup("Много", "").value();
  auto columns = store->Fields(large).value();
  std::string wantSmall, wantLarge;
  for (int i = 0; i < 60; ++i) {
    bool toSmall = i % 15 == 7;
    std::string name = "товар " + std::to_string(i);
    int64_t id = store->Insert(toSmall ? small : large, name, {{"price", double(i)}}).value();
    if (i % 10 == 3) {
      ASSERT_TRUE(store->Delete(id));
      continue;
    }
    std::string& want = toSmall ? wantSmall : wantLarge;
    want = name + (want.empty() ? "" : "|") + want;  // newest first
  }
  for (auto [group, want] : {std::pair{small, wantSmall}, std::pair{large, wantLarge}}) {
    auto fresh = std::move(Open(dir.file("c.db")).value());  // nothing cached
    auto res = fresh->Find(Query{.GroupID = group, .Limit = 100}, columns).value();
    std::string got;
    for (const auto& p : res.Page) got += (got.empty() ? "" : "|") + p.Name;
    EXPECT_EQ(got, want) << group;
  }
}


// A large group's first page comes from the file while the group is read in the background; the
// page, its total and the next pages are the cache's, and writes made while it is read are in the
// cache once it is ready.
TEST(QueryLoad, TheFirstPageOfALargeGroupComesFromTheFileWhileTheCacheIsRead) {
  testing::TempDir dir;
  int64_t group = 0, other = 0;
  std::vector<Field> columns;
  {
    auto made = std::move(Open(dir.file("c.db")).value());
    group = made->CreateGroup("Пример", "example").value();
    other = made->CreateGroup("Другая", "").value();
    ASSERT_TRUE(made->SeedExample(group, Store::loadedInBackgroundFrom + 500, nullptr));
    ASSERT_TRUE(made->Insert(other, "Другой товар", {}));
    columns = made->Fields(group).value();
  }
  auto pageOf = [&](const FindResult& r) {
    std::string out = std::to_string(r.Total);
    for (const auto& p : r.Page) out += "\n" + p.UID + " " + p.Name + " " + encodeAttrs(p.Attrs).value_or("?");
    return out;
  };
  const std::vector<Query> pages = {{.GroupID = group, .Limit = 50},
                                    {.GroupID = group, .Limit = 50, .Offset = 50},
                                    {.GroupID = group, .Limit = 100, .Offset = Store::loadedInBackgroundFrom + 450}};

  auto store = std::move(Open(dir.file("c.db")).value());
  std::vector<std::string> fromFile;
  for (const Query& q : pages) {
    auto res = store->Find(q, columns);
    ASSERT_TRUE(res);
    fromFile.push_back(pageOf(*res));
  }
  // Another group's search waits for nothing but its own rows.
  EXPECT_FALSE(store->Find(Query{.GroupID = other, .Search = "другой", .Limit = 10}, columns)->FromFile);
  store->WaitUntilCached(group);
  for (size_t i = 0; i < pages.size(); ++i) {
    auto res = store->Find(pages[i], columns);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->FromFile);
    EXPECT_EQ(pageOf(*res), fromFile[i]) << "page " << i;
  }

  // Writes made right after the first page, while the group is read.
  auto again = std::move(Open(dir.file("c.db")).value());
  auto first = again->Find(pages[0], columns);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->FromFile);
  int64_t renamed = first->Page.at(3).ID, removed = first->Page.at(5).ID;
  ASSERT_TRUE(again->SetName(renamed, "Барбарис переименованный"));
  ASSERT_TRUE(again->Delete(removed));
  int64_t added = again->Insert(group, "Барбарис новый", {}).value();
  again->WaitUntilCached(group);
  again->WaitForBackgroundWork();
  auto page = again->Find(pages[0], columns);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->FromFile);
  EXPECT_EQ(page->Total, first->Total);
  EXPECT_EQ(page->Page.at(0).ID, added);
  auto found = again->Find(Query{.GroupID = group, .Search = "барбарис", .Limit = 10}, columns);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Total, 2);
  EXPECT_EQ(found->Page[0].ID, added);
  EXPECT_EQ(found->Page[1].ID, renamed);
  // A search, filter or sort of a group not read yet reads it first.
  auto fresh = std::move(Open(dir.file("c.db")).value());
  auto sorted = fresh->Find(Query{.GroupID = group, .SortKey = "name", .Limit = 5}, columns);
  ASSERT_TRUE(sorted);
  EXPECT_FALSE(sorted->FromFile);
}

// Two copies of one group that take the same writes: `indexed` is searched through its trigrams,
// `scanned` by the scan, and every search of a table of searches and query shapes is compared.
class GramTwins {
 public:
  GramTwins() : cols(3), random(35) {
    cols[0].Key = NameKey;
    cols[0].Type = std::string(field_type::Text);
    cols[1].Key = "brand";
    cols[1].Type = std::string(field_type::Text);
    cols[2].Key = "price";
    cols[2].Type = std::string(field_type::Number);
    scanned.searchByGrams = false;
    for (int i = 0; i < 1200; ++i) append(randomName(), randomAttrs());
  }

  // The same random write to both copies (one of seven kinds); a row erased and put back searches
  // both while it is away.
  void randomWrite() {
    size_t n = indexed.rows.size();
    switch (pick(7)) {
      case 0: append(randomName(), randomAttrs()); break;
      case 1: {  // a rename
        size_t pos = pick(n);
        std::string name = randomName();
        both([&](groupRows& g) { g.setName(g.rows[pos], name), g.changed(); });
        break;
      }
      case 2: {
        size_t pos = pick(n);
        AttrMap attrs = randomAttrs();
        both([&](groupRows& g) { g.setAttrs(pos, attrs), g.changed(); });
        break;
      }
      case 3: {
        size_t pos = pick(n);
        both([&](groupRows& g) { g.setAttr(pos, "brand", std::string("Диор")), g.changed(); });
        break;
      }
      case 4: {  // a row put back between others, as an undone erasure is
        size_t pos = 1 + pick(n - 1);
        int64_t id = indexed.rows[pos - 1].ID + 1;
        if (indexed.rows[pos].ID == id) break;
        std::string name = randomName();
        both([&](groupRows& g) {
          row& r = g.insertRow(pos, id);
          g.setName(r, name);
          g.changed();
        });
        break;
      }
      case 5: {
        size_t pos = pick(n);
        both([&](groupRows& g) { g.eraseRow(pos), g.changed(); });
        break;
      }
      case 6: {  // erased, searched, and put back under its own id, as an undo does
        size_t pos = pick(n);
        int64_t id = indexed.rows[pos].ID;
        std::string name = indexed.rows[pos].Name.empty() ? "Парфюм" : std::string(indexed.rows[pos].Name);
        both([&](groupRows& g) { g.eraseRow(pos), g.changed(); });
        compareAll("with " + std::to_string(id) + " erased");
        both([&](groupRows& g) {
          g.setName(g.insertRow(pos, id), name);
          g.changed();
        });
        break;
      }
    }
  }
  void renameEvery() {
    for (size_t pos = 0; pos < indexed.rows.size(); ++pos) {
      std::string name = randomName();
      both([&](groupRows& g) { g.setName(g.rows[pos], name), g.changed(); });
    }
  }
  void eraseMany(int count) {
    std::unordered_set<int64_t> gone;
    for (int k = 0; k < count; ++k) gone.insert(indexed.rows[pick(indexed.rows.size())].ID);
    both([&](groupRows& g) { g.eraseRows(gone), g.changed(); });
  }

  void compareAll(const std::string& round) {
    const std::vector<std::string> searches = {
        "код17",        "КОД1",       "код999999",     "zzqx",       "несуществующее", "dior",  "диор",
        "sauvage edp",  "тёплый",     "теплый мед",    "ЁЛКА",       "м",             "мл",    "5",
        "мл 50",        "ив сен лоран", "ysl",         "montale",    "монталь",       "ёжик",  "набор код3",
        "xerjoff",      "w7 tom",     "код2 мл",       "ford код1",  "edp мёд ёлка",  "мо",    "ор диор",
        "парфюм код1",  "код17 ПАРФЮМ", "dior парфюм", "парфюм"};
    const std::vector<Query> shapes = {
        {.Limit = 50},
        {.Limit = 20, .Offset = 7},
        {.SortKey = "name", .Limit = 30},
        {.SortKey = "price", .Desc = true, .Limit = 30},
        {.SortKey = "price", .Desc = true, .Limit = 30, .Offset = 5},  // asked twice: the whole order
        {.FilterKey = "brand", .FilterVal = "dior", .Limit = 40},
    };
    auto ids = [](const FindResult& r) {
      std::vector<int64_t> out;
      for (const auto& p : r.Page) out.push_back(p.ID);
      return out;
    };
    for (const auto& search : searches) {
      for (const Query& shape : shapes) {
        Query q = shape;
        q.Search = search;
        FindResult got = runQuery(indexed, q, cols), want = runQuery(scanned, q, cols);
        ASSERT_EQ(got.Total, want.Total) << round << ": " << search << " sorted by " << q.SortKey;
        ASSERT_EQ(ids(got), ids(want)) << round << ": " << search << " sorted by " << q.SortKey;
      }
    }
  }

  std::vector<Field> cols;
  groupRows indexed, scanned;

 private:
  size_t pick(size_t n) { return static_cast<size_t>(random() % n); }
  std::string randomName() {
    // Words of every kind: brands written both ways, "ё", one and two letters, codes, and words
    // that only a few names ever get.
    static const std::vector<std::string> words = {
        "Dior", "диор", "Sauvage", "саваж", "Тёплый", "теплый", "мёд", "EDP", "мл", "м", "5", "50", "100",
        "ив", "сен", "лоран", "YSL", "Montale", "монталь", "Набор", "миниатюр", "Ёлка", "tom", "ford", "W7"};
    std::string name;
    for (size_t k = 0, n = 1 + pick(4); k < n; ++k) name += words[pick(words.size())] + " ";
    if (pick(4) == 0) name += "код" + std::to_string(nextCode++);  // a word that few names have
    if (pick(4) != 0) name += " Парфюм";                              // a word that most names have
    return name;
  }
  AttrMap randomAttrs() {
    AttrMap attrs{{"price", static_cast<double>(pick(30))}};
    const char* brands[] = {"Dior", "Chanel", "монталь", "Ёжик", "", "Xerjoff"};
    if (size_t b = pick(8); b < 6) attrs.set("brand", std::string(brands[b]));
    return attrs;
  }
  template <class Write>
  void both(Write&& write) {
    write(indexed);
    write(scanned);
  }
  void append(const std::string& name, const AttrMap& attrs) {
    int64_t id = lastID += 2;  // gaps leave room for inserts in the middle
    both([&](groupRows& g) {
      row& r = g.appendRow(id);
      g.setName(r, name);
      g.setAttrs(g.position(r), attrs);
      g.changed();
    });
  }

  std::mt19937 random;
  int64_t nextCode = 0, lastID = 0;
};

// The trigram index only narrows which rows a search looks at: every result, total and order is
// the scan's. Two copies of one group take the same writes (inserts at the end and in the middle,
// renames, changed cells, erasures one by one and together), one searched through the index
// patched by those writes, the other by scanning; every search of the table is compared after each
// round of writes.
TEST(GramIndexTest, SearchesGiveWhatTheScanGives) {
  GramTwins twins;
  twins.compareAll("as loaded");
  ASSERT_TRUE(twins.indexed.grams.built);
  ASSERT_FALSE(twins.scanned.grams.built);

  for (int round = 0; round < 6; ++round) {
    for (int w = 0; w < 30; ++w) twins.randomWrite();
    if (round == 3) twins.eraseMany(40);  // many at once
    twins.compareAll("after round " + std::to_string(round));
    EXPECT_FALSE(twins.indexed.grams.written.empty()) << "the writes are patched in, not rebuilt on the next search";
  }
}

// Built elsewhere, the index is made on another thread from a copy of the rows while the group
// takes writes and searches (answered by the scan meanwhile); brought in, it takes every write made
// since the copy as if it had been patched by them.
TEST(GramIndexTest, ABuildOnAnotherThreadTakesInTheWritesMadeMeanwhile) {
  GramTwins twins;
  groupRows& g = twins.indexed;
  g.gramsBuiltElsewhere = true;
  const std::vector<std::string> keys = searchedKeys(twins.cols);
  twins.compareAll("before any build");
  ASSERT_FALSE(g.grams.built) << "a search does not build what is built elsewhere";
  ASSERT_TRUE(g.gramsWanted(keys));

  for (int round = 0; round < 4; ++round) {
    if (round == 2) {
      twins.renameEvery();  // too many for patches: built anew
      ASSERT_TRUE(g.gramsWanted(keys));
    }
    std::shared_ptr<gramBuild> job = g.startGramBuild(keys);
    ASSERT_FALSE(g.gramsWanted(keys)) << "one build at a time";
    gramIndex built;
    // Writes between the start and the copy are in both: the copy and the record of writes.
    for (int w = 0; w < 5; ++w) twins.randomWrite();
    gramSource source = g.gramSourceOf(keys);
    std::thread builder([&] { built = buildGramIndex(std::move(source)); });
    for (int w = 0; w < 40; ++w) twins.randomWrite();
    if (round == 1) twins.eraseMany(20);
    twins.compareAll("during build " + std::to_string(round));
    builder.join();
    ASSERT_TRUE(g.finishGramBuild(job, std::move(built)));
    ASSERT_TRUE(g.grams.usableFor(keys, g.rows.size()));
    EXPECT_FALSE(g.grams.written.empty()) << "the writes made meanwhile are patched in";
    twins.compareAll("after build " + std::to_string(round));
    for (int w = 0; w < 30; ++w) twins.randomWrite();
    twins.compareAll("after more writes " + std::to_string(round));
  }

  // A build overtaken by a newer one (the table shows other columns) is not brought in.
  std::shared_ptr<gramBuild> old = g.startGramBuild(keys);
  std::shared_ptr<gramBuild> newer = g.startGramBuild({"brand"});
  EXPECT_FALSE(g.finishGramBuild(old, buildGramIndex(g.gramSourceOf(keys))));
  EXPECT_TRUE(g.finishGramBuild(newer, buildGramIndex(g.gramSourceOf({"brand"}))));
  EXPECT_TRUE(g.gramsWanted(keys));
}

// Through the store: the index is built in the background after the group is read, while writes
// go on; what a search finds is what a catalogue read afresh (searched by the scan) finds.
TEST_F(QueryTest, SearchesWhileTheIndexIsBuiltInTheBackground) {
  std::vector<ProductWrite> more;
  for (int i = 0; i < 3000; ++i) {
    ids.push_back(store->Insert(group, "Товар " + std::to_string(i) + (i % 7 == 0 ? " редкий" : ""),
                                {{"brand", std::string(i % 3 == 0 ? "Montale" : "Dior")}})
                      .value());
  }
  const std::vector<std::string> searches = {"барбарис", "редкий", "товар 12", "montale редкий", "dior", "мл"};
  auto page = [&](Store& s, const std::string& search) {
    auto res = s.Find(Query{.GroupID = group, .Search = search, .Limit = 50}, columns);
    EXPECT_TRUE(res) << search;
    std::string out = std::to_string(res->Total);
    for (const auto& p : res->Page) out += "|" + std::to_string(p.ID);
    return out;
  };
  auto compare = [&](const std::string& when) {
    for (const auto& search : searches) {
      auto fresh = std::move(Open(path).value());  // its first search is the scan's
      EXPECT_EQ(page(*store, search), page(*fresh, search)) << when << ": " << search;
    }
  };
  compare("as the build starts");
  // Writes right behind the first query, while the index is built from the rows as they were.
  ASSERT_TRUE(store->SetName(ids[10], "Барбарис"));
  ASSERT_TRUE(store->SetAttr(ids[20], "brand", std::string("Барбарис")));
  ASSERT_TRUE(store->Delete(ids[7 * 3 + 6]));
  ASSERT_TRUE(store->Insert(group, "Редкий барбарис", {}));
  compare("during the build");
  store->WaitForBackgroundWork();
  compare("after the build");
  ASSERT_TRUE(store->SetName(ids[11], "редкий БАРБАРИС"));
  compare("after a write to the built index");
}

}  // namespace
}  // namespace vemra
