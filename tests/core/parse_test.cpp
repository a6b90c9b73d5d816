#include "core/parse/parser.h"

#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <ostream>
#include <thread>

#include "core/fields/fields.h"

namespace vemra {

void PrintTo(const ParseResult& r, std::ostream* os) {
  *os << "{brand=\"" << r.brand << "\" volume=\"" << r.volume << "\" concentration=\"" << r.concentration
      << "\" gender=\"" << r.gender << "\" tester=" << r.tester << " decant=" << r.decant << "}";
}

namespace {

Field column(std::string key, std::string parser) {
  Field f;
  f.Key = std::move(key);
  f.Parser = std::move(parser);
  return f;
}

std::string describe(const AttrMap& attrs) {
  std::string out;
  for (const auto& [key, value] : attrs) {
    out += key + "=" + FormatValue(value) + (std::holds_alternative<std::string>(value) ? "(text) " : " ");
  }
  return out;
}

// Names as sellers type them, applied to the perfume columns on a fresh map: every parser column
// either gets its finding or stays absent.
TEST(ApplyParsers, FillsPerfumeColumnsFromTypicalNames) {
  const std::vector<Field> columns = PresetFields("perfume");
  struct Case {
    std::string_view name;
    AttrMap want;
  } cases[] = {
      {"шанель блю 100 тестер", {{"brand", std::string("Chanel")}, {"volume", 100.0}, {"tester", true}}},
      {"Dior Sauvage EDT 100ml men",
       {{"brand", std::string("Dior")},
        {"volume", 100.0},
        {"concentration", std::string("EDT")},
        {"gender", std::string("М")}}},
      {"отливант том форд 5 мл", {{"brand", std::string("Tom Ford")}, {"volume", 5.0}, {"decant", true}}},
      {"ив сен лоран libre парфюмерная вода 90 мл жен",
       {{"brand", std::string("Yves Saint Laurent")},
        {"volume", 90.0},
        {"concentration", std::string("EDP")},
        {"gender", std::string("Ж")}}},
      {"Kilian 50,5ml", {{"brand", std::string("Kilian")}, {"volume", 50.5}}},
      {"набор миниатюр", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    AttrMap attrs;
    ApplyParsers(columns, c.name, attrs, false);
    EXPECT_EQ(attrs, c.want) << c.name << "\n got: " << describe(attrs) << "\nwant: " << describe(c.want);
  }
}

TEST(Parse, EdgeCases) {
  const std::string beyondDouble = std::string(310, '9');  // about 1e310
  const std::string beyondDoubleMl = "chanel " + beyondDouble + " ml";
  const std::string beyondDoubleBare = "chanel " + beyondDouble;
  struct Case {
    std::string_view name;
    ParseResult want;
  } cases[] = {
      // Brand: whole words only, the longest alias in bytes wins wherever it stands.
      {"dior chanel", {.brand = "Chanel"}},
      {"диор chanel", {.brand = "Dior"}},  // 8 bytes beat 6, though it has fewer letters
      {"шанель,блю", {}},
      {"шанелька", {}},
      {"ШАНЕЛЬ", {.brand = "Chanel"}},
      {"\u00a0 chanel\t", {.brand = "Chanel"}},
      // Volume: the first number with a unit, else the last bare number.
      {"chanel 2 x 50 ml", {.brand = "Chanel", .volume = "50"}},
      {"30 мл и 100 мл", {.volume = "30"}},
      {"creed aventus 2010 edp 50", {.brand = "Creed", .volume = "50", .concentration = "EDP"}},
      {"creed aventus 2010 50", {.brand = "Creed", .volume = "2010"}},
      {"7,5 миллилитров", {.volume = "7.5"}},
      {"пробник10милилитра", {.volume = "10"}},
      {"объём 12,5", {.volume = "12.5"}},
      {"№5", {}},
      {"\u0661\u0660\u0660 ml", {}},  // Arabic-Indic digits are not digits here
      {beyondDoubleMl, {.brand = "Chanel"}},  // a number no double holds is no volume
      {beyondDoubleBare, {.brand = "Chanel"}},
      // Tester and decant: whole words only.
      {"testosterone тестеры", {}},
      {"TEST", {.tester = true}},
      {"тест\t5", {.volume = "5", .tester = true}},
      {"тестер\u00a0x", {}},  // neither the no-break space ...
      {"тестер\vx", {}},      // ... nor the vertical tab separates words
      {"отлив", {.decant = true}},
      {"распив decant", {.decant = true}},
      {"распивы", {}},
      // Concentration: the first table row that occurs as whole words.
      {"EAU DE PARFUM", {.concentration = "EDP"}},
      {"parfum", {.concentration = "Parfum"}},
      {"духи edt", {.concentration = "EDT"}},
      {"edtx", {}},
      // Gender: the first table row whose word start follows a space.
      {"pour homme", {.gender = "М"}},
      {"women", {.gender = "Ж"}},
      {"mens", {.gender = "М"}},
      {"superman", {}},
      {"мужской унисекс", {.gender = "Унисекс"}},
      // Malformed UTF-8 is searched around, never an error.
      {"chanel \xff 50 ml \xed\xa0\x80 тестер", {.brand = "Chanel", .volume = "50", .tester = true}},
      {"\xc3\x28 \xf0\x28\x8c\xbc", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.name), c.want) << c.name;
  }
}

// Each table keeps its own winning rule whatever the order of the words in the name: brands by
// length, then by their place in the table; concentration and gender by their place in the table,
// never by where they stand in the name.
TEST(Parse, TableRulesHoldInAnyWordOrder) {
  struct Case {
    std::string_view name;
    ParseResult want;
  } cases[] = {
      // Equally long aliases: the one listed first wins from either side.
      {"creed gucci", {.brand = "Gucci"}},
      {"gucci creed", {.brand = "Gucci"}},
      {"kilian chanel armani", {.brand = "Chanel"}},
      {"лаНком килиан", {.brand = "Kilian"}},
      // A longer alias after a shorter one, and aliases that share the space between them.
      {"dior creed том форд", {.brand = "Tom Ford"}},
      {"ysl dior", {.brand = "Dior"}},
      // A word of several parts is only found with single spaces between its parts.
      {"tom  ford", {}},
      {"tom\tford", {}},
      {"ив  сен лоран ysl", {.brand = "Yves Saint Laurent"}},
      {"eau  de parfum", {.concentration = "Parfum"}},
      {"eau de  toilette", {}},
      // A concentration or gender higher in its table wins though it stands later in the name.
      {"parfum extrait edc eau de toilette", {.concentration = "EDT"}},
      {"духи edp туалетная вода", {.concentration = "EDP"}},
      {"edt parfum", {.concentration = "EDT"}},
      {"men pour homme women", {.gender = "Ж"}},
      {"муж жен", {.gender = "Ж"}},
      {"pour homme unisex", {.gender = "Унисекс"}},
      {"mans", {.gender = "М"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.name), c.want) << c.name;
  }
}

TEST(ApplyParsers, OverwriteAndFillEmptyOnly) {
  const std::vector<Field> perfume = PresetFields("perfume");
  const std::vector<Field> custom = {
      column("марка", "brand"),  // the key, not the parser name, receives the value
      column("colour", "colour"),
      column("note", ""),
  };
  struct Case {
    std::string_view what;
    const std::vector<Field>& columns;
    AttrMap before;
    std::string_view name;
    bool fillEmptyOnly;
    AttrMap want;
  } cases[] = {
      {"fill-empty-only keeps a present brand and fills the volume", perfume,
       {{"brand", std::string("Dior")}}, "шанель 100", true,
       {{"brand", std::string("Dior")}, {"volume", 100.0}}},
      {"fill-empty-only keeps a value of any kind", perfume,
       {{"tester", std::string("нет")}, {"volume", false}}, "тестер 50", true,
       {{"tester", std::string("нет")}, {"volume", false}}},
      {"fill-empty-only removes nothing", perfume,
       {{"brand", std::string("Dior")}, {"tester", true}}, "набор", true,
       {{"brand", std::string("Dior")}, {"tester", true}}},
      {"overwrite replaces findings, drops a stale tester, leaves other columns", perfume,
       {{"brand", std::string("Dior")}, {"tester", true}, {"price", 500.0}, {"code", std::string("00001")}},
       "шанель 50", false,
       {{"brand", std::string("Chanel")}, {"volume", 50.0}, {"price", 500.0}, {"code", std::string("00001")}}},
      {"overwrite: unknown parser loses its value, empty parser is untouched", custom,
       {{"colour", std::string("red")}, {"note", std::string("keep")}}, "гуччи", false,
       {{"марка", std::string("Gucci")}, {"note", std::string("keep")}}},
      {"fill-empty-only: unknown parser gets nothing", custom, {}, "гуччи", true,
       {{"марка", std::string("Gucci")}}},
  };
  for (const auto& c : cases) {
    AttrMap attrs = c.before;
    ApplyParsers(c.columns, c.name, attrs, c.fillEmptyOnly);
    EXPECT_EQ(attrs, c.want) << c.what << "\n got: " << describe(attrs) << "\nwant: " << describe(c.want);
  }
}

// The table and the example generator parse on different threads at the same time.
TEST(Parse, ConcurrentCallsGiveTheirOwnResults) {
  struct Case {
    std::string_view name;
    ParseResult want;
  };
  const std::array<Case, 4> cases = {{
      {"шанель блю 100 тестер", {.brand = "Chanel", .volume = "100", .tester = true}},
      {"Dior Sauvage EDT 100ml men", {.brand = "Dior", .volume = "100", .concentration = "EDT", .gender = "М"}},
      {"отливант том форд 5 мл", {.brand = "Tom Ford", .volume = "5", .decant = true}},
      {"creed aventus 2010 edp 50 унисекс",
       {.brand = "Creed", .volume = "50", .concentration = "EDP", .gender = "Унисекс"}},
  }};
  constexpr int rounds = 2000;
  std::array<int, cases.size()> mismatches{};
  std::latch start(cases.size());
  std::vector<std::jthread> threads;
  for (size_t t = 0; t < cases.size(); ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < rounds; ++i) {
        if (Parse(cases[t].name) != cases[t].want) ++mismatches[t];
      }
    });
  }
  threads.clear();  // joins
  for (size_t t = 0; t < cases.size(); ++t) EXPECT_EQ(mismatches[t], 0) << cases[t].name;
}

}  // namespace
}  // namespace vemra
