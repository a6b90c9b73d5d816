// From a sheet to products: titles found, columns matched, types inferred, one transaction, and
// the way back out through the exporter.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/sheets/export.h"
#include "core/sheets/import_plan.h"
#include "core/sheets/read_sheet.h"
#include "tests/core/test_util.h"

namespace vemra::sheets {
namespace {

std::string fixture(const std::string& name) { return std::string(VEMRA_SHEET_FIXTURES) + "/" + name; }

// Builds a sheet the way these tests need it: an empty text becomes an empty cell, empty cells at
// a row's end are cut, and a row with nothing left is dropped. Row numbers expected by the tests
// therefore count only the rows that remain.
Sheet sheetOf(std::vector<std::vector<std::string>> rows) {
  Sheet s;
  for (auto& r : rows) {
    Row row;
    for (auto& t : r) row.push_back(t.empty() ? Cell{} : Cell::ofText(t));
    while (!row.empty() && row.back().empty()) row.pop_back();
    if (!row.empty()) s.rows.push_back(std::move(row));
  }
  return s;
}

// The result points into `columns`, so it is valid only until that vector changes. all() replaces
// the fixture's vector, so look a column up again after calling it.
const Field* byTitle(const std::vector<Field>& columns, std::string_view title) {
  for (const Field& f : columns) {
    if (f.Title == title) return &f;
  }
  return nullptr;
}

// A product as "name | title=value | ...", columns in the given order.
std::string shown(const Product& p, const std::vector<Field>& columns) {
  // Absent values are left out, so a comparison with this text also shows that a product has no
  // value in the columns not named. Titles are used instead of keys, which lets products from two
  // catalogues be compared.
  std::string out = p.Name;
  for (const Field& f : columns) {
    if (f.Key == NameKey) continue;
    AttrValue v = p.Value(f.Key);
    if (!IsAbsent(v)) out += " | " + f.Title + "=" + FormatValue(v);
  }
  return out;
}

// A store with one perfume group, and the group's columns as last read. The tests plan an import
// against `columns`, write it, and read the products back through all(), which brings `columns` up
// to date.
class SheetsImportTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    group = store->CreateGroup("Парфюм", "perfume").value();
    columns = store->Fields(group).value();
  }
  // Reads the columns again before the products, because an import may have added or changed some.
  // Some tests call it only for that effect. The limit lies far above the largest group made here,
  // so one page holds everything.
  std::vector<Product> all() {
    columns = store->Fields(group).value();
    return store->Find(Query{.GroupID = group, .Limit = 100000}, columns).value().Page;
  }
  std::unordered_set<std::string> codes() {
    auto live = store->LiveCodes().value();
    return {live.begin(), live.end()};
  }
  // Plans and prepares in one go against the fixture's columns and the codes now in the store. The
  // misfit rule is set between the two steps because PrepareImport takes it from the plan. Nothing
  // is written to the store.
  PreparedImport prepare(const Sheet& sheet, MisfitRule rule = MisfitRule::KeepAsText) {
    ImportPlan plan = PlanImport(sheet, columns);
    plan.misfits = rule;
    return PrepareImport(sheet, plan, columns, codes());
  }

  int64_t group = 0;
  std::vector<Field> columns;
};

