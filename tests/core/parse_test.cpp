#include "core/parse/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <latch>
#include <ostream>
#include <thread>

#include "core/fields/fields.h"
#include "core/parse/brand_dictionary.h"
#include "core/text/text.h"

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

// The houses added to the first table, as sellers type them: Russian and Latin, several words,
// run together, misspelt, in any case, among other words of the name.
TEST(Parse, NewHousesInRussianAndLatin) {
  struct Case {
    std::string_view name;
    std::string_view brand;
  } cases[] = {
      {"версаче эрос 100", "Versace"},
      {"Versace Eros EDT 100 ml", "Versace"},
      {"версачи брайт кристал", "Versace"},
      {"Montale Black Aoud 100 ml", "Montale"},
      {"монталь роуз элексир", "Montale"},
      {"задиг вольтер this is her", "Zadig & Voltaire"},
      {"Zadig & Voltaire This Is Him", "Zadig & Voltaire"},
      {"нарцисо родригес for her", "Narciso Rodriguez"},
      {"нарциссо родригес musc", "Narciso Rodriguez"},
      {"Dolce&Gabbana Light Blue", "Dolce & Gabbana"},
      {"дольче габбана лайт блю", "Dolce & Gabbana"},
      {"D&G the one", "Dolce & Gabbana"},
      {"живанши л'интердит", "Givenchy"},
      {"жан поль готье ле мале", "Jean Paul Gaultier"},
      {"жан-поль готье скандал", "Jean Paul Gaultier"},
      {"Maison Francis Kurkdjian Baccarat Rouge 540", "Maison Francis Kurkdjian"},
      {"MFK баккара 70 мл", "Maison Francis Kurkdjian"},
      {"куркджян баккара руж", "Maison Francis Kurkdjian"},
      {"кельвин кляйн ck one", "Calvin Klein"},
      {"hugo boss bottled", "Hugo Boss"},
      {"хьюго босс ботлд 100", "Hugo Boss"},
      {"Lattafa Khamrah", "Lattafa"},
      {"латафа хамра 100мл", "Lattafa"},
      {"Al-Haramain Amber Oud", "Al Haramain"},
      {"аль харамайн амбер уд", "Al Haramain"},
      {"парфюм де марли делина", "Parfums de Marly"},
      {"Parfums de Marly Layton", "Parfums de Marly"},
      {"Ex Nihilo Fleur Narcotique", "Ex Nihilo"},
      {"экс нихило флёр наркотик", "Ex Nihilo"},
      {"Bond No 9 Bleecker Street", "Bond No. 9"},
      {"ив сен-лоран либр", "Yves Saint Laurent"},
      {"Saint Laurent Y", "Yves Saint Laurent"},
      {"emporio armani stronger with you", "Giorgio Armani"},
      {"эсте лаудер плежерс", "Estee Lauder"},
      {"новая заря красная москва", "Новая Заря"},
      {"Penhaligon's Halfeti", "Penhaligon's"},
      {"Escentric Molecules Molecule 01", "Escentric Molecules"},
      {"Tiziana Terenzi Kirke", "Tiziana Terenzi"},
      {"Initio Side Effect", "Initio"},
      {"мансера седар вуд", "Mancera"},
      {"Byredo Gypsy Water", "Byredo"},
      {"шанэль шанс", "Chanel"},
      // A longer spelling of a new house beats a shorter old one, wherever it stands.
      {"dior dolce gabbana", "Dolce & Gabbana"},
      {"джорджио армани acqua di gio", "Giorgio Armani"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.name).brand, c.brand) << c.name;
}

// Words a perfume shop writes every day that a careless dictionary would take for a brand.
TEST(Parse, OrdinaryWordsGiveNoBrand) {
  const std::string_view names[] = {
      "набор миниатюр",         "парфюмерная вода 100 мл",  "туалетная вода для мужчин", "гель для душа",
      "крем для рук",           "подарочный набор",         "масляные духи 10 мл",       "пробник 2 мл",
      "атомайзер 5 мл",         "дезодорант спрей",         "лосьон после бритья",      "мини версия",
      "новинка 2024",           "арабские духи",            "масло для тела",           "отливант 10 мл марли",
      "dolce vita",             "ice cream",                "mango skin",               "esprit de fleur",
      "ciel bleu",              "сен тропе",                "ив",                       "de la",
      "tester 100 ml",          "extrait de parfum",        "eau de parfum intense",    "homme sport",
      "ягуар",                  "айсберг",                  "для неё",                  "унисекс 50 мл",
  };
  for (std::string_view name : names) EXPECT_EQ(Parse(name).brand, "") << name;
}

