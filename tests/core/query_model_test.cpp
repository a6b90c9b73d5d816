// The query engine against a plain implementation of the query rules that reads the file afresh
// for every query: many random queries, with random writes in between. Whatever the engine keeps
// in memory (cached rows, sort orders, search indexes) must give exactly the rows, order and total
// that the rules give on what the file holds.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <random>

#include "core/fields/fields.h"
#include "core/parse/brand_dictionary.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/text/text.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

struct PlainRow {
  Product p;
  std::string lc;
};

// The group's live products newest first, straight from the file.
std::vector<PlainRow> readGroup(const std::string& path, int64_t group) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 60000);  // a hang limit
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, uid, name, attrs FROM products WHERE group_id=? AND deleted=0 ORDER BY id DESC",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, group);
  std::vector<PlainRow> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    PlainRow r;
    r.p.ID = sqlite3_column_int64(st, 0);
    r.p.UID = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    r.p.Name = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    r.p.Attrs = decodeAttrs(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))).value_or(AttrMap{});
    r.lc = text::ToLower(r.p.Name);
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

const Field* byKey(const std::vector<Field>& columns, const std::string& key) {
  for (const auto& c : columns) {
    if (c.Key == key) return &c;
  }
  return nullptr;
}

bool has(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

bool filterHolds(const PlainRow& r, const Field& column, std::string_view rawValue) {
  std::string_view value = text::TrimSpace(rawValue);
  if (column.Key == NameKey) return has(r.lc, text::ToLower(value));
  AttrValue v = r.p.Value(column.Key);
  if (column.Type == field_type::Number) {
    auto [n, ok] = parseNum(value);
    const double* d = std::get_if<double>(&v);
    return ok && d && *d == n;
  }
  if (column.Type == field_type::Bool) {
    const bool* b = std::get_if<bool>(&v);
    return (b && *b) == isTrue(value);
  }
  if (IsAbsent(v)) return false;
  return has(text::ToLower(FormatValue(v)), text::ToLower(value));
}

std::string folded(std::string_view s) {
  std::string lower = text::ToLower(s);
  text::FoldYo(lower);
  return lower;
}

// A search term: its words, and when they spell a perfume house, the house's other spellings.
struct PlainTerm {
  std::vector<std::string> words;
  std::vector<std::string> spellings;
};

// The search's words from left to right, the longest run of words (up to five) that spells a
// house taken as one term.
std::vector<PlainTerm> plainTerms(std::string_view search) {
  std::string lower = folded(search);
  std::vector<std::string_view> words = text::Fields(lower);
  std::vector<PlainTerm> terms;
  for (size_t i = 0; i < words.size();) {
    PlainTerm term;
    for (size_t n = std::min<size_t>(5, words.size() - i); n > 0 && term.words.empty(); --n) {
      std::string phrase;
      for (size_t k = i; k < i + n; ++k) {
        if (k > i) phrase += ' ';
        phrase += words[k];
      }
      for (const BrandHouse& house : Brands().houses) {
        for (const std::string& s : house.spellings) {
          if (folded(s) != phrase) continue;
          term.words.assign(words.begin() + static_cast<ptrdiff_t>(i), words.begin() + static_cast<ptrdiff_t>(i + n));
          for (const std::string& other : house.spellings) term.spellings.push_back(folded(other));
        }
      }
    }
    if (term.words.empty()) term.words.emplace_back(words[i]);
    i += term.words.size();
    terms.push_back(std::move(term));
  }
  return terms;
}

// A row holds a term when the name or a text cell of one of the columns holds all its words, or
// one of its spellings.
bool holdsTerm(const PlainRow& r, const std::vector<Field>& columns, const PlainTerm& term) {
  std::vector<std::string> texts{folded(r.p.Name)};
  for (const Field& c : columns) {
    if (c.Key == NameKey) continue;
    AttrValue v = r.p.Value(c.Key);
    if (const auto* s = std::get_if<std::string>(&v)) texts.push_back(folded(*s));
  }
  auto holds = [&](const std::string& needle) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return has(t, needle); });
  };
  return std::all_of(term.words.begin(), term.words.end(), holds) ||
         std::any_of(term.spellings.begin(), term.spellings.end(), holds);
}