TEST(SheetsPlanTest, HeaderRowIsFoundBelowTitleLines) {
  struct Case {
    std::string what;
    Sheet sheet;
    // The expected row index, or -1 when the sheet has no titles. In the second case the empty
    // line is dropped by sheetOf, so the titles stand at index 1, right under the title line.
    int64_t want;
  } cases[] = {
      {"first row", sheetOf({{"Название", "Цена"}, {"A", "1"}}), 0},
      {"below a title line", sheetOf({{"Прайс-лист"}, {"", ""}, {"Товар", "Стоимость"}, {"A", "100"}}), 1},
      {"unknown titles over numbers", sheetOf({{"Вещь", "Сколько"}, {"A", "1"}, {"B", "2"}}), 0},
      {"no titles at all", sheetOf({{"Шанель 100", "5000"}, {"Диор 50", "3000"}}), -1},
      {"texts only, no known titles", sheetOf({{"a", "b"}, {"c", "d"}}), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindHeaderRow(c.sheet), c.want) << c.what;
}

TEST(SheetsPlanTest, TitlesMatchColumnsBySynonyms) {
  auto columns = PresetFields("perfume");
  // A column of the user's own, with a key that says nothing about it. "Кол-во" and "ОСТАТОК" must
  // find it through its title "Количество", so synonyms work beyond the preset columns.
  Field stock;
  stock.Key = "c1";
  stock.Title = "Количество";
  columns.push_back(stock);
  struct Case {
    // An empty key means that no column matches. "Обьем", spelled with a soft sign, is such a
    // case, and so is an empty title.
    std::string title, key;
  } cases[] = {
      {"Наименование", "name"}, {"Товар", "name"},     {"название товара", "name"}, {"Цена, руб.", "price"},
      {"Стоимость", "price"},   {"Артикул", "code"},   {"Штрих-код", "code"},      {"Марка", "brand"},
      {"Производитель", "brand"}, {"Объём, мл", "volume"}, {"Обьем", ""},        {"ОСТАТОК", "c1"},
      {"Кол-во", "c1"},         {"  Количество ", "c1"}, {"Тестер", "tester"},     {"Пол", "gender"},
      {"Поступление", ""},      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchTitle(c.title, columns), c.key) << c.title;
}

// The type comes from the cells as a whole: nine numbers and one text still make a number column,
// "007" makes a text one because a number would lose its zeros, and six cells with only two
// different texts become a select with those two as options.
TEST(SheetsPlanTest, NewColumnsTakeTheTypeTheirValuesShow) {
  auto cells = [](std::vector<Cell> v) { return v; };
  struct Case {
    std::string what;
    std::vector<Cell> values;
    std::string type;
    std::vector<std::string> options;
  } cases[] = {
      {"numbers as text", cells({Cell::ofText("1 200,50"), Cell::ofText("300"), Cell::ofNumber(5)}), "number", {}},
      {"leading zeros are codes", cells({Cell::ofText("007"), Cell::ofText("010")}), "text", {}},
      {"yes and no words", cells({Cell::ofText("да"), Cell::ofText("нет"), Cell::ofText("Да")}), "bool", {}},
      {"booleans", cells({Cell::ofBool(true), Cell::ofBool(false)}), "bool", {}},
      {"dates", cells({Cell::ofDate("01.02.2026"), Cell::ofText("03.04.2025")}), "date", {}},
      {"repeating texts",
       cells({Cell::ofText("склад"), Cell::ofText("витрина"), Cell::ofText("склад"), Cell::ofText("склад"),
              Cell::ofText("витрина"), Cell::ofText("склад")}),
       "select",
       {"склад", "витрина"}},
      {"distinct texts", cells({Cell::ofText("a"), Cell::ofText("b"), Cell::ofText("c")}), "text", {}},
      {"mostly numbers", cells({Cell::ofNumber(1), Cell::ofNumber(2), Cell::ofNumber(3), Cell::ofNumber(4),
                                Cell::ofNumber(5), Cell::ofNumber(6), Cell::ofNumber(7), Cell::ofNumber(8),
                                Cell::ofNumber(9), Cell::ofText("по запросу")}),
       "number", {}},
  };
  for (const Case& c : cases) {
    std::vector<const Cell*> ptrs;
    // InferColumn takes pointers to cells. They lead into the case's own vector, which does not
    // change while they are in use.
    for (const Cell& v : c.values) ptrs.push_back(&v);
    Field f = InferColumn("X", ptrs);
    EXPECT_EQ(f.Type, c.type) << c.what;
    EXPECT_EQ(f.Options, c.options) << c.what;
  }
}

TEST(SheetsPlanTest, AVeryWideSheetKeepsItsFirstColumns) {
  Sheet sheet;
  // One row of 16384 empty cells. A title in the last of them makes the sheet really that wide, so
  // the plan has to cut it to maxImportColumns and still match the first column.
  sheet.rows.emplace_back(16384);
  sheet.rows[0][0] = Cell::ofText("Название");
  sheet.rows[0][16383] = Cell::ofText("Цена");
  sheet.rows.push_back({Cell::ofText("A")});
  ImportPlan plan = PlanImport(sheet, PresetFields("perfume"));
  EXPECT_EQ(plan.targets.size(), maxImportColumns);
  EXPECT_EQ(plan.targets[0].key, "name");
}

TEST_F(SheetsImportTest, LibreOfficePriceListLandsInThePerfumeGroup) {
  // This product holds the code 00124 before the file is read, so the file's row with the same
  // code must clash.
  ASSERT_TRUE(store->Insert(group, "Старый", AttrMap{{"code", std::string("00124")}}));
  auto book = ReadSpreadsheetFile(fixture("price_list_libreoffice.xlsx")).value();
  ImportPlan plan = PlanImport(book.sheets[0], columns);
  EXPECT_EQ(plan.headerRow, 1);
  std::vector<std::string> kinds;
  for (const ColumnTarget& t : plan.targets) {
    // An existing column is shown by its key, a new one as title and inferred type, so a single
    // list checks both the matching and the types.
    kinds.push_back(t.kind == ColumnTarget::Kind::Existing ? t.key : t.field.Title + ":" + t.field.Type);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"name", "brand", "code", "price", "В наличии:number", "Поступление:date"}));

  PreparedImport prepared = PrepareImport(book.sheets[0], plan, columns, codes());
  EXPECT_EQ(prepared.misfits, 1);      // "по запросу" in the price
  EXPECT_EQ(prepared.codeClashes, 1);  // 00124 is held by "Старый"
  auto receipt = WriteImport(*store, group, prepared, {});
  ASSERT_TRUE(receipt) << receipt.error().text();
  // The receipt lists the three products made by the import, while the group holds four, since
  // "Старый" was there before.
  EXPECT_EQ(receipt->ProductIDs.size(), 3u);

  auto products = all();
  ASSERT_EQ(products.size(), 4u);
  // The file's order is the table's: its first row comes first. The name parser fills the empty
  // perfume columns and leaves the file's brand alone.
  EXPECT_EQ(shown(products[0], columns),
            "Bleu de Chanel EDP 100 мл | Код=00123 | Бренд=Chanel | Объём=100 | Тип=EDP | Цена=12500 | В наличии=1 | "
            "Поступление=15.02.2026");
  EXPECT_EQ(shown(products[1], columns),
            "Coco Mademoiselle 50 мл тестер | Бренд=Chanel | Объём=50 | Тестер=да | Цена=6250 | В наличии=0 | "
            "Поступление=20.02.2026");
  // The price "по запросу" is no number, so it goes to an added text column and the price itself
  // stays absent.
  EXPECT_EQ(shown(products[2], columns),
            "Sauvage, \"Dior\"; 60 ml | Код=125 | Бренд=Dior | Объём=60 | В наличии=1 | Цена (текст)=по запросу");
}