// The reader's first table, as it was before the dictionary.
const std::vector<std::pair<std::string_view, std::string_view>> firstTable = {
    {"chanel", "Chanel"}, {"шанель", "Chanel"}, {"шанел", "Chanel"}, {"gucci", "Gucci"},
    {"гучи", "Gucci"}, {"гуччи", "Gucci"}, {"dior", "Dior"}, {"диор", "Dior"},
    {"tom ford", "Tom Ford"}, {"том форд", "Tom Ford"}, {"томфорд", "Tom Ford"},
    {"ysl", "Yves Saint Laurent"}, {"ив сен лоран", "Yves Saint Laurent"}, {"armani", "Giorgio Armani"},
    {"армани", "Giorgio Armani"}, {"creed", "Creed"}, {"крид", "Creed"}, {"amouage", "Amouage"},
    {"амуаж", "Amouage"}, {"kilian", "Kilian"}, {"килиан", "Kilian"}, {"lancome", "Lancome"},
    {"ланком", "Lancome"}};

// The brand the first table gave a name: the longest alias present as whole words, the first
// listed among equally long ones.
std::string firstTableBrand(std::string_view name) {
  auto spaced = [](std::string_view s) {
    std::string out(1, ' ');
    out += s;
    out += ' ';
    return out;
  };
  const std::string text = spaced(text::ToLower(text::TrimSpace(name)));
  std::string_view brand;
  size_t best = 0;
  for (const auto& [alias, b] : firstTable) {
    if (alias.size() > best && text.find(spaced(alias)) != std::string::npos) {
      brand = b;
      best = alias.size();
    }
  }
  return std::string(brand);
}

TEST(Parse, NamesWithoutNewHouseWordsReadAsTheFirstTableDid) {
  // Every three-word name over words that sellers put beside the old brands, the old spellings
  // among them; names that happen to form a new spelling are left out.
  const std::string_view words[] = {"chanel", "шанель", "шанел", "gucci", "гуччи", "dior", "диор", "tom",
                                    "ford", "том", "форд", "ysl", "ив", "сен", "лоран", "armani",
                                    "creed", "крид", "amouage", "kilian", "ланком", "blue", "100", "edp"};
  std::vector<std::string> added;  // spaced spellings that the first table did not have
  for (const BrandHouse& house : Brands().houses) {
    for (const std::string& s : house.spellings) {
      bool old = std::find(firstTable.begin(), firstTable.end(), std::pair<std::string_view, std::string_view>(
                                                                     s, house.brand)) != firstTable.end();
      if (!old) added.push_back(" " + s + " ");
    }
  }
  int compared = 0;
  for (std::string_view a : words) {
    for (std::string_view b : words) {
      for (std::string_view c : words) {
        std::string name = std::string(a) + " " + std::string(b) + " " + std::string(c);
        std::string spaced = " " + name + " ";
        bool holdsNew = std::any_of(added.begin(), added.end(),
                                    [&](const std::string& s) { return spaced.find(s) != std::string::npos; });
        if (holdsNew) continue;
        ++compared;
        ASSERT_EQ(Parse(name).brand, firstTableBrand(name)) << name;
      }
    }
  }
  EXPECT_GT(compared, 10000);
}

// Words a catalogue learned fill the brand like the dictionary's spellings: whole words, the
// longest found wins, and they never change a name that holds none of them.
TEST(Parse, LearnedWordsFillTheBrand) {
  const LearnedBrands learned({{"ноунейм", "Noname"}, {"зелёный сад", "Green Garden"}, {"диор саваж", "Sauvage Co"}});
  struct Case {
    std::string_view name;
    std::string_view brand;
  } cases[] = {
      {"ноунейм дилан блю 100", "Noname"},
      {"НОУНЕЙМ", "Noname"},
      {"ноунеймы", ""},                        // whole words only
      {"зелёный сад 50 мл", "Green Garden"},   // several words
      {"зелёный  сад", ""},
      {"диор саваж 100", "Sauvage Co"},        // longer than the dictionary's "диор"
      {"диор ноунейм", "Noname"},              // longer in bytes than "диор": 14 against 8
      {"chanel ноунейм", "Noname"},
      {"шанель блю", "Chanel"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.name, &learned).brand, c.brand) << c.name;
  EXPECT_EQ(Parse("ноунейм", nullptr).brand, "");

  const std::vector<Field> columns = PresetFields("perfume");
  AttrMap typed{{"brand", std::string("Typed")}};
  ApplyParsers(columns, "ноунейм 100", typed, true, &learned);
  EXPECT_EQ(typed.find("brand") ? FormatValue(*typed.find("brand")) : "", "Typed") << "a value present stays";
}