// The rows matching the query, in display order, by the rules written out plainly.
std::vector<Product> plainFind(const std::vector<PlainRow>& all, const Query& q, const std::vector<Field>& columns,
                               int64_t& total) {
  std::vector<PlainTerm> terms = plainTerms(q.Search);
  const Field* filter = byKey(columns, q.FilterKey);
  if (filter && text::TrimSpace(q.FilterVal).empty()) filter = nullptr;
  std::vector<const PlainRow*> hits;
  for (const auto& r : all) {
    bool ok = std::all_of(terms.begin(), terms.end(), [&](const PlainTerm& t) { return holdsTerm(r, columns, t); });
    if (ok && filter) ok = filterHolds(r, *filter, q.FilterVal);
    if (ok) hits.push_back(&r);
  }
  if (const Field* sort = byKey(columns, q.SortKey)) {
    bool numeric = sort->Key != NameKey && (sort->Type == field_type::Number || sort->Type == field_type::Bool);
    struct Key {
      bool empty = true;
      double num = 0;
      std::string str;
    };
    auto keyOf = [&](const PlainRow& r) {
      Key k;
      AttrValue v = r.p.Value(sort->Key);
      const auto* s = std::get_if<std::string>(&v);
      if (IsAbsent(v) || (s && s->empty())) return k;
      if (sort->Key == NameKey) {
        k.empty = false;
        k.str = r.lc;
      } else if (!numeric) {
        k.empty = false;
        k.str = text::ToLower(FormatValue(v));
      } else if (const double* d = std::get_if<double>(&v)) {
        k.empty = false;
        k.num = *d;
      } else if (const bool* b = std::get_if<bool>(&v)) {
        k.empty = false;
        k.num = *b ? 1 : 0;
      }
      return k;
    };
    std::stable_sort(hits.begin(), hits.end(), [&](const PlainRow* x, const PlainRow* y) {
      Key a = keyOf(*x), b = keyOf(*y);
      if (a.empty || b.empty) return !a.empty && b.empty;
      if (numeric) return q.Desc ? a.num > b.num : a.num < b.num;
      int c = a.str.compare(b.str);  // byte by byte, as unsigned bytes: UTF-8 order
      return q.Desc ? c > 0 : c < 0;
    });
  }
  total = static_cast<int64_t>(hits.size());
  size_t lo = std::min(hits.size(), static_cast<size_t>(q.Offset));
  size_t hi = std::min(hits.size(), static_cast<size_t>(q.Offset + q.Limit));
  std::vector<Product> page;
  for (size_t i = lo; i < hi; ++i) page.push_back(hits[i]->p);
  return page;
}

std::string describe(const Query& q) {
  return "search '" + q.Search + "' filter " + q.FilterKey + "='" + q.FilterVal + "' sort " + q.SortKey +
         (q.Desc ? " desc" : "") + " limit " + std::to_string(q.Limit) + " offset " + std::to_string(q.Offset);
}

class QueryModelTest : public testing::StoreTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  // extraKeys more columns (numbers, yes/no and texts in turn) beside the group's own, for more
  // keys than the cache gives a column of their own.
  void agreesThroughWrites(int extraKeys);
};