TEST_F(SheetsImportTest, OpenpyxlStockListWithBooleansAndAFormulaWithoutValue) {
  auto book = ReadSpreadsheetFile(fixture("stock_openpyxl.xlsx")).value();
  auto prepared = prepare(book.sheets[0]);
  ASSERT_TRUE(WriteImport(*store, group, prepared, {}));
  auto products = all();
  ASSERT_EQ(products.size(), 3u);
  EXPECT_EQ(shown(products[0], columns),
            "Montale Black Aoud 100 ml | Код=4605000000011 | Бренд=Montale | Объём=100 | Тестер=да | Цена=8900 | "
            "Кол-во=2 | Дата=31.01.2026");
  // The doubled sign is no slip: shown() puts "=" between title and value, and the value is the
  // formula's own text "=C4*2".
  EXPECT_EQ(shown(products[2], columns),
            "Amouage Interlude Man edp 100 | Код=4605000000035 | Бренд=Amouage | Объём=100 | Тип=EDP | Тестер=да | "
            "Пол=М | Кол-во=0 | Цена (текст)==C4*2");
  // The price formula was saved without its result: no price, and the formula is counted and kept.
  EXPECT_EQ(prepared.valuelessCells, 1);
  EXPECT_EQ(prepared.misfits, 1);
}

TEST_F(SheetsImportTest, Windows1251CsvIntoAFreeTable) {
  // The empty preset name makes a table without perfume columns. The import is planned against
  // this table's columns, so `columns` is read again before PlanImport.
  int64_t free = store->CreateGroup("Мои товары", "").value();
  columns = store->Fields(free).value();
  auto book = ReadSpreadsheetFile(fixture("price_cp1251_semicolon.csv")).value();
  ImportPlan plan = PlanImport(book.sheets[0], columns);
  auto prepared = PrepareImport(book.sheets[0], plan, columns, codes());
  ASSERT_TRUE(WriteImport(*store, free, prepared, {}));
  // all() reads the table in `group`, so the fixture has to be turned to the new one before the
  // products are fetched.
  group = free;
  auto products = all();
  ASSERT_EQ(products.size(), 4u);
  // No parser columns in a free table; "Тестер" and "Пол" become columns of their own.
  EXPECT_EQ(shown(products[0], columns), "Шанель Шанс 100 мл | Код=A-1 | Цена=5200.5 | Тестер=да | Пол=Ж");
  // The count is in bytes, not letters: each Cyrillic letter takes two in UTF-8, so "Крид Авентус"
  // is 8 + 1 + 14 = 23.
  EXPECT_EQ(shown(products[1], columns).substr(0, 23), "Крид Авентус");
  EXPECT_EQ(byTitle(columns, "Тестер")->Type, "bool");
}

TEST_F(SheetsImportTest, MisfitsAreKeptAsTextOrSkipped) {
  Sheet sheet = sheetOf({{"Название", "Цена", "Тестер"},
                         {"A", "100", "да"},
                         {"B", "договорная", "может быть"},
                         {"", "нет цены", ""}});
  auto kept = prepare(sheet, MisfitRule::KeepAsText);
  // The three misfits are "договорная", "может быть" and "нет цены". With KeepAsText each goes to
  // a text column named after its own, two columns in all, and the nameless third row stays a
  // product because it still has that text.
  EXPECT_EQ(kept.misfits, 3);
  ASSERT_EQ(kept.rows.size(), 3u);
  ASSERT_EQ(kept.newColumns.size(), 2u);
  EXPECT_EQ(kept.newColumns[0].Title, "Цена (текст)");
  EXPECT_EQ(kept.newColumns[1].Title, "Тестер (текст)");
  EXPECT_EQ(kept.rows[1].Attrs.find(kept.newColumns[0].Key) ? std::get<std::string>(*kept.rows[1].Attrs.find(kept.newColumns[0].Key)) : "",
            "договорная");

  auto skipped = prepare(sheet, MisfitRule::Skip);
  // Skipped values are counted all the same, so the number of misfits does not depend on the rule.
  EXPECT_EQ(skipped.misfits, 3);
  EXPECT_TRUE(skipped.newColumns.empty());
  ASSERT_EQ(skipped.rows.size(), 2u);  // the row whose only value did not fit is no product
  EXPECT_EQ(skipped.rows[1].Name, "B");
  EXPECT_TRUE(skipped.rows[1].Attrs.find("price") == nullptr);
}

