// Reading spreadsheet files: fixtures saved by other programs, and files meant to hurt.

#include <gtest/gtest.h>
#include <iconv.h>
#include <zip.h>

#include <map>

#include "core/fields/fields.h"
#include "core/sheets/csv_reader.h"
#include "core/sheets/import_plan.h"
#include "core/sheets/messages.h"
#include "core/sheets/read_sheet.h"
#include "core/sheets/xlsx_reader.h"
#include "tests/core/test_util.h"

namespace vemra::sheets {
namespace {

// The directory comes from a macro that the build must define as a string literal, so the name is
// given relative to it, without a leading slash.
std::string fixture(const std::string& name) { return std::string(VEMRA_SHEET_FIXTURES) + "/" + name; }

// The cells of a row as shown, empty cells as "".
std::vector<std::string> texts(const Row& row) {
  // The result has one entry per cell, so comparing it with a whole list also pins the length of
  // the row: an extra empty cell at the end would show up as a mismatch.
  std::vector<std::string> out;
  for (const Cell& c : row) out.push_back(CellText(c));
  return out;
}

// A zip archive of the given parts, made with libzip in a temporary file.
std::string makeZip(const testing::TempDir& dir, const std::map<std::string, std::string>& parts) {
  // The file name is fixed, so a second call with the same directory replaces the first archive.
  // Callers work with the returned bytes, which stay valid after that.
  std::string path = dir.file("made.zip");
  std::filesystem::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : parts) {
    // The last argument 0 leaves the memory with the caller: libzip neither copies nor frees it
    // and reads it when the archive is closed. The parts must therefore stay alive and unchanged
    // until zip_close below.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  // Closing is what compresses the parts and writes the file, so the bytes can be read back only
  // after it has succeeded.
  EXPECT_EQ(zip_close(z), 0);
  return testing::readFile(path);
}

// The smallest workbook: one sheet whose data part is given.
std::map<std::string, std::string> workbookParts(std::string sheetXml) {
  // The parts are keyed by their path inside the archive, so a test can replace one or add another
  // by assigning to that key before the map goes to makeZip. The sheet is found in steps: the
  // package relations name the workbook, the workbook names rId1, and its own relations turn rId1
  // into the path of the sheet.
  return {
      {"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"_rels/.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Лист1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", std::move(sheetXml)},
  };
}

std::string sheetXml(const std::string& rows) {
  // The rows go in as raw XML with nothing escaped, so the caller writes entities such as &amp;
  // itself. Hidden columns and merged ranges need worksheet() further down.
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + rows +
         "</sheetData></worksheet>";
}

TEST(SheetsReadTest, WorkbookSavedByLibreOfficeCalc) {
  auto book = ReadSpreadsheetFile(fixture("price_list_libreoffice.xlsx"));
  // The assertion ends the test here, since the lines below dereference the result, which holds an
  // error instead of a workbook when reading failed.
  ASSERT_TRUE(book) << book.error().text();
  ASSERT_EQ(book->sheets.size(), 2u);
  EXPECT_EQ(book->sheets[0].name, "Прайс");
  EXPECT_EQ(book->sheets[1].name, "Склад");
  const auto& rows = book->sheets[0].rows;
  ASSERT_EQ(rows.size(), 5u);  // the empty rows are left out
  // The merged title stays in its first cell, as the user reads it; the merged brand fills both of
  // its rows.
  EXPECT_EQ(texts(rows[0]), std::vector<std::string>{"Прайс-лист на 1 марта"});
  EXPECT_EQ(texts(rows[1]), (std::vector<std::string>{"Наименование", "Производитель", "Артикул", "Цена, руб.",
                                                      "В наличии", "Поступление"}));
  // The article keeps its leading zeros: "00123" must not turn into 123 on the way.
  EXPECT_EQ(texts(rows[2]), (std::vector<std::string>{"Bleu de Chanel EDP 100 мл", "Chanel", "00123", "12500", "1",
                                                      "15.02.2026"}));
  // The text alone can't tell a number from a string that looks like one, so the kinds of the
  // price and the date cell are checked separately.
  EXPECT_EQ(rows[2][3].kind, Cell::Kind::Number);
  EXPECT_EQ(rows[2][5].kind, Cell::Kind::Date);
  // A formula gives its cached value.
  EXPECT_EQ(texts(rows[3]), (std::vector<std::string>{"Coco Mademoiselle 50 мл тестер", "Chanel", "00124", "6250",
                                                      "0", "20.02.2026"}));
  // This row ends after five cells where the header has six: it isn't padded to the header's width
  // when the last cell has no value.
  EXPECT_EQ(texts(rows[4]), (std::vector<std::string>{"Sauvage, \"Dior\"; 60 ml", "Dior", "125", "по запросу", "1"}));
  EXPECT_EQ(texts(book->sheets[1].rows[1]), (std::vector<std::string>{"Aventus 100 ml", "3"}));
}

// The same small table as text files in the encodings and separators shops use.
TEST(SheetsReadTest, TextTablesInEveryEncoding) {
  const std::vector<std::string> header = {"Название", "Код", "Цена", "Тестер", "Пол"};
  for (const std::string name : {"price_cp1251_semicolon.csv", "price_utf16.csv", "price_utf8.tsv"}) {
    SCOPED_TRACE(name);
    auto book = ReadSpreadsheetFile(fixture(name));
    ASSERT_TRUE(book) << book.error().text();
    ASSERT_EQ(book->sheets.size(), 1u);
    // This is a copy, not a reference, because the title row of one fixture is erased from it
    // below.
    auto rows = book->sheets[0].rows;
    // The .tsv fixture has a title line above its header. Once that row is checked and dropped,
    // all three tables have the same five rows and share the checks that follow.
    if (name.ends_with(".tsv")) {
      ASSERT_EQ(texts(rows[0]), std::vector<std::string>{"Выгрузка остатков"});
      rows.erase(rows.begin());
    }
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(texts(rows[0]), header);
    EXPECT_EQ(texts(rows[1]), (std::vector<std::string>{"Шанель Шанс 100 мл", "A-1", "5 200,50", "да", "Ж"}));
    // A quoted field keeps its line break.
    EXPECT_TRUE(rows[2][0].text.starts_with("Крид Авентус\r\nподарочная") ||
                rows[2][0].text.starts_with("Крид Авентус\nподарочная"))
        << rows[2][0].text;
    EXPECT_EQ(texts(rows[3]), (std::vector<std::string>{"Диор Саваж 60 мл", "A-3", "7 300", "", "М"}));
  }
}

// UTF-8 text in another charset, through the C library's converter (not the one the reader uses).
std::string encoded(const std::string& utf8, const char* charset) {
  // On failure iconv_open returns the value -1 cast to its handle type, not a null pointer, hence
  // the odd comparison on the next line.
  iconv_t cd = iconv_open(charset, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  // Four output bytes per input byte, plus a little room, is more than the charsets used here
  // need: an ASCII letter is one byte in UTF-8 and two in UTF-16, and a Cyrillic letter is two
  // bytes in both.
  std::string out(utf8.size() * 4 + 16, '\0');
  // The interface of iconv takes a pointer to non-const input although it doesn't change the text,
  // so the const is cast away.
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* target = out.data();
  // iconv moves both pointers forward and counts both sizes down. It returns -1 for a character
  // the target charset lacks, so the sample texts must keep to characters that all the tested
  // charsets have.
  EXPECT_NE(iconv(cd, &in, &inLeft, &target, &outLeft), static_cast<size_t>(-1)) << charset;
  iconv_close(cd);
  // What is left in outLeft was not written: with 100 bytes of buffer and 30 left, the result is
  // the first 70.
  out.resize(out.size() - outLeft);
  return out;
}

// A price list as Russian shops send them: a title line, a header and sixty products.
std::string russianPriceList() {
  static const char* kinds[] = {"Туалетная вода", "Парфюмерная вода", "Одеколон", "Духи", "Дезодорант-спрей",
                                "Гель для душа", "Лосьон после бритья"};
  static const char* makers[] = {"Шанель", "Диор", "Живанши", "Герлен", "Ланвин", "Кензо", "Эсте Лаудер"};
  static const char* notes[] = {"цветочный аромат", "свежий цитрусовый", "древесный с мускусом",
                                "восточный пряный", "фруктовый летний", "тестер без крышки", "подарочный набор"};
  // The title line holds no separator at all, and the header holds three semicolons and one comma.
  // A product line holds three of both, two commas in the name and one in the price, so the
  // separator can't be told from the product lines alone.
  std::string text = "Прайс-лист оптового склада на пятнадцатое марта\nАртикул;Наименование;Цена, руб.;Остаток\n";
  for (int i = 0; i < 60; ++i) {
    // Everything is computed from i, so tests can state expected rows exactly. For i = 59: kind 59
    // % 7 = 3 (Духи), maker 59 / 7 % 7 = 1 (Диор), note 177 % 7 = 2 (древесный с мускусом), volume
    // 30 + 4 * 20 = 110, price 1500 + 59 * 37 = 3683,50.
    text += "A-" + std::to_string(100 + i) + ";" + kinds[i % 7] + " " + makers[(i / 7) % 7] + ", " + notes[(i * 3) % 7] +
            ", " + std::to_string(30 + i % 5 * 20) + " мл;" + std::to_string(1500 + i * 37) + ",50;" +
            std::to_string(i % 9) + "\n";
  }
  return text;
}

// Tables in the charsets Russian offices use, long enough that a weak guess shows; and one whose
// names begin only after 300 KB of codes and prices.
TEST(SheetsReadTest, RussianTablesInEveryCharsetReadAsWritten) {
  std::string text = russianPriceList();
  std::string asciiHead;
  // These lines have the four columns of the price list but an empty name, as in "B-0;;0;1". They
  // are plain ASCII, so they hold no hint of the charset: a detector that looked just at the start
  // of the file would learn nothing.
  for (int i = 0; asciiHead.size() < 300 * 1024; ++i) asciiHead += "B-" + std::to_string(i) + ";;" + std::to_string(i) + ";1\n";
  // The first member is a label for failure messages, while the last is the name the reader
  // reports. The two differ for some charsets: CP866 for the converter is IBM866 for the reader.
  struct Case {
    const char* iconvName;
    std::string bytes;
    std::string charset;
  } cases[] = {
      {"CP1251", encoded(text, "CP1251"), "windows-1251"},
      {"KOI8-R", encoded(text, "KOI8-R"), "KOI8-R"},
      {"ISO-8859-5", encoded(text, "ISO-8859-5"), "ISO-8859-5"},
      {"CP866", encoded(text, "CP866"), "IBM866"},
      {"MACCYRILLIC", encoded(text, "MACCYRILLIC"), "x-mac-cyrillic"},
      {"UTF-16LE", encoded(text, "UTF-16LE"), "UTF-16LE"},
      {"UTF-16BE", encoded(text, "UTF-16BE"), "UTF-16BE"},
      {"UTF-16LE with a mark", "\xFF\xFE" + encoded(text, "UTF-16LE"), "UTF-16LE"},
      {"UTF-8", text, "UTF-8"},
      {"CP1251 after an ASCII head", encoded(asciiHead + text, "CP1251"), "windows-1251"},
      {"KOI8-R after an ASCII head", encoded(asciiHead + text, "KOI8-R"), "KOI8-R"},
      {"CP866 after an ASCII head", encoded(asciiHead + text, "CP866"), "IBM866"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iconvName);
    // Detection is checked on its own first, and then again through the charset the workbook
    // reports, so a failure shows which of the two steps went wrong.
    EXPECT_EQ(DetectCharset(c.bytes), c.charset);
    auto book = ReadSpreadsheet(c.bytes, "прайс.csv");
    ASSERT_TRUE(book) << book.error().text();
    EXPECT_EQ(book->charset, c.charset);
    const auto& rows = book->sheets.at(0).rows;
    // The plain list gives 62 rows: title, header and sixty products. With the ASCII head there
    // are thousands more, hence a lower bound here, and the first product is found by counting
    // sixty rows back from the end.
    ASSERT_GE(rows.size(), 62u);
    const Row& first = rows[rows.size() - 60];
    EXPECT_EQ(texts(first), (std::vector<std::string>{"A-100", "Туалетная вода Шанель, цветочный аромат, 30 мл",
                                                      "1500,50", "0"}));
    EXPECT_EQ(texts(rows.back())[1], "Духи Диор, древесный с мускусом, 110 мл");
  }
}

// A charset the user picks is used as it is, even when it reads worse than the detected one.
TEST(SheetsReadTest, AChosenCharsetIsUsed) {
  std::string bytes = encoded(russianPriceList(), "CP1251");
  // The two empty braces stand for the limits and the progress callback, left at their defaults to
  // reach the charset argument.
  auto koi = ReadSpreadsheet(bytes, "прайс.csv", {}, {}, "KOI8-R");
  ASSERT_TRUE(koi) << koi.error().text();
  EXPECT_EQ(koi->charset, "KOI8-R");
  // KOI8-R gives a character to every byte, so reading CP1251 bytes with it succeeds and merely
  // yields other letters. The separators are ASCII, the same in both, so the columns still split
  // and this cell exists.
  EXPECT_NE(texts(koi->sheets[0].rows[2])[1], "Туалетная вода Шанель, цветочный аромат, 30 мл");
  auto utf8 = ReadSpreadsheet(bytes, "прайс.csv", {}, {}, "UTF-8");
  // The Cyrillic bytes of CP1251 don't form valid UTF-8 sequences here, and the reader must say so
  // rather than fall back to the charset it would have detected.
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().text(), "в тексте есть символы не в кодировке UTF-8: выберите другую кодировку");
  for (const auto& choice : TextCharsets()) {
    auto book = ReadSpreadsheet(bytes, "прайс.csv", {}, {}, std::string(choice.name));
    // Every choice is one the converter knows.
    if (book) {
      EXPECT_EQ(book->charset, choice.name);
    } else {
      EXPECT_NE(book.error().text().find("UTF"), std::string::npos) << choice.name << ": " << book.error().text();
    }
  }
}

TEST(SheetsReadTest, CharsetIsDetected) {
  EXPECT_EQ(DetectCharset(testing::readFile(fixture("price_cp1251_semicolon.csv"))), "windows-1251");
  EXPECT_EQ(DetectCharset(testing::readFile(fixture("price_utf16.csv"))), "UTF-16LE");
  EXPECT_EQ(DetectCharset(testing::readFile(fixture("price_utf8.tsv"))), "UTF-8");
  EXPECT_EQ(DetectCharset("\xEF\xBB\xBFname;price\n"), "UTF-8");
}

TEST(SheetsReadTest, SeparatorIsTheOneThatSplitsLinesEvenly) {
  // In the case with decimal commas, the three product lines hold one comma and one semicolon
  // alike, and the header, with a semicolon alone, decides. In the quoted case the first line has
  // three semicolons, all inside quotes, against one real comma. "a;b\tc" has one semicolon and
  // one tab, and preferTab settles it. A text without separators gives the semicolon.
  struct Case {
    std::string text;
    bool preferTab;
    char want;
  } cases[] = {
      {"a;b;c\n1;2;3\n", false, ';'},
      {"a,b,c\n1,2,3\n", false, ','},
      {"a\tb\n1\t2\n", false, '\t'},
      // Decimal commas do not make a comma table.
      {"Название;Цена\nA;1,5\nB;2,25\nC;3,75\n", false, ';'},
      // Separators inside quotes do not count.
      {"\"a;b;c;d\",x\n\"e;f\",y\n", false, ','},
      {"a;b\tc\n", true, '\t'},
      {"one column\nonly\n", false, ';'},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectSeparator(c.text, c.preferTab), c.want) << c.text;
}

TEST(SheetsReadTest, QuotedFieldsHoldSeparatorsQuotesAndLineBreaks) {
  // The first record spans two lines. Its second field opens with a quote, holds a semicolon as
  // plain text, turns each doubled quote into one, and carries the line break into the value,
  // ending at the quote before ";e". That gives b;"c", a break and d.
  auto sheet = ParseCsv("a;\"b;\"\"c\"\"\nd\";e\r\n\r\n;;\n\"\";x;\n", ';', {}, {});
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->rows.size(), 2u);  // the empty lines and the row of empty cells are left out
  EXPECT_EQ(texts(sheet->rows[0]), (std::vector<std::string>{"a", "b;\"c\"\nd", "e"}));
  // The empty first cell stays, because without it x would move into the wrong column. The empty
  // cell after the last separator is dropped.
  EXPECT_EQ(texts(sheet->rows[1]), (std::vector<std::string>{"", "x"}));
}

TEST(SheetsReadTest, XlsxCellKinds) {
  testing::TempDir dir;
  // The first row begins at B2, so the reader has to fill A2 with an empty cell. The cells of the
  // second row carry no references and must be placed by their order alone.
  auto parts = workbookParts(sheetXml(
      R"(<row r="2"><c r="B2" t="inlineStr"><is><t>встроенная</t></is></c><c r="C2" t="b"><v>1</v></c>)"
      R"(<c r="D2" t="str"><f>A1&amp;"x"</f><v>формула</v></c><c r="E2" t="e"><v>#DIV/0!</v></c>)"
      R"(<c r="F2" s="1"><v>45292.5</v></c><c r="G2"><v>1.5E3</v></c><c r="XFD2"><v>7</v></c></row>)"
      R"(<row r="3"><c t="s"><v>0</v></c><c t="s"><v>99</v></c><c t="s"><v>1</v></c></row>)"));
  // Cells of type "s" hold an index into this list. Entry 1 is split into two formatted runs that
  // must be joined into "жирный", and the phonetic hint after them (x) must stay out of the text.
  parts["xl/sharedStrings.xml"] =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>общая</t></si>)"
      R"(<si><r><t>жир</t></r><r><t>ный</t></r><rPh><t>x</t></rPh></si></sst>)";
  // A cell's s attribute is a position in cellXfs, not a format id: s="1" picks the second xf,
  // which points to format 170, the date pattern. Without this chain the cell F2 would be the bare
  // number 45292.5.
  parts["xl/styles.xml"] =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1">)"
      R"(<numFmt numFmtId="170" formatCode="[$-419]DD/MM/YYYY\ hh:mm"/></numFmts><cellXfs count="2">)"
      R"(<xf numFmtId="0"/><xf numFmtId="170"/></cellXfs></styleSheet>)";
  // The relations are replaced to add the strings and the styles. The sheet's target now starts
  // with a slash and counts from the root of the archive, while the other two are relative to xl/,
  // so both ways of writing a path are covered.
  parts["xl/_rels/workbook.xml.rels"] =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";
  auto book = ReadXlsx(makeZip(dir, parts), {}, {});
  ASSERT_TRUE(book) << book.error().text();
  const auto& rows = book->sheets.at(0).rows;
  ASSERT_EQ(rows.size(), 2u);
  // XFD is the last column: 24 * 676 + 6 * 26 + 4 = 16384. One value there makes the row full
  // width, with empty cells in the gap after G2.
  ASSERT_EQ(rows[0].size(), 16384u);
  EXPECT_TRUE(rows[0][0].empty());
  EXPECT_EQ(rows[0][1], Cell::ofText("встроенная"));
  EXPECT_EQ(rows[0][2], Cell::ofBool(true));
  EXPECT_EQ(rows[0][3], Cell::ofText("формула"));
  EXPECT_EQ(rows[0][4], Cell::ofText("#DIV/0!"));
  // The whole part 45292 is the day, the first of January 2024, and the fraction .5 is half a day,
  // so noon.
  EXPECT_EQ(rows[0][5], Cell::ofDate("01.01.2024 12:00"));
  EXPECT_EQ(rows[0][6], Cell::ofNumber(1500));
  EXPECT_EQ(rows[0][16383], Cell::ofNumber(7));
  // Cells without references follow each other; a string index out of range is a broken cell.
  EXPECT_EQ(texts(rows[1]), (std::vector<std::string>{"общая", "#ССЫЛКА!", "жирный"}));
  EXPECT_EQ(rows[1][1].kind, Cell::Kind::Error);
}

// What a file's rows become on the way into the default table: per product, "title=value" of
// every value stored, and "title≠text" of every value that did not fit.
std::vector<std::string> landed(const Workbook& book) {
  std::vector<Field> columns = PresetFields("");
  const Sheet& sheet = book.sheets.at(0);
  // This is the order the import goes in: the plan decides from the whole sheet where each column
  // lands, the caller may change it, and PrepareImport then applies it to the rows.
  ImportPlan plan = PlanImport(sheet, columns);
  // With this rule a value that doesn't fit its column is kept in an extra text column instead of
  // being lost, which is what makes the misfits visible in the lines built below.
  plan.misfits = MisfitRule::KeepAsText;
  PreparedImport prepared = PrepareImport(sheet, plan, columns, {});
  std::vector<std::string> out;
  for (const ImportedRow& row : prepared.rows) {
    std::string line = row.Name;
    // The values come in the order of the prepared columns, not in the order of the file, and
    // columns without a value for this product are skipped. Expected lines have to be written in
    // that order.
    for (const Field& f : prepared.columns) {
      const AttrValue* v = row.Attrs.find(f.Key);
      if (!v) continue;
      // The extra columns are recognised by the end of their title alone, so "Код (текст)" is
      // printed as "Код≠". The length cut off is counted in bytes, 13 for this ending, as the
      // Cyrillic letters take two bytes each.
      bool misfit = f.Title.ends_with(" (текст)");
      line += " | " + (misfit ? f.Title.substr(0, f.Title.size() - std::string(" (текст)").size()) + "≠" : f.Title + "=") +
              FormatValue(*v);
    }
    out.push_back(line);
  }
  return out;
}

// Values land as the file shows them: number formats, times, year-first dates, and cells without a
// value counted as not fitting rather than read as something else.
TEST(SheetsReadTest, XlsxValuesLandAsTheFileShowsThem) {
  testing::TempDir dir;
  auto str = [](const char* ref, const char* text) {
    return std::string("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  };
  // The style is a position in the cellXfs list of the styles part below, counted from 0: style 1
  // leads to format 164, style 3 to 165, style 6 to 167.
  auto num = [](const char* ref, const char* value, int style) {
    return std::string("<c r=\"") + ref + "\" s=\"" + std::to_string(style) + "\"><v>" + value + "</v></c>";
  };
  // The rows differ on purpose. E2 is a formula with no stored result, so its text becomes a
  // misfit, while E3 has 198 stored. F3 has a day and a fraction in an hours format, and .75 of a
  // day gives 18:00:00. B4 points at string -1, which doesn't exist. F4 is zero, which still is a
  // value and lands as 00:00.
  auto parts = workbookParts(sheetXml(
      "<row r=\"1\">" + str("A1", "Наименование") + str("B1", "Код") + str("C1", "Скидка") + str("D1", "Цена") +
      str("E1", "Сумма") + str("F1", "Время") + str("G1", "Поступление") + "</row>" +
      "<row r=\"2\">" + str("A2", "Альфа") + num("B2", "1", 1) + num("C2", "0.15", 2) + num("D2", "1234.5", 3) +
      R"(<c r="E2"><f>D2*2</f></c>)" + num("F2", "0.5", 4) + str("G2", "2024/03/15") + "</row>" +
      "<row r=\"3\">" + str("A3", "Бета") + num("B3", "42", 1) + num("C3", "0.075", 6) + num("D3", "99", 3) +
      R"(<c r="E3"><f>D3*2</f><v>198</v></c>)" + num("F3", "45000.75", 5) + str("G3", "2024-03-16") + "</row>" +
      "<row r=\"4\">" + str("A4", "Гамма") + R"(<c r="B4" t="s"><v>-1</v></c>)" + num("C4", "1", 2) +
      num("D4", "7", 0) + num("E4", "14", 0) + num("F4", "0", 4) + str("G4", "2024/03/17") + "</row>"));
  // Formats 9 and 20 are used in cellXfs but not defined in numFmts. They are built into the
  // format, so the reader has to know them itself: with them 0.15 lands as 15 and 0.5 as 12:00.
  parts["xl/styles.xml"] =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="4">)"
      R"(<numFmt numFmtId="164" formatCode="000000"/><numFmt numFmtId="165" formatCode="#,##0.00\ &quot;₽&quot;"/>)"
      R"(<numFmt numFmtId="166" formatCode="[h]:mm:ss"/><numFmt numFmtId="167" formatCode="0.0%"/></numFmts>)"
      R"(<cellXfs count="7"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="9"/><xf numFmtId="165"/>)"
      R"(<xf numFmtId="20"/><xf numFmtId="166"/><xf numFmtId="167"/></cellXfs></styleSheet>)";
  parts["xl/_rels/workbook.xml.rels"] =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";
  auto book = ReadSpreadsheet(makeZip(dir, parts), "прайс.xlsx");
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_TRUE(book->sheets[0].rows[1][2].percent);   // 0.15 in a percent format
  EXPECT_TRUE(book->sheets[0].rows[1][3].currency);  // 1234.5 in a rouble format
  EXPECT_FALSE(book->sheets[0].rows[3][3].currency);  // 7 in the general format
  // The price stands before the discount although the file has them the other way round, since the
  // lines follow the prepared columns. The misfit columns come last.
  EXPECT_EQ(landed(*book), (std::vector<std::string>{
                               "Альфа | Код=000001 | Цена=1234.5 | Скидка=15 | Время=12:00 | Поступление=15.03.2024 | "
                               "Сумма≠=D2*2",
                               "Бета | Код=000042 | Цена=99 | Скидка=7.5 | Сумма=198 | Время=18:00:00 | "
                               "Поступление=16.03.2024",
                               "Гамма | Цена=7 | Скидка=100 | Сумма=14 | Время=00:00 | Поступление=17.03.2024 | "
                               "Код≠#ССЫЛКА!",
                           }));
}

// A row of a worksheet: "text", "#12.5" a number, "=SUM(C2:C3)|30" a formula with its result,
// "" nothing.
std::string xmlRow(int r, const std::vector<std::string>& values, const std::string& rowAttrs = "") {
  // The attributes are pasted straight after the row number, so they must begin with a space, as
  // in R"( hidden="1")".
  std::string out = "<row r=\"" + std::to_string(r) + "\"" + rowAttrs + ">";
  for (size_t c = 0; c < values.size(); ++c) {
    const std::string& v = values[c];
    // The column is one letter counted from A, so a row may have at most 26 values.
    std::string ref = std::string(1, static_cast<char>('A' + c)) + std::to_string(r);
    // An empty value writes no cell, but its letter is used up: {"", "", "=SUM(C3:C7)|24100"} puts
    // the formula in column C.
    if (v.empty()) continue;
    // The first character chooses the kind of cell, so a text passed to this helper can't itself
    // begin with "#" or "=".
    if (v[0] == '#') {
      out += "<c r=\"" + ref + "\"><v>" + v.substr(1) + "</v></c>";
    } else if (v[0] == '=') {
      // A formula must carry the bar: what stands before it becomes the formula without its "=",
      // and what follows is the stored result. The result is written by hand, as nothing is
      // calculated here.
      size_t bar = v.find('|');
      out += "<c r=\"" + ref + "\"><f>" + v.substr(1, bar - 1) + "</f><v>" + v.substr(bar + 1) + "</v></c>";
    } else {
      out += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + v + "</t></is></c>";
    }
  }
  return out + "</row>";
}

std::string worksheet(const std::string& cols, const std::string& rows, const std::string& merges) {
  // The order matters to the format: column settings come before the data and merged ranges after
  // it. An empty string leaves a section out.
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" + cols + "<sheetData>" +
         rows + "</sheetData>" + merges + "</worksheet>";
}

// Rows that are no products: recognised, left out, and sections kept as a column of the products
// below them.
TEST(SheetsReadTest, RowsThatAreNoProductsAreLeftOut) {
  testing::TempDir dir;
  const std::string head = xmlRow(1, {"Наименование", "Код", "Цена", "Остаток"});
  // Products take rows 3, 4, 6 and 7, which leaves rows 2, 5 and 8 free for the section titles,
  // repeated headers and totals that the cases put between them.
  const std::string products1 = xmlRow(3, {"Диор Саваж 100 мл", "A-1", "#7300", "#2"}) +
                                xmlRow(4, {"Шанель Блю 50 мл", "A-2", "#6100", "#1"});
  const std::string products2 = xmlRow(6, {"Шанель Шанс 100 мл", "B-1", "#8200", "#3"}) +
                                xmlRow(7, {"Ланвин Эклат 30 мл", "B-2", "#2500", "#5"});
  // A section holds for the products below it until the next section title, so the first two
  // products get one value and the last two the other.
  const std::vector<std::string> sectioned = {
      "Диор Саваж 100 мл | Код=A-1 | Цена=7300 | Остаток=2 | Раздел=Мужская парфюмерия",
      "Шанель Блю 50 мл | Код=A-2 | Цена=6100 | Остаток=1 | Раздел=Мужская парфюмерия",
      "Шанель Шанс 100 мл | Код=B-1 | Цена=8200 | Остаток=3 | Раздел=Женская парфюмерия",
      "Ланвин Эклат 30 мл | Код=B-2 | Цена=2500 | Остаток=5 | Раздел=Женская парфюмерия"};
  const std::vector<std::string> plain = {"Диор Саваж 100 мл | Код=A-1 | Цена=7300 | Остаток=2",
                                          "Шанель Блю 50 мл | Код=A-2 | Цена=6100 | Остаток=1",
                                          "Шанель Шанс 100 мл | Код=B-1 | Цена=8200 | Остаток=3",
                                          "Ланвин Эклат 30 мл | Код=B-2 | Цена=2500 | Остаток=5"};
  // The stored totals agree with the products: 7300 + 6100 + 8200 + 2500 = 24100 and 2 + 1 + 3 + 5
  // = 11, with 10700 for the second section. In the first case the totals row has no word to know
  // it by, just formulas. In the two-level header the merged "Цена" covers two columns, which must
  // come out as two separate prices.
  struct Case {
    const char* shape;
    std::string sheet;
    std::vector<std::string> want;
  } cases[] = {
      {"sections merged across the row, totals by a formula",
       worksheet("", head + xmlRow(2, {"Мужская парфюмерия"}) + products1 + xmlRow(5, {"Женская парфюмерия"}) +
                         products2 + xmlRow(8, {"", "", "=SUM(C3:C7)|24100", "=SUM(D3:D7)|11"}),
                 R"(<mergeCells count="2"><mergeCell ref="A2:D2"/><mergeCell ref="A5:D5"/></mergeCells>)"),
       sectioned},
      {"sections unmerged, totals by a word, a subtotal",
       worksheet("", head + xmlRow(2, {"Мужская парфюмерия"}) + products1 + xmlRow(5, {"Женская парфюмерия"}) +
                         products2 + xmlRow(8, {"Итого по разделу:", "", "#10700"}) +
                         xmlRow(9, {"Всего", "", "#24100", "#11"}),
                 ""),
       sectioned},
      {"the titles repeated on every page",
       worksheet("", head + products1 + xmlRow(5, {"Наименование", "Код", "Цена", "Остаток"}) + products2, ""), plain},
      {"hidden rows and columns",
       worksheet(R"(<cols><col min="5" max="5" hidden="1"/></cols>)",
                 head + products1 + xmlRow(5, {"Снят с продажи", "X-1", "#1", "#0"}, R"( hidden="1")") +
                     xmlRow(6, {"Шанель Шанс 100 мл", "B-1", "#8200", "#3", "#999"}) +
                     xmlRow(7, {"Ланвин Эклат 30 мл", "B-2", "#2500", "#5", "#998"}),
                 ""),
       plain},
      {"a two-level header",
       worksheet("", xmlRow(1, {"Наименование", "Цена", "", "Остаток"}) + xmlRow(2, {"", "опт", "розница"}) +
                         xmlRow(3, {"Диор Саваж 100 мл", "#7300", "#8900", "#2"}) +
                         xmlRow(4, {"Шанель Блю 50 мл", "#6100", "#7500", "#1"}),
                 R"(<mergeCells count="1"><mergeCell ref="B1:C1"/></mergeCells>)"),
       {"Диор Саваж 100 мл | Цена=7300 | Цена розница=8900 | Остаток=2",
        "Шанель Блю 50 мл | Цена=6100 | Цена розница=7500 | Остаток=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    auto parts = workbookParts(c.sheet);
    auto book = ReadSpreadsheet(makeZip(dir, parts), "прайс.xlsx");
    ASSERT_TRUE(book) << book.error().text();
    EXPECT_EQ(landed(*book), c.want);
  }
}

// Merged ranges count against the cell bound: a range over the whole sheet, or a great many of
// them, end in the message instead of hours of work.
TEST(SheetsReadTest, MergedRangesCountAgainstTheCellBound) {
  testing::TempDir dir;
  std::string rows, merges;
  for (int r = 1; r <= 1500; ++r) rows += xmlRow(r, {"товар " + std::to_string(r), "#1"});
  // 3 000 cells of values, and 1 500 more from the range.
  std::string wide = worksheet("", rows, R"(<mergeCells count="1"><mergeCell ref="A1:ALL20001"/></mergeCells>)");
  // The range starts at C1, which has no value, and the sheet has just two filled cells. So it's
  // the number and size of the ranges that must trip the bound here, not the values they spread.
  for (int i = 0; i < 5000; ++i) merges += R"(<mergeCell ref="C1:XFD1048576"/>)";
  std::string many = worksheet("", xmlRow(1, {"a", "b"}), "<mergeCells>" + merges + "</mergeCells>");
  ReadLimits limits;
  // The bound lies between the parts and their sum for the first sheet: 3000 values fit, 1500
  // cells from the range would fit too, but 4500 together don't. A reader that counted the two
  // separately would let it through.
  limits.maxCells = 4000;
  for (const std::string& sheet : {wide, many}) {
    auto book = ReadSpreadsheet(makeZip(dir, workbookParts(sheet)), "прайс.xlsx", limits);
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error().text(), tooManyCellsText(4000));
  }
}

// Text tables built to exhaust the reader: one endless line, one endless cell, one endless row
// of cells. Each ends in a message naming the line, with the progress told on the way (at least
// every 64 KB, so a stop is answered as quickly).
TEST(SheetsReadTest, HostileTextTablesEndWithinBounds) {
  ReadLimits shortLines;
  // The line bound is set to 1 MB and the cell bound above it to 2 MB, so the long line meets the
  // line bound first and the message to expect is certain.
  shortLines.maxLineBytes = 1 << 20;
  shortLines.maxCellBytes = 2 << 20;
  std::string longLine = "Название;Цена\nA;1\n";
  while (longLine.size() < (3u << 20)) longLine += "слово, ";
  std::string hugeCell = "Название;Цена\nA;1\nB;\"" + std::string(3u << 20, 'x') + "\";2\n";
  // 20000 separators make 20001 cells, more than the 16384 columns allowed, in a line of just
  // about 20 KB.
  std::string wideRow = "Название;Цена\n" + std::string(20000, ';') + "x\n";
  struct Case {
    const char* shape;
    std::string csv;
    ReadLimits limits;
    std::string message;
  } cases[] = {
      {"one line", longLine, shortLines, lineTooLongText(3, 1 << 20)},
      {"one cell", hugeCell, {}, cellTooLongText(3, 1 << 20)},
      {"one row of cells", wideRow, {}, rowTooWideText(2, 16384)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    int64_t last = 0, widestGap = 0, calls = 0;
    // The callback records the largest step between two reports, starting from 0, so a long
    // silence before the first report counts too.
    auto book = ReadSpreadsheet(c.csv, "a.csv", c.limits, [&](int64_t done, int64_t) {
      widestGap = std::max(widestGap, done - last);
      last = done;
      ++calls;
      return true;
    });
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error().text(), c.message);
    // The short wide row may end before much is reported. The other two texts run for about 1 MB
    // before they fail, and at one report per 64 KB that is around 16, so more than ten is a
    // modest demand.
    if (c.csv.size() > (1u << 20)) {
      EXPECT_GT(calls, 10);
    }
    // The few bytes on top let a step end slightly past the 64 KB mark.
    EXPECT_LE(widestGap, 64 * 1024 + 8);
  }
}

// A value longer than a spreadsheet cell holds lands nowhere: not as a name, not as a misfit text.
TEST(SheetsReadTest, AnEndlessValueIsNoName) {
  // 40960 characters are far below the reader's bound of 1 MB for a cell, so the file reads
  // without an error and the value has to be turned away later, in the preparation.
  std::string csv = "Название;Цена\n" + std::string(40 * 1024, 'x') + ";5\nB;6\n";
  auto book = ReadSpreadsheet(csv, "a.csv");
  ASSERT_TRUE(book) << book.error().text();
  std::vector<Field> columns = PresetFields("");
  PreparedImport prepared = PrepareImport(book->sheets[0], PlanImport(book->sheets[0], columns), columns, {});
  // The product stays, with an empty name, so that its price isn't lost along with the long value.
  ASSERT_EQ(prepared.rows.size(), 2u);
  EXPECT_EQ(prepared.rows[0].Name, "");
  // The value is counted once as a misfit and once as too long, and the check below makes sure
  // that no extra text column was opened for it.
  EXPECT_EQ(prepared.misfits, 1);
  EXPECT_EQ(prepared.tooLongValues, 1);
  EXPECT_TRUE(prepared.newColumns.empty());
}

// A large text in a single-byte charset is converted piece by piece: the same text comes out, and
// a stop is answered before the rows are read.
TEST(SheetsReadTest, ALargeTextIsConvertedAnsweringAStop) {
  std::string text = russianPriceList();
  while (text.size() < (6u << 20)) text += russianPriceList().substr(text.find('\n') + 1);
  // In KOI8-R a Cyrillic letter is one byte instead of two, so the file is smaller than the text
  // it came from. Progress is told in bytes of the file, which is why the total is compared with
  // this size.
  std::string bytes = encoded(text, "KOI8-R");
  std::string charset = "KOI8-R";
  std::vector<int64_t> reported;
  auto decoded = DecodeText(bytes, charset, [&](int64_t done, int64_t total) {
    EXPECT_EQ(total, static_cast<int64_t>(bytes.size()));
    reported.push_back(done);
    return true;
  });
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of several megabytes.
  EXPECT_TRUE(*decoded == text);
  // A single report would mean that the whole text was converted in one go, with no chance to stop
  // in between.
  EXPECT_GE(reported.size(), 2u);
  auto stopped = ReadSpreadsheet(bytes, "прайс.csv", {}, [&](int64_t, int64_t total) {
    EXPECT_EQ(total, static_cast<int64_t>(bytes.size()));  // still converting, not yet parsing
    return false;
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isCancelled(stopped.error()));
}

// A stop is answered while a large part is being unpacked, before its rows are read.
TEST(SheetsReadTest, AStopIsAnsweredWhileUnpacking) {
  testing::TempDir dir;
  std::string rows;
  // About 3 MB of rows, enough for the unpacking to ask more than once.
  for (int r = 1; r <= 2000; ++r) rows += xmlRow(r, {std::string(1500, 'a'), "#1"});
  std::string file = makeZip(dir, workbookParts(worksheet("", rows, "")));
  int calls = 0;
  // The first ask is allowed and the second refused. The count of exactly 2 below then proves that
  // the reader stopped there and didn't ask again.
  auto book = ReadSpreadsheet(file, "a.xlsx", {}, [&](int64_t, int64_t) { return ++calls < 2; });
  ASSERT_FALSE(book);
  EXPECT_TRUE(isCancelled(book.error()));
  EXPECT_EQ(calls, 2);
}

// Each kind of row left out is counted, and can be let in: hidden rows and columns come back,
// sections become products of their own, totals too.
TEST(SheetsReadTest, RowsLeftOutCanBeLetIn) {
  testing::TempDir dir;
  // The sheet has one row of each kind: header, section, product, hidden row and total. The stored
  // total 7301 includes the price 1 of the hidden row.
  std::string sheetXml = worksheet(
      R"(<cols><col min="3" max="3" hidden="1"/></cols>)",
      xmlRow(1, {"Наименование", "Цена", "Склад"}) + xmlRow(2, {"Мужская парфюмерия"}) +
          xmlRow(3, {"Диор Саваж", "#7300", "полка 1"}) + xmlRow(4, {"Скрытый товар", "#1", "полка 2"}, R"( hidden="1")") +
          xmlRow(5, {"Итого", "=SUM(B3:B4)|7301"}),
      R"(<mergeCells count="1"><mergeCell ref="A2:C2"/></mergeCells>)");
  auto book = ReadSpreadsheet(makeZip(dir, workbookParts(sheetXml)), "прайс.xlsx");
  ASSERT_TRUE(book) << book.error().text();
  const Sheet& sheet = book->sheets[0];
  std::vector<Field> columns = PresetFields("");
  ImportPlan plan = PlanImport(sheet, columns);
  PreparedImport prepared = PrepareImport(sheet, plan, columns, {});
  ASSERT_EQ(prepared.rows.size(), 1u);
  // rowsOfKind counts the rows recognised as a kind, and leftOutRows those that were really
  // dropped. With the default plan the section is in both.
  EXPECT_EQ(prepared.rowsOfKind[static_cast<size_t>(RowKind::Section)], 1);
  EXPECT_EQ(prepared.leftOutRows[static_cast<size_t>(RowKind::Section)], 1);
  EXPECT_EQ(prepared.leftOutRows[static_cast<size_t>(RowKind::Total)], 1);
  EXPECT_EQ(prepared.leftOutRows[static_cast<size_t>(RowKind::Hidden)], 1);
  EXPECT_EQ(plan.targets[2].kind, ColumnTarget::Kind::Skip);  // the hidden column

  // The last argument asks for hidden rows and columns to be taken like the others. They are then
  // no longer marked as hidden at all, so the count checked at the end is 0.
  ImportPlan all = PlanImport(sheet, columns, true);
  // Sections and totals are still recognised, but with all the flags off none of them is dropped,
  // and each becomes a product named by its first cell.
  all.leaveOut.fill(false);
  PreparedImport everything = PrepareImport(sheet, all, columns, {});
  std::vector<std::string> names;
  for (const auto& row : everything.rows) names.push_back(row.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Мужская парфюмерия", "Диор Саваж", "Скрытый товар", "Итого"}));
  EXPECT_EQ(all.targets[2].kind, ColumnTarget::Kind::New);
  EXPECT_EQ(everything.rowsOfKind[static_cast<size_t>(RowKind::Hidden)], 0);
}

// Text tables: the separators of a column's numbers are told from all of its values; a quote
// left open is an error that names its line.
TEST(SheetsReadTest, CsvValuesLandAsWritten) {
  // The same "2,500" means two things. Next to "1,234.50" the comma must group thousands, so it's
  // 2500; next to "12,5" it must be the decimal sign, so it's 2.5. In the same way "2.500" is 2500
  // below "1.234.567,50".
  struct Case {
    std::string csv;
    std::vector<std::string> want;  // products as landed, or the error as the only line
  } cases[] = {
      {"Наименование,Цена\nA,\"2,500\"\nB,\"1,234.50\"\nC,7\n", {"A | Цена=2500", "B | Цена=1234.5", "C | Цена=7"}},
      {"Наименование;Цена\nA;2,500\nB;12,5\n", {"A | Цена=2.5", "B | Цена=12.5"}},
      {"Наименование;Цена\nA;1.234.567,50\nB;2.500\n", {"A | Цена=1234567.5", "B | Цена=2500"}},
      {"Наименование;Цена\nA;1 234,50 ₽\nB;-7,5\n", {"A | Цена=1234.5", "B | Цена=-7.5"}},
      {"Наименование;Поступление;Цена\nA;2024/03/15;1\nB;2024/03/16;2\n",
       {"A | Цена=1 | Поступление=15.03.2024", "B | Цена=2 | Поступление=16.03.2024"}},
      {"Наименование;Цена\nA;1\nB;\"2\nC;3\n", {"кавычка в строке 3 не закрыта до конца файла: файл обрезан или повреждён"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    auto book = ReadSpreadsheet(c.csv, "прайс.csv");
    if (!book) {
      // An error is compared as a one-line list, so a case that expected products fails here with
      // the message shown, rather than on a missing workbook.
      EXPECT_EQ(std::vector<std::string>{book.error().text()}, c.want);
      continue;
    }
    EXPECT_EQ(landed(*book), c.want);
  }
}

TEST(SheetsReadTest, SerialDates) {
  EXPECT_EQ(SerialDateText(1, false), "01.01.1900");
  EXPECT_EQ(SerialDateText(59, false), "28.02.1900");
  // Serial 59 is the 28th of February and 61 the first of March, though 1900 had no 29th: the 1900
  // date system counts that day as serial 60. Days before the gap and after it therefore need
  // different offsets. The second argument picks the system that starts in 1904, where 0 is the
  // first day.
  EXPECT_EQ(SerialDateText(61, false), "01.03.1900");
  EXPECT_EQ(SerialDateText(45366, false), "15.03.2024");
  EXPECT_EQ(SerialDateText(0, true), "01.01.1904");
}

// Files that are not tables, or are built to exhaust the reader: a message, never a hang or a
// crash.
TEST(SheetsReadTest, HostileFilesGiveAMessage) {
  testing::TempDir dir;
  std::string bigPart(int64_t{40} << 20, ' ');  // 40 MB of blanks pack into a few kilobytes
  auto bomb = workbookParts(sheetXml(""));
  bomb["xl/worksheets/sheet1.xml"] = sheetXml(bigPart);
  // The archive itself is small, so a limit on the file's size wouldn't stop it. The size after
  // unpacking has to be watched.
  std::string bombZip = makeZip(dir, bomb);

  static constexpr char pngHead[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0";
  // The length is given explicitly because the bytes contain zeros: built from the pointer alone,
  // the string would end at the first of them. One is taken off for the terminator of the literal.
  std::string png(pngHead, sizeof pngHead - 1);

  // The content decides, not the name: the picture is called .csv and is still refused as no
  // table. The cut archive loses its end, where a zip file keeps its directory, while zip.xlsx is
  // whole but has no workbook in it. The last case is a good archive around XML that breaks off.
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"bomb.xlsx", bombZip, packedTooBigText()},
      {"picture.csv", png, notATableText()},
      {"old.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(512, '\0'), encryptedText()},
      {"cut.xlsx", bombZip.substr(0, bombZip.size() / 2), damagedText()},
      {"zip.xlsx", makeZip(dir, {{"readme.txt", "hello"}}), notATableText()},
      {"doc.ods", makeZip(dir, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}}), odsText()},
      {"empty.csv", "  \n\n", "файл пуст"},
      {"broken.xlsx", makeZip(dir, workbookParts("<worksheet><sheetData><row>")), damagedText()},
  };
  for (const Case& c : cases) {
    auto book = ReadSpreadsheet(c.bytes, c.name);
    ASSERT_FALSE(book) << c.name;
    EXPECT_EQ(book.error().text(), c.message) << c.name;
  }
}

TEST(SheetsReadTest, AFolderOrAMissingFileIsNoTable) {
  testing::TempDir dir;
  // The second path is never created, and the first is the directory itself, which exists but
  // can't be read as a file. Both must give the same message.
  for (const std::string& path : {dir.path().string(), dir.file("нет.csv")}) {
    auto book = ReadSpreadsheetFile(path);
    ASSERT_FALSE(book) << path;
    EXPECT_EQ(book.error().text(), "не удалось открыть файл");
  }
}

TEST(SheetsReadTest, AMillionEmptyRowsReadAsNone) {
  testing::TempDir dir;
  std::string rows;
  // These rows have a number but no cells. They must cost little and leave nothing behind.
  for (int r = 1; r <= 1'000'000; ++r) rows += "<row r=\"" + std::to_string(r) + "\"/>";
  rows += R"(<row r="1000001"><c r="A1000001" t="inlineStr"><is><t>последняя</t></is></c></row>)";
  auto book = ReadXlsx(makeZip(dir, workbookParts(sheetXml(rows))), {}, {});
  ASSERT_TRUE(book) << book.error().text();
  // The filled row 1000001 comes out at index 0, so a position in rows is not the row number of
  // the sheet.
  ASSERT_EQ(book->sheets[0].rows.size(), 1u);
  EXPECT_EQ(book->sheets[0].rows[0][0].text, "последняя");
}

TEST(SheetsReadTest, LimitsAndCancelStopTheRead) {
  std::string csv;
  for (int i = 0; i < 50'000; ++i) csv += "товар " + std::to_string(i) + ";" + std::to_string(i) + "\n";
  ReadLimits small;
  // 50000 lines against a bound of 1000: the error must come back instead of a table cut to the
  // first 1000 rows.
  small.maxRows = 1000;
  auto tooMany = ReadSpreadsheet(csv, "a.csv", small);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "в таблице больше 1 000 строк: разделите её на части");

  // The limits are reset first, so that the row bound from the step above can't be what stops this
  // read.
  small = {};
  small.maxFileBytes = 1000;
  auto tooBig = ReadSpreadsheet(csv, "a.csv", small);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), tooBigText(1000));

  int calls = 0;
  // The count is 1 at the first ask, and 1 < 1 is false, so the read is refused at once.
  auto stopped = ReadSpreadsheet(csv, "a.csv", {}, [&](int64_t, int64_t) { return ++calls < 1; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isCancelled(stopped.error()));
}

// A stop asked for in any long step ends the work with the cancelled result, not a full one: the
// UTF-8 check of the whole text (detected or given), the charset detection, a workbook sheet
// between its unpacking, its parse and its rows, the plan and the preparation of many rows.
TEST(SheetsReadTest, AStopIsAnsweredInEveryStep) {
  // The returned callback keeps a reference to the caller's counter, so the counter has to outlive
  // the call it's passed to. A count of 1 afterwards shows both that the step asked and that it
  // ended at the first refusal.
  auto stopAtOnce = [](int& calls) {
    return [&calls](int64_t, int64_t) {
      ++calls;
      return false;
    };
  };
  std::string text = russianPriceList();
  while (text.size() < (3u << 20)) text += russianPriceList().substr(text.find('\n') + 1);
  // An empty charset leaves the choice to the detection, and "UTF-8" names it. The two take
  // different ways to the check of the text, and both must be stoppable.
  for (std::string charset : {"", "UTF-8"}) {
    SCOPED_TRACE("UTF-8 check, charset \"" + charset + "\"");
    int calls = 0;
    auto decoded = DecodeText(text, charset, stopAtOnce(calls));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(isCancelled(decoded.error()));
    EXPECT_EQ(calls, 1);
  }
  {
    // Smaller than a piece of the conversion: only the detection's asks can stop it.
    SCOPED_TRACE("charset detection");
    std::string charset;
    int calls = 0;
    auto decoded = DecodeText(encoded(russianPriceList(), "CP1251"), charset, stopAtOnce(calls));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(isCancelled(decoded.error()));
    EXPECT_EQ(calls, 1);
  }

  {
    SCOPED_TRACE("a workbook sheet between its steps");
    testing::TempDir dir;
    std::string rows;
    for (int r = 1; r <= 50; ++r) rows += xmlRow(r, {"товар " + std::to_string(r), "#" + std::to_string(r)});
    std::string file = makeZip(dir, workbookParts(worksheet("", rows, "")));
    // Only the asks between steps (total 0) stop: the unpacking's progress goes on.
    int betweenSteps = 0;
    auto book = ReadSpreadsheet(file, "a.xlsx", {}, [&](int64_t, int64_t total) {
      if (total != 0) return true;
      ++betweenSteps;
      return false;
    });
    ASSERT_FALSE(book);
    EXPECT_TRUE(isCancelled(book.error()));
    EXPECT_EQ(betweenSteps, 1);
  }

  Sheet sheet;
  sheet.rows.push_back({Cell::ofText("Наименование"), Cell::ofText("Код"), Cell::ofText("Цена")});
  // The sheet is built in memory, with no file to read, so that the stops below can come just from
  // the plan or the preparation. 20000 products are enough for both to ask.
  for (int i = 0; i < 20000; ++i) {
    sheet.rows.push_back({Cell::ofText("Туалетная вода " + std::to_string(i)), Cell::ofText(std::to_string(100000 + i)),
                          Cell::ofNumber(1000 + i)});
  }
  std::vector<Field> columns = PresetFields("perfume");
  {
    SCOPED_TRACE("the plan");
    int calls = 0;
    // Given a callback, PlanImport returns a result that may be an error. Without one, as a few
    // lines below, it gives the plan directly, as there is nobody to stop it.
    auto plan = PlanImport(sheet, columns, false, stopAtOnce(calls));
    ASSERT_FALSE(plan);
    EXPECT_TRUE(isCancelled(plan.error()));
    EXPECT_EQ(calls, 1);
  }
  ImportPlan plan = PlanImport(sheet, columns);
  for (ImportMode mode : {ImportMode::Add, ImportMode::Update}) {
    SCOPED_TRACE(mode == ImportMode::Add ? "the preparation" : "the preparation of an update");
    plan.mode = mode;
    int calls = 0;
    auto prepared = PrepareImport(sheet, plan, columns, {}, {}, stopAtOnce(calls));
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(isCancelled(prepared.error()));
    EXPECT_EQ(calls, 1);
  }

  // Let go on, the plan and the preparation are those made without progress, told all the way.
  plan.mode = ImportMode::Add;
  // Both runs below write to the same two variables, so at the end they hold the figures of the
  // latest report, whichever run made it.
  int64_t last = -1, total = 0;
  auto told = [&](int64_t done, int64_t whole) {
    EXPECT_LE(done, whole);
    last = done;
    total = whole;
    return true;
  };
  auto planned = PlanImport(sheet, columns, false, told);
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->targets.size(), plan.targets.size());
  for (size_t c = 0; c < plan.targets.size(); ++c) {
    EXPECT_EQ(planned->targets[c].kind, plan.targets[c].kind);
    EXPECT_EQ(planned->targets[c].key, plan.targets[c].key);
  }
  auto prepared = PrepareImport(sheet, plan, columns, {}, {}, told);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->rows.size(), 20000u);
  EXPECT_EQ(prepared->rows.back().Name, PrepareImport(sheet, plan, columns, {}).rows.back().Name);
  // Written in whole numbers, this asks that the last report lie above 90 % of the total: for a
  // total of 1000, at least 901.
  EXPECT_GT(last * 10, total * 9);
}

// Percents land as the percent seen (15 for 15 %), from a percent format or written so in a text
// table; the column is marked, and taken as fractions when asked, they land as 0.15. Money lands
// as the amount, its column marked too.
TEST(SheetsReadTest, PercentsLandAsSeenOrAsFractions) {
  auto csv = ReadSpreadsheet("Наименование;Скидка;Цена\nАльфа;15 %;100\nБета;7,5%;200\nГамма;100 %;300\n", "a.csv");
  ASSERT_TRUE(csv) << csv.error().text();
  // The same table built from cells, as a percent format would give them. ofPercent takes the
  // percent as seen, 15 and not 0.15, so both sheets must lead to the same results.
  Sheet formatted;
  formatted.rows = {{Cell::ofText("Наименование"), Cell::ofText("Скидка"), Cell::ofText("Цена")},
                    {Cell::ofText("Альфа"), Cell::ofPercent(15), Cell::ofNumber(100)},
                    {Cell::ofText("Бета"), Cell::ofPercent(7.5), Cell::ofNumber(200)},
                    {Cell::ofText("Гамма"), Cell::ofPercent(100), Cell::ofNumber(300)}};
  std::vector<Field> columns = PresetFields("perfume");
  for (const Sheet* sheet : std::vector<const Sheet*>{&csv->sheets[0], &formatted}) {
    SCOPED_TRACE(sheet == &formatted ? "percent format" : "text table");
    ImportPlan plan = PlanImport(*sheet, columns);
    // There is one flag per column, in the order of the sheet, so here the middle column alone is
    // marked.
    ASSERT_EQ(plan.percentShown, (std::vector<bool>{false, true, false}));
    ASSERT_EQ(plan.targets[1].kind, ColumnTarget::Kind::New);
    EXPECT_EQ(plan.targets[1].field.Type, std::string(field_type::Number));
    auto discounts = [&](const ImportPlan& p) {
      PreparedImport prepared = PrepareImport(*sheet, p, columns, {});
      std::vector<std::string> out;
      // The discount has no preset column and is the first of the new ones, so its key is taken
      // from there. The result of find is dereferenced unchecked, so every row of the sample must
      // have a discount.
      for (const auto& row : prepared.rows) out.push_back(FormatValue(*row.Attrs.find(prepared.newColumns[0].Key)));
      EXPECT_EQ(prepared.misfits, 0);
      return out;
    };
    EXPECT_EQ(discounts(plan), (std::vector<std::string>{"15", "7.5", "100"}));
    // The switch is set per column and takes effect in the preparation, so the same plan can be
    // used again: 7.5 becomes 0.075 and 100 becomes 1.
    plan.percentAsFraction[1] = true;
    EXPECT_EQ(discounts(plan), (std::vector<std::string>{"0.15", "0.075", "1"}));
  }

  // Three ways of writing roubles, with a space between thousands in one amount and a decimal
  // comma in another. The sign is taken off and the plain number lands.
  auto money = ReadSpreadsheet("Наименование;Цена;Остаток\nАльфа;1 500 ₽;3\nБета;990 руб.;4\nГамма;12,50 р.;5\n", "a.csv");
  ASSERT_TRUE(money) << money.error().text();
  Sheet formattedMoney;
  formattedMoney.rows = {{Cell::ofText("Наименование"), Cell::ofText("Цена"), Cell::ofText("Остаток")},
                         {Cell::ofText("Альфа"), Cell::ofCurrency(1500), Cell::ofNumber(3)},
                         {Cell::ofText("Бета"), Cell::ofCurrency(990), Cell::ofNumber(4)},
                         {Cell::ofText("Гамма"), Cell::ofCurrency(12.5), Cell::ofNumber(5)}};
  for (const Sheet* sheet : std::vector<const Sheet*>{&money->sheets[0], &formattedMoney}) {
    SCOPED_TRACE(sheet == &formattedMoney ? "currency format" : "text table with signs");
    ImportPlan plan = PlanImport(*sheet, columns);
    EXPECT_EQ(plan.currencyShown, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(plan.percentShown, (std::vector<bool>{false, false, false}));
    PreparedImport prepared = PrepareImport(*sheet, plan, columns, {});
    std::vector<std::string> prices;
    // The price goes to a preset column, so it's found by the fixed key instead of through the new
    // columns.
    for (const auto& row : prepared.rows) prices.push_back(FormatValue(*row.Attrs.find("price")));
    EXPECT_EQ(prices, (std::vector<std::string>{"1500", "990", "12.5"}));
  }
}

// A large sheet's rows are parsed piece by piece: every row comes, rows across the pieces' seams
// included, and a stop is answered between the pieces.
TEST(SheetsReadTest, ALargeSheetIsParsedInPieces) {
  testing::TempDir dir;
  std::string rows;
  // More than 1000 bytes a row makes over 6 MB of rows. The number in the second column equals the
  // row number, so a row lost, doubled or torn at a seam shows in the loop below.
  for (int r = 1; r <= 6000; ++r) rows += xmlRow(r, {"товар " + std::to_string(r) + " " + std::string(1000, 'a'), "#" + std::to_string(r)});
  // The merged range covers the last two rows, and both have a value of their own. The loop
  // expects 6000 in the last one, so the merge must not overwrite it with 5999.
  std::string sheetXml = worksheet("", rows, R"(<mergeCells count="1"><mergeCell ref="B5999:B6000"/></mergeCells>)");
  std::string file = makeZip(dir, workbookParts(sheetXml));
  // The pieces are told after the sheet's part is unpacked and its frame parsed (asks of total 0).
  bool unpacked = false;
  int pieces = 0;
  auto book = ReadSpreadsheet(file, "a.xlsx", {}, [&](int64_t, int64_t total) {
    // Reports with a total come from the unpacking as well as from the parsing. The first ask with
    // total 0 lies between the two, so reports are counted as pieces only after it.
    if (total == 0) unpacked = true;
    else pieces += unpacked;
    return true;
  });
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_GE(pieces, 2);
  const Sheet& sheet = book->sheets[0];
  ASSERT_EQ(sheet.rows.size(), 6000u);
  for (size_t r = 0; r < sheet.rows.size(); ++r) {
    ASSERT_EQ(sheet.rows[r][1].number, static_cast<double>(r + 1)) << r;
  }
  // The length is in bytes: five Cyrillic letters take 10, the space 1 and the digits 4, which
  // makes 15.
  EXPECT_EQ(sheet.rows[5999][0].text.substr(0, 15), "товар 6000");

  // The flag is still set from the first read. Left so, the second read would be refused during
  // the unpacking instead of at its first piece.
  unpacked = false;
  int asked = 0;
  auto stopped = ReadSpreadsheet(file, "a.xlsx", {}, [&](int64_t, int64_t total) {
    if (total == 0) unpacked = true;
    // Everything up to the first piece is let through, and that piece is refused. The count of 1
    // shows that no other piece was begun.
    if (total == 0 || !unpacked) return true;
    ++asked;
    return false;
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isCancelled(stopped.error()));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace vemra::sheets