void QueryModelTest::agreesThroughWrites(int extraKeys) {
  std::mt19937 rnd(GetParam());
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, std::size(list) - 1)(rnd)]; };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rnd) < percent; };

  int64_t group = store->CreateGroup("Парфюм", "example").value();
  int64_t other = store->CreateGroup("Другая", "").value();
  std::vector<Field> columns = store->Fields(group).value();
  Field note;  // a kind without rules of its own: compared as text
  note.Key = "note";
  note.Title = "Заметка";
  note.Type = field_type::Date;
  columns.push_back(note);

  const char* nameWords[] = {"Шанель", "шанель", "Bleu", "BLEU", "edp", "EDT", "100", "мл", "Ёлка", "ёлка",
                             "Tom Ford", "ß", "İstanbul", "тестер", "50ml", "Oud", "oud"};
  const char* texts[] = {"Chanel", "chanel", "DIOR", "Tom Ford", "tom", "", " ", "Ж", "М", "EDP", "Ёж", "сто"};
  std::vector<std::string> keys = {"brand", "price", "volume", "tester", "decant", "code", "gender", "note"};
  for (int i = 0; i < extraKeys; ++i) {
    Field extra;
    extra.Key = (i % 2 ? "a" : "z") + std::to_string(i);  // before and after the others
    extra.Title = extra.Key;
    extra.Type = std::array{field_type::Number, field_type::Bool, field_type::Text}[i % 3];
    columns.push_back(extra);
    keys.push_back(extra.Key);
  }
  const char* searches[] = {"", " ", "bleu", "ШАНЕЛЬ", "шанель bleu", "мл", "m", "о", "edp 100", "ё", "oud  tom",
                            "100 мл", "istanbul", "i̇stanbul", "zz", "dior", "диор", "ТОМ ФОРД", "chanel edp", "ёж"};
  const char* filterValues[] = {"", " ", "100", "100,0", "1 500", "abc", "да", "нет", "true", "0", "tom", "CHANEL",
                                "ж", "50", "1", "e"};
  std::vector<std::string> sortKeys = {"", "", "name", "brand", "price", "volume", "tester", "code", "note", "missing"};
  for (int i = 0; i < extraKeys; i += 7) sortKeys.push_back(keys[8 + static_cast<size_t>(i)]);

  auto randomValue = [&]() -> AttrValue {
    switch (std::uniform_int_distribution<int>(0, 5)(rnd)) {
      case 0: return std::monostate{};
      case 1: return std::string(pick(texts));
      case 2: return static_cast<double>(std::uniform_int_distribution<int>(-3, 120)(rnd)) / (chance(20) ? 2 : 1);
      case 3: return chance(50);
      case 4: return pick(std::array{0.0, -0.0, 1.0, 50.0, 100.0, 1500.0});  // -0 sorts and filters as 0
      default: return RawJson{"[1,2]"};
    }
  };
  auto randomName = [&] {
    std::string name;
    int n = std::uniform_int_distribution<int>(0, 4)(rnd);
    for (int i = 0; i < n; ++i) name += (i ? " " : "") + std::string(pick(nameWords));
    return name;
  };
  auto randomAttrs = [&] {
    AttrMap attrs;
    for (const auto& k : keys) {
      if (chance(extraKeys ? 10 : 45)) attrs.set(k, randomValue());
    }
    return attrs;
  };

  for (int i = 0; i < 120; ++i) ASSERT_TRUE(store->Insert(chance(90) ? group : other, randomName(), randomAttrs()));

  for (int round = 0; round < 60; ++round) {
    // A few writes of every kind between the queries.
    int writes = std::uniform_int_distribution<int>(0, 4)(rnd);
    for (int w = 0; w < writes; ++w) {
      auto live = readGroup(path, group);
      int kind = std::uniform_int_distribution<int>(0, live.empty() ? 0 : 5)(rnd);
      if (kind == 0) {
        ASSERT_TRUE(store->Insert(group, randomName(), randomAttrs()));
        continue;
      }
      int64_t id = live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rnd)].p.ID;
      switch (kind) {
        case 1: ASSERT_TRUE(store->UpdateProduct(id, randomName(), randomAttrs())); break;
        case 2:
        case 3: ASSERT_TRUE(store->SetAttr(id, pick(keys), randomValue())); break;
        case 4: ASSERT_TRUE(store->Delete(id)); break;
        default: ASSERT_TRUE(store->AssignCodes(group)); break;
      }
    }
    // Queries repeat on purpose: the engine answers a repeated sort from what it made before.
    std::vector<Query> queries;
    for (int k = 0; k < 12; ++k) {
      Query q;
      q.GroupID = group;
      q.Search = pick(searches);
      if (chance(50)) {
        q.FilterKey = chance(15) ? "name" : pick(keys);
        q.FilterVal = pick(filterValues);
      }
      q.SortKey = pick(sortKeys);
      q.Desc = chance(50);
      q.Limit = pick(std::array{0, 1, 5, 20, 1000});
      q.Offset = pick(std::array{0, 0, 1, 3, 20, 500});
      queries.push_back(q);
      if (chance(40)) queries.push_back(q);
    }
    auto all = readGroup(path, group);
    for (const auto& q : queries) {
      int64_t wantTotal = 0;
      auto want = plainFind(all, q, columns, wantTotal);
      auto got = store->Find(q, columns);
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(got->Total, wantTotal) << describe(q) << " in round " << round;
      ASSERT_EQ(got->Page.size(), want.size()) << describe(q);
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got->Page[i].ID, want[i].ID) << describe(q) << " at " << i << " in round " << round;
        ASSERT_EQ(got->Page[i].UID, want[i].UID);
        ASSERT_EQ(got->Page[i].Name, want[i].Name);
        ASSERT_EQ(got->Page[i].Attrs, want[i].Attrs) << describe(q) << " at " << i;
      }
    }
  }
}

TEST_P(QueryModelTest, EngineAgreesWithThePlainRulesThroughWrites) { agreesThroughWrites(0); }

TEST_P(QueryModelTest, EngineAgreesWithThePlainRulesWithManyKeys) { agreesThroughWrites(90); }

// Attribute JSON as a file may hold it: written by this program, an older one, another tool or a
// damaged copy.
std::vector<std::string> storedJsonOfEveryShape() {
  std::string tooDeep = R"({"brand":"Dior","list":)" + std::string(300, '[') + std::string(300, ']') + "}";
  return {
      R"({})",
      R"({"brand":"Dior","price":100,"tester":true})",
      R"({"brand":"a","brand":"b"})",        // the last of a repeated key wins
      R"({"brand":"a","brand":null})",       // even when it is null
      R"({"price":null,"gender":""})",
      R"({"volume":1e999,"list":[1,{"x":"\u0416"}],"obj":{}})",  // beyond a double: kept as written
      R"({"esc":"\"q\"\n\u00e9\ud83d\ude00\ud800"})",
      R"([1,2])",                            // not an object: no attributes at all
      R"("Dior")",
      R"({"tester":false,"decant":true,"price":-0.5,"code":"00042"})",
      R"( { "brand" : "Dior" , "price" : 1.5e2 } )",
      R"({"":"a key of nothing","price":1E+2,"volume":-0.0e-0,"big":12345678901234567890})",
      R"({"a":"\/","b":[],"c":{"d":null},"e":"\t"})",
      R"({"brand":"Ди\u006fр","volume":5,"code":"","n":-0})",
      tooDeep,  // given up on after the first member: none of them is kept
  };
}