TEST_F(SheetsImportTest, CodesRepeatedInTheFileKeepTheFirst) {
  Sheet sheet = sheetOf({{"Название", "Артикул"}, {"A", "1"}, {"B", "1"}, {"C", "2"}});
  auto prepared = prepare(sheet);
  // "A" keeps the code 1. "B" repeats it and counts as one clash, yet is still imported, only
  // without a code.
  EXPECT_EQ(prepared.codeClashes, 1);
  ASSERT_EQ(prepared.rows.size(), 3u);
  EXPECT_NE(prepared.rows[0].Attrs.find("code"), nullptr);
  EXPECT_EQ(prepared.rows[1].Attrs.find("code"), nullptr);
}

TEST_F(SheetsImportTest, NameColumnFoundByItsValuesWithoutTitles) {
  Sheet sheet = sheetOf({{"12", "Tom Ford Oud Wood 50 мл", "Tom Ford"},
                         {"13", "Gucci Flora 30 мл тестер", "Gucci"},
                         {"14", "Chanel Bleu 100 мл", "Chanel"}});
  ImportPlan plan = PlanImport(sheet, columns);
  // Without titles every row is data, so all three become products and the columns are named by
  // their letters. The name is recognised in the second column, though it is not the first.
  EXPECT_EQ(plan.headerRow, -1);
  EXPECT_EQ(plan.titles[0], "Колонка A");
  EXPECT_EQ(plan.targets[1].kind, ColumnTarget::Kind::Existing);
  EXPECT_EQ(plan.targets[1].key, "name");
  EXPECT_EQ(plan.targets[0].field.Type, "number");
  auto prepared = PrepareImport(sheet, plan, columns, {});
  ASSERT_EQ(prepared.rows.size(), 3u);
  EXPECT_EQ(prepared.rows[1].Name, "Gucci Flora 30 мл тестер");
}

TEST_F(SheetsImportTest, SelectColumnsLearnNewOptions) {
  Sheet sheet = sheetOf({{"Название", "Пол"}, {"A", "ж"}, {"B", "Детский"}});
  auto prepared = prepare(sheet);
  // "ж" differs from the known option only in case and takes its spelling, so it adds nothing.
  // "Детский" is new and goes after the three existing options, which keep their order.
  ASSERT_EQ(prepared.changedColumns.size(), 1u);
  EXPECT_EQ(prepared.changedColumns[0].Options, (std::vector<std::string>{"Ж", "М", "Унисекс", "Детский"}));
  EXPECT_EQ(std::get<std::string>(*prepared.rows[0].Attrs.find("gender")), "Ж");  // the catalogue's spelling
  ASSERT_TRUE(WriteImport(*store, group, prepared, {}));
  // Called for its effect on `columns`: the options must be read again from the store before they
  // are counted.
  all();
  EXPECT_EQ(byTitle(columns, "Пол")->Options.size(), 4u);
}