// The word typing a brand teaches: the first word that is no number or reader word, two with a
// brand of two words; nothing when the dictionary already knows the name's brand.
TEST(Parse, WordToLearn) {
  struct Case {
    std::string_view name, brand, want;
  } cases[] = {
      {"ноунейм эрос 100", "Noname", "ноунейм"},
      {"Ноунейм Эрос 100", "Noname", "ноунейм"},
      {"100 мл тестер ноунейм эрос", "Noname", "ноунейм"},
      {"edp парфюм зеро", "Zero", "парфюм"},
      {"зелёный сад флёр 50", "Green Garden", "зелёный сад"},
      {"зелёный 50 сад", "Green Garden", "зелёный"},
      {"версаче эрос 100", "Versace", ""},  // the dictionary knows it
      {"диор 100", "Christian Dior", ""},
      {"ноунейм", "  ", ""},
      {"ab 100", "AB", ""},  // too short to be safe
      {"100 мл тестер", "X", ""},
      {"", "X", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WordToLearn(c.name, c.brand), c.want) << c.name;
}

TEST(BrandDictionary, TheBuiltInListReadsWholeAndKeepsTheFirstTableFirst) {
  const BrandDictionary& dictionary = Brands();
  EXPECT_EQ(dictionary.problems, std::vector<std::string>{});
  EXPECT_GE(dictionary.houses.size(), 300u);
  const std::string_view first[] = {"Chanel", "Gucci",  "Dior",   "Tom Ford", "Yves Saint Laurent",
                                    "Giorgio Armani", "Creed", "Amouage", "Kilian", "Lancome"};
  for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(dictionary.houses.at(i).brand, first[i]);
}

// Every spelling read alone gives its own house, so none is shadowed, mistyped into an unreachable
// form or lost; and none is a word the reader takes for a volume, concentration, gender or flag.
TEST(BrandDictionary, EverySpellingFindsItsHouseAndNoneIsAReaderWord) {
  const std::vector<std::string_view> readerWords = {
      "edp", "edt", "edc", "parfum", "extrait", "духи", "тестер", "tester", "тест", "test", "отлив",
      "распив", "decant", "отливат", "мл", "ml", "unisex", "унисекс", "femme", "women", "woman", "homme",
      "men", "man", "жен", "муж", "для", "вода", "набор"};
  size_t spellings = 0;
  for (const BrandHouse& house : Brands().houses) {
    for (const std::string& s : house.spellings) {
      ++spellings;
      EXPECT_EQ(Parse(s).brand, house.brand) << s;
      EXPECT_EQ(Parse("Набор " + text::ToLower(s) + " 50 мл").brand, house.brand) << s;
      EXPECT_EQ(std::find(readerWords.begin(), readerWords.end(), s), readerWords.end()) << s;
    }
  }
  EXPECT_GE(spellings, 1000u);
}

TEST(BrandDictionary, ReadingReportsBadLinesAndKeepsTheRest) {
  BrandDictionary d = ReadBrandDictionary(
      "# a comment: with a colon\n"
      "\n"
      "Chanel:  ШАНЕЛЬ ,  coco   chanel ,, xy\n"
      "no colon here\n"
      "  : nobody\n"
      "Dior: диор, chanel\n"
      "Kilian\r\n"
      "Tom Ford: том форд\r\n");
  ASSERT_EQ(d.houses.size(), 3u);
  EXPECT_EQ(d.houses[0].brand, "Chanel");
  EXPECT_EQ(d.houses[0].spellings, (std::vector<std::string>{"chanel", "шанель", "coco chanel"}));
  EXPECT_EQ(d.houses[1].spellings, (std::vector<std::string>{"dior", "диор"}));
  EXPECT_EQ(d.houses[2].spellings, (std::vector<std::string>{"tom ford", "том форд"}));
  EXPECT_EQ(d.problems, (std::vector<std::string>{"line 3: an empty spelling", "line 3: \"xy\" is too short",
                                                  "line 4: no \":\" after the brand",
                                                  "line 5: no brand before \":\"",
                                                  "line 6: \"chanel\" is already on line 3",
                                                  "line 7: no \":\" after the brand"}));
  EXPECT_EQ(d.houseOf("coco chanel"), &d.houses[0]);
  EXPECT_EQ(d.houseOf("coco"), nullptr);
}

}  // namespace
}  // namespace vemra