std::string sqlQuoted(std::string text) {
  for (size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 2) text.insert(at, "'");
  return "'" + text + "'";
}

// The cache reads the stored JSON straight into its columns: whatever a file holds reads as
// decodeAttrs reads it.
TEST_F(QueryModelTest, StoredJsonOfEveryShapeReadsAsTheDecoderReadsIt) {
  int64_t group = store->CreateGroup("Парфюм", "").value();
  std::vector<std::string> stored = storedJsonOfEveryShape();
  std::string tooDeep = stored.back();
  std::vector<int64_t> ids;
  for (size_t i = 0; i < std::size(stored); ++i) {
    int64_t id = store->Insert(group, "товар " + std::to_string(i), AttrMap{}).value();
    ids.push_back(id);
    sql("UPDATE products SET attrs=" + sqlQuoted(stored[i]) + " WHERE id=" + std::to_string(id));
  }
  std::vector<Field> columns = store->Fields(group).value();
  Query q;
  q.GroupID = group;
  q.Limit = 100;
  auto got = store->Find(q, columns);  // the other connection's writes: the group is read anew
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->Page.size(), std::size(stored));
  for (const auto& p : got->Page) {
    size_t i = static_cast<size_t>(std::find(ids.begin(), ids.end(), p.ID) - ids.begin());
    ASSERT_LT(i, std::size(stored));
    EXPECT_EQ(p.Attrs, decodeAttrs(stored[i]).value_or(AttrMap{})) << stored[i];
    if (stored[i] == tooDeep) EXPECT_TRUE(p.Attrs.empty());
  }
}

// A large group is read on two threads, one stepping the rows out of the file while the other
// decodes them: every row arrives once, in order, read as the plain rules read the file.
TEST_F(QueryModelTest, ALargeGroupReadsAsTheFileHoldsIt) {
  int64_t group = store->CreateGroup("Парфюм", "").value();
  int64_t other = store->CreateGroup("Другая", "").value();
  std::vector<Field> columns = store->Fields(group).value();
  std::vector<std::string> stored = storedJsonOfEveryShape();
  std::string shapes;
  for (size_t k = 0; k < stored.size(); ++k) shapes += (k ? ",(" : "(") + std::to_string(k) + "," + sqlQuoted(stored[k]) + ")";
  // Rows of both groups interleaved, some deleted, some with the lower-case name missing; enough
  // rows for many chunks between the threads.
  std::string made = sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<9000), shapes(k, json) AS (VALUES " +
      shapes +
      ") INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at, deleted) "
      "SELECT printf('u%05d', i), CASE WHEN i % 10 = 3 THEN " + std::to_string(other) + " ELSE " +
      std::to_string(group) +
      " END, 'Товар ' || i || ' МЛ', CASE WHEN i % 4 = 0 THEN '' ELSE 'товар ' || i || ' мл' END, "
      "(SELECT json FROM shapes WHERE k = i % " + std::to_string(stored.size()) + "), 0, 0, i % 7 = 0 FROM n");
  ASSERT_EQ(made.rfind("ERROR", 0), std::string::npos) << made;

  auto all = readGroup(path, group);
  ASSERT_GT(all.size(), 6000u);
  for (const auto& [search, filterKey, filterVal, sortKey] :
       std::vector<std::array<std::string, 4>>{{"", "", "", ""},
                                               {"мл 12", "", "", ""},
                                               {"", "brand", "dior", "price"},
                                               {"товар", "price", "100", "name"},
                                               {"", "", "", "brand"}}) {
    Query q;
    q.GroupID = group;
    q.Search = search;
    q.FilterKey = filterKey;
    q.FilterVal = filterVal;
    q.SortKey = sortKey;
    q.Limit = 100000;
    int64_t wantTotal = 0;
    auto want = plainFind(all, q, columns, wantTotal);
    auto got = store->Find(q, columns);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->Total, wantTotal) << describe(q);
    ASSERT_EQ(got->Page.size(), want.size()) << describe(q);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got->Page[i].ID, want[i].ID) << describe(q) << " at " << i;
      ASSERT_EQ(got->Page[i].UID, want[i].UID);
      ASSERT_EQ(got->Page[i].Name, want[i].Name);
      ASSERT_EQ(got->Page[i].Attrs, want[i].Attrs) << describe(q) << " at " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, QueryModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
}  // namespace vemra