// A stopped or failed import leaves every table of the file as it was.
TEST_F(SheetsImportTest, CancelledImportChangesNothing) {
  ASSERT_TRUE(store->Insert(group, "Был до импорта", {}));
  std::vector<std::vector<std::string>> rows = {{"Название", "Цена", "Склад"}};
  // Every shelf is different, so "Склад" becomes a new text column. The stopped import thus has a
  // column to take back as well as rows.
  for (int i = 0; i < 5000; ++i) rows.push_back({"Товар " + std::to_string(i), std::to_string(i), "полка " + std::to_string(i)});
  auto prepared = prepare(sheetOf(rows));
  ASSERT_EQ(prepared.newColumns.size(), 1u);
  auto before = testing::liveRows(*store);
  // With the group cached, the check after the stop also shows that no imported product stays
  // behind in memory.
  all();  // the group is cached

  int64_t seen = 0;
  // Returning false asks the import to stop. The calls need not fall exactly on 3000, so `seen` is
  // only required to have reached it.
  auto stopped = WriteImport(*store, group, prepared, [&](int64_t done, int64_t total) {
    EXPECT_EQ(total, 5000);
    seen = done;
    return done < 3000;
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isCancelled(stopped.error()));
  EXPECT_GE(seen, 3000);
  EXPECT_EQ(testing::liveRows(*store), before);
  EXPECT_EQ(all().size(), 1u);
  // The added column "Склад" must be gone too. `columns` is fresh here because all() was called on
  // the line before.
  EXPECT_EQ(columns.size(), PresetFields("perfume").size());

  // A failure half-way (a column key the catalogue refuses) is rolled back the same way.
  PreparedImport broken = prepared;
  // The refused column goes in after the good one, so the import has a valid column ahead of it
  // when it fails.
  Field bad;
  bad.Key = "Плохой ключ";
  bad.Title = "x";
  bad.Type = "text";
  broken.newColumns.push_back(bad);
  ASSERT_FALSE(WriteImport(*store, group, broken, {}));
  EXPECT_EQ(testing::liveRows(*store), before);
}

TEST_F(SheetsImportTest, UndoImportRemovesItsProductsAndColumns) {
  ASSERT_TRUE(store->Insert(group, "Был до импорта", {}));
  // all() also fills `columns`, which prepare() then plans against.
  auto before = all().size();
  auto prepared = prepare(sheetOf({{"Название", "Склад"}, {"A", "полка 1"}, {"B", "полка 2"}}));
  auto receipt = WriteImport(*store, group, prepared, {});
  ASSERT_TRUE(receipt);
  EXPECT_EQ(all().size(), before + 2);
  ASSERT_TRUE(byTitle(columns, "Склад"));
  ASSERT_TRUE(store->UndoImport(*receipt));
  auto after = all();
  ASSERT_EQ(after.size(), before);
  EXPECT_EQ(after[0].Name, "Был до импорта");
  // The import's own column is gone together with its products. The pointer is looked up in the
  // columns that all() has just read.
  EXPECT_EQ(byTitle(columns, "Склад"), nullptr);
}

// Undone and redone, an import takes back and brings back the same rows (their ids and uids), the
// column it added with its values, and the options it taught a select column.
TEST_F(SheetsImportTest, UndoAndRedoOfAnImportKeepTheSameRows) {
  // Adds the UID to the text, so a redo that made equal products under new identifiers would not
  // pass. all() runs before the loop body, so shown() works with fresh columns.
  auto shownAll = [this] {
    std::vector<std::string> out;
    for (const auto& p : all()) out.push_back(p.UID + " " + shown(p, columns));
    return out;
  };
  ASSERT_TRUE(store->Insert(group, "Был до импорта", {}));
  auto before = shownAll();
  auto optionsBefore = byTitle(columns, "Пол")->Options;
  auto prepared = prepare(sheetOf({{"Название", "Склад", "Пол"}, {"A", "полка 1", "Детский"}, {"B", "полка 2", "ж"}}));
  auto receipt = WriteImport(*store, group, prepared, {});
  ASSERT_TRUE(receipt);
  auto imported = shownAll();
  auto optionsImported = byTitle(columns, "Пол")->Options;
  ASSERT_NE(optionsImported, optionsBefore);
  ASSERT_EQ(imported.size(), before.size() + 2);

  // The second round shows that one receipt can be undone and redone again, not just once.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(store->UndoImport(*receipt));
    EXPECT_EQ(shownAll(), before);
    EXPECT_EQ(byTitle(columns, "Склад"), nullptr);
    EXPECT_EQ(byTitle(columns, "Пол")->Options, optionsBefore);
    ASSERT_TRUE(store->RedoImport(*receipt));
    EXPECT_EQ(shownAll(), imported);
    EXPECT_EQ(byTitle(columns, "Пол")->Options, optionsImported);
  }
  // The count has no condition, so rows that an undo left in the table, or that a redo inserted
  // anew, would show up here.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM products"), std::to_string(imported.size())) << "no row made twice";
}

// Export a group, read the file back into a new catalogue: the products are equal.
TEST_F(SheetsImportTest, RoundTripThroughEveryFormat) {
  Field shelf;
  shelf.Title = "Полка";
  shelf.Type = "text";
  ASSERT_TRUE(store->AddField(group, shelf));
  columns = store->Fields(group).value();
  // The field was added without a key, so the one the store gave it is looked up by title.
  std::string shelfKey = byTitle(columns, "Полка")->Key;
  // Values that are hard to carry: a code with leading zeros, a name with quotes, a semicolon and
  // a line break, a text with blanks around it, a product without a name and a large round price.
  struct Seed {
    std::string name;
    AttrMap attrs;
  } seeds[] = {
      {"шанель блю 100 тестер", {{"code", std::string("007")}, {"price", 5200.5}}},
      {"Диор; \"Саваж\"\nподарок", {{"price", 100.0}, {shelfKey, std::string(" верх ")}}},
      {"Gucci Flora 30 мл", {{"code", std::string("A-2")}, {shelfKey, std::string("низ")}}},
      {"", {{"price", 1e7}}},
  };
  for (auto& s : seeds) {
    AttrMap attrs = s.attrs;
    // The parsers run before the insert, so the originals already hold what the import would read
    // out of their names. Otherwise the products read back would have more values than `want`.
    ApplyParsers(columns, s.name, attrs, true);
    ASSERT_TRUE(store->Insert(group, s.name, attrs));
  }
  auto products = ExportRows(*store, Query{.GroupID = group}, columns).value();
  std::vector<std::string> want;
  for (const Product& p : products) want.push_back(shown(p, columns));
  // " верх " loses its blanks: imported values are trimmed.
  for (std::string& w : want) {
    std::string_view padded = "Полка= верх ";
    if (auto at = w.find(padded); at != std::string::npos) w.replace(at, padded.size(), "Полка=верх");
  }

  // The comma file has its own name, so each round writes and reads a separate file and a separate
  // catalogue beside it.
  for (auto [format, separator, file] : {std::tuple{ExportFormat::Xlsx, ';', "out.xlsx"},
                                         std::tuple{ExportFormat::Csv, ';', "out.csv"},
                                         std::tuple{ExportFormat::Csv, ',', "comma.csv"}}) {
    SCOPED_TRACE(file);
    std::string path = dir.file(file);
    ASSERT_TRUE(WriteProducts(path, columns, products, {.format = format, .separator = separator}));
    auto other = Open(dir.file(std::string(file) + ".vemra")).value();
    // The new group has only the preset columns, so the import must recreate "Полка" from the file
    // by itself.
    int64_t target = other->CreateGroup("Парфюм", "perfume").value();
    auto targetColumns = other->Fields(target).value();
    auto book = ReadSpreadsheetFile(path);
    ASSERT_TRUE(book) << book.error().text();
    ImportPlan plan = PlanImport(book->sheets[0], targetColumns);
    auto prepared = PrepareImport(book->sheets[0], plan, targetColumns, {});
    EXPECT_EQ(prepared.misfits, 0);
    ASSERT_TRUE(WriteImport(*other, target, prepared, {}));
    // Read again because the import has just added "Полка". With the older list shown() would
    // leave its values out.
    targetColumns = other->Fields(target).value();
    auto back = other->Find(Query{.GroupID = target, .Limit = 100}, targetColumns).value().Page;
    std::vector<std::string> got;
    for (const Product& p : back) got.push_back(shown(p, targetColumns));
    // The order is compared as well as the values: the products must come back in the order they
    // were exported in.
    EXPECT_EQ(got, want);
  }
}

TEST_F(SheetsImportTest, CsvExportOpensInRussianSpreadsheets) {
  ASSERT_TRUE(store->Insert(group, "A", AttrMap{{"price", 1234.5}, {"tester", true}}));
  auto products = ExportRows(*store, Query{.GroupID = group}, columns).value();
  std::string semicolon = dir.file("a.csv"), comma = dir.file("b.csv");
  ASSERT_TRUE(WriteProducts(semicolon, columns, products, {.format = ExportFormat::Csv}));
  ASSERT_TRUE(WriteProducts(comma, columns, products, {.format = ExportFormat::Csv, .separator = ','}));
  // The bytes at the start are the UTF-8 byte order mark, by which spreadsheets recognise the
  // encoding. With semicolons the price has a decimal comma, 1234,5. With commas between the
  // fields it has a point, 1234.5, since a comma would split it in two.
  EXPECT_EQ(testing::readFile(semicolon),
            "\xEF\xBB\xBFНазвание;Код;Бренд;Объём;Тип;Тестер;Отливант;Пол;Цена\r\nA;;;;;да;;;1234,5\r\n");
  EXPECT_EQ(testing::readFile(comma),
            "\xEF\xBB\xBFНазвание,Код,Бренд,Объём,Тип,Тестер,Отливант,Пол,Цена\r\nA,,,,,да,,,1234.5\r\n");
}

TEST_F(SheetsImportTest, XlsxExportHasTypedCellsAndAFrozenBoldHeader) {
  ASSERT_TRUE(store->Insert(group, "A", AttrMap{{"price", 10.0}, {"tester", true}, {"code", std::string("007")}}));
  auto products = ExportRows(*store, Query{.GroupID = group}, columns).value();
  std::string path = dir.file("a.xlsx");
  ASSERT_TRUE(WriteProducts(path, columns, products, {.sheetName = "Парфюм: [опт]"}));
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  auto book = ReadSpreadsheetFile(path).value();
  // Excel forbids ":", "[" and "]" in a sheet's name, so each becomes a blank. The colon, the
  // blank after it and the bracket give three blanks in a row, and the closing bracket leaves one
  // at the end.
  EXPECT_EQ(book.sheets[0].name, "Парфюм   опт ");
  // Row 0 holds the titles, so the product is at 1. Cells stand in the order of the columns with
  // the name first: 1 is the code, 5 the tester and 8 the price. The code must stay a text, or
  // "007" would turn into 7.
  const Row& row = book.sheets[0].rows.at(1);
  EXPECT_EQ(row[0], Cell::ofText("A"));
  EXPECT_EQ(row[1], Cell::ofText("007"));
  EXPECT_EQ(row[5], Cell::ofBool(true));
  EXPECT_EQ(row[8], Cell::ofNumber(10));
}

TEST_F(SheetsImportTest, AFailedExportLeavesNoFile) {
  std::string path = (dir.path() / "нет такой папки" / "a.xlsx").string();
  for (ExportFormat f : {ExportFormat::Xlsx, ExportFormat::Csv}) {
    EXPECT_FALSE(WriteProducts(path, columns, {}, {.format = f}));
  }
  // The second half is about a file that exists already: a cancelled export must leave its old
  // content as it was.
  std::string target = dir.file("b.csv");
  testing::writeFile(target, "прежний");
  Product x;
  x.Name = "x";
  // Enough rows for the progress callback to see 4000 before the end, so that the export is
  // stopped while it is still writing.
  std::vector<Product> many(10000, x);
  auto stopped = WriteProducts(target, columns, many, {.format = ExportFormat::Csv},
                               [](int64_t done, int64_t) { return done < 4000; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isCancelled(stopped.error()));
  EXPECT_EQ(stopped.error().text(), "экспорт отменён");
  EXPECT_EQ(testing::readFile(target), "прежний");
  // The file written on the way is removed as well, so a stopped export leaves nothing next to the
  // old one.
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));
}

// A folder that is not there or takes no files is refused before anything is written, in words
// that name the folder, not the file written on the way.
TEST_F(SheetsImportTest, AWrongFolderIsRefusedBeforeWriting) {
  // A plain file where the second case expects a folder: the path exists, yet nothing can be
  // created under it.
  testing::writeFile(dir.file("файл"), "x");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {(dir.path() / "нет такой папки" / "a.xlsx").string(),
       "папки «" + (dir.path() / "нет такой папки").string() + "» нет: выберите другую папку"},
      {(dir.path() / "файл" / "a.csv").string(), "папки «" + dir.file("файл") + "» нет: выберите другую папку"},
      {dir.path().string(), "«" + dir.path().filename().string() + "» — это папка: выберите другое имя файла"},
      // A folder no one may write into, the superuser included.
      {"/proc/a.xlsx", "в папку «/proc» нельзя записать: выберите другую папку"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The check alone and the export in both formats must give the same message, so a user reads
    // the same words whichever of them finds the fault.
    auto checked = CheckExportTarget(c.path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), c.message);
    for (ExportFormat f : {ExportFormat::Xlsx, ExportFormat::Csv}) {
      auto written = WriteProducts(c.path, columns, {}, {.format = f});
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text(), c.message);
    }
  }
  EXPECT_TRUE(CheckExportTarget(dir.file("новый.xlsx")));
  // Checking a good target must leave nothing behind, not even a trial file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("новый.xlsx.part")));
}

// Texts that a spreadsheet would run as formulas go to CSV behind an apostrophe; numbers, negative
// ones too, stay numbers; and the file reads back to the same values.
TEST_F(SheetsImportTest, CsvTextsThatLookLikeFormulasAreProtected) {
  Field note;
  note.Title = "Заметка";
  note.Type = "text";
  ASSERT_TRUE(store->AddField(group, note));
  columns = store->Fields(group).value();
  // The new column stands last in the table, after the price. The searches and the cell positions
  // below count on that.
  std::string noteKey = byTitle(columns, "Заметка")->Key;
  struct Case {
    std::string text;
    std::string written;  // the field as it is in the file
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"+7 999 123-45-67", "'+7 999 123-45-67"},
      {"-скидка", "'-скидка"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"=HYPERLINK(\"http://x\";\"y\")", "\"'=HYPERLINK(\"\"http://x\"\";\"\"y\"\")\""},
      {"\tтаб", "'\tтаб"},
      {"a=b", "a=b"},
      {"'кавычка", "'кавычка"},
  };
  // The prices are -1.5, -2.5 and so on, a different one for each row. They begin with a minus
  // like "-скидка", but as numbers they must get no apostrophe.
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(store->Insert(group, "товар " + std::to_string(i),
                              AttrMap{{noteKey, cases[i].text}, {"price", -1.5 - static_cast<double>(i)}}));
  }
  // Sorting by name brings the products back in the order of `cases`. This works because the
  // numbers in the names have a single digit; from ten on, "товар 10" would come before "товар 2".
  auto products = ExportRows(*store, Query{.GroupID = group, .SortKey = "name"}, columns).value();
  std::string path = dir.file("a.csv");
  ASSERT_TRUE(WriteProducts(path, columns, products, {.format = ExportFormat::Csv}));
  std::string file = testing::readFile(path);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string price = "-" + std::to_string(i + 1) + ",5";
    // The pattern takes in the price, the text and the line's end, for example ";-1,5;'=1+1" and
    // then the break, so any extra quote or apostrophe around either field would fail it.
    EXPECT_NE(file.find(";" + price + ";" + cases[i].written + "\r\n"), std::string::npos)
        << cases[i].written << " in " << file;
  }
  auto book = ReadSpreadsheetFile(path).value();
  const auto& rows = book.sheets[0].rows;
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The reader takes off the apostrophe that the export put there but keeps one that belongs to
    // the text: "'кавычка" is written and read unchanged.
    EXPECT_EQ(CellText(rows[i + 1].back()), cases[i].text);
    EXPECT_EQ(CellText(rows[i + 1][rows[i + 1].size() - 2]), "-" + std::to_string(i + 1) + ",5");
  }
}

// A date column goes to .xlsx as dates a spreadsheet can sort and count with, in a date format;
// a text in it that is no date stays a text.
TEST_F(SheetsImportTest, XlsxExportWritesDatesAsDates) {
  Field arrived;
  arrived.Title = "Поступление";
  arrived.Type = "date";
  ASSERT_TRUE(store->AddField(group, arrived));
  columns = store->Fields(group).value();
  std::string key = byTitle(columns, "Поступление")->Key;
  // Each pair is the text in the catalogue and the cell expected in the file. "01/02/25" is read
  // day first, with the year 2025. 29 February exists in 2024, while 31 February does not, so that
  // one stays a text.
  const std::pair<std::string, Cell> cases[] = {
      {"15.03.2024", Cell::ofDate("15.03.2024")},
      {"29.02.2024 12:30", Cell::ofDate("29.02.2024 12:30")},
      {"01/02/25", Cell::ofDate("01.02.2025")},
      {"31.02.2024", Cell::ofText("31.02.2024")},
      {"после праздников", Cell::ofText("после праздников")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(store->Insert(group, "товар " + std::to_string(i), AttrMap{{key, cases[i].first}}));
  }
  // Names with single digits sort in the order of `cases`, so row i + 1 of the file, below the
  // titles, belongs to case i.
  auto products = ExportRows(*store, Query{.GroupID = group, .SortKey = "name"}, columns).value();
  std::string path = dir.file("даты.xlsx");
  ASSERT_TRUE(WriteProducts(path, columns, products, {}));
  auto book = ReadSpreadsheetFile(path).value();
  const auto& rows = book.sheets[0].rows;
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[i + 1].back(), cases[i].second) << cases[i].first;
}

// A supplier's new price list over the catalogue: rows matched by code (by exact name without a
// code) update only the file's columns, new rows are added, a code the file repeats is left alone;
// all of it one step that undo takes back.
TEST_F(SheetsImportTest, ANewPriceListUpdatesTheCatalogue) {
  ASSERT_TRUE(store->Insert(group, "Диор Саваж", AttrMap{{"code", std::string("1")}, {"price", 100.0}, {"brand", std::string("Dior")}}));
  ASSERT_TRUE(store->Insert(group, "Шанель Шанс", AttrMap{{"code", std::string("2")}, {"price", 200.0}}));
  ASSERT_TRUE(store->Insert(group, "Гель для душа", AttrMap{{"price", 50.0}}));
  ASSERT_TRUE(store->Insert(group, "Ланвин Эклат", AttrMap{{"code", std::string("3")}, {"price", 300.0}}));
  // Sorted, because the test is about the values and not the order: the same list can then be
  // compared before the import, after it, and after undo and redo.
  auto shownAll = [&] {
    std::vector<std::string> out;
    for (const Product& p : all()) out.push_back(shown(p, columns));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto before = shownAll();
  // Code 1 gets a new price, code 2 has the same one, "Гель для душа" is found by its name and
  // changes from 50 to 55.5, code 3 stands twice, and code 4 is in no product.
  Sheet sheet = sheetOf({{"Код", "Наименование", "Цена"},
                         {"1", "Диор Саваж", "150"},
                         {"2", "Шанель Шанс", "200"},
                         {"", "Гель для душа", "55,5"},
                         {"3", "Ланвин Эклат", "310"},
                         {"3", "Ланвин Эклат тестер", "320"},
                         {"4", "Свеча ароматическая", "400"}});
  struct Case {
    bool addUnmatched;
    // Two rows update, one is unchanged, and both rows with code 3 count as ambiguous. The row
    // with code 4 is either added or counted as unmatched, depending on addUnmatched.
    int64_t updated, unchanged, ambiguous, added, unmatched;
  } cases[] = {{false, 2, 1, 2, 0, 1}, {true, 2, 1, 2, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addUnmatched);
    ImportPlan plan = PlanImport(sheet, columns);
    plan.mode = ImportMode::Update;
    plan.addUnmatched = c.addUnmatched;
    // Updating needs the present products to match against, so they are passed as well as the
    // codes.
    auto prepared = PrepareImport(sheet, plan, columns, codes(), all());
    EXPECT_EQ(prepared.updated, c.updated);
    EXPECT_EQ(prepared.unchanged, c.unchanged);
    EXPECT_EQ(prepared.ambiguous, c.ambiguous);
    EXPECT_EQ(static_cast<int64_t>(prepared.rows.size()), c.added);
    EXPECT_EQ(prepared.unmatched, c.unmatched);
    auto receipt = WriteImport(*store, group, prepared, {});
    ASSERT_TRUE(receipt) << receipt.error().text();
    std::vector<std::string> want = {
        "Гель для душа | Цена=55.5",
        "Диор Саваж | Код=1 | Бренд=Dior | Цена=150",  // the brand is no column of the file: kept
        "Ланвин Эклат | Код=3 | Цена=300",
        "Шанель Шанс | Код=2 | Цена=200",
    };
    // The candle goes in at index 3, between "Ланвин" and "Шанель", to keep the list in the sorted
    // order that shownAll() gives.
    if (c.addUnmatched) want.insert(want.begin() + 3, "Свеча ароматическая | Код=4 | Цена=400");
    auto updated = shownAll();
    EXPECT_EQ(updated, want);
    ASSERT_TRUE(store->UndoImport(*receipt));
    EXPECT_EQ(shownAll(), before);
    ASSERT_TRUE(store->RedoImport(*receipt));
    EXPECT_EQ(shownAll(), updated);
    // The last undo puts the catalogue back to the start, so the second case meets the same prices
    // as the first.
    ASSERT_TRUE(store->UndoImport(*receipt));
  }
}

}  // namespace
}  // namespace vemra::sheets
