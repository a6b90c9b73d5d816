/*
 * Runs tables of inputs through the functions that turn typed text into column values and back,
 * with no store or file behind them. Text and a column type go in and a value comes out, with
 * std::monostate standing for an empty cell; formatting goes the other way. Number and yes/no
 * reading are also checked on their own. The tests build their own columns and share no state, so
 * their order doesn't matter.
 */
#include "core/fields/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vemra {
namespace {

// Sets the type alone and leaves every other member at its default, so a case shows what the type
// by itself decides.
Field ofType(std::string_view type) {
  Field f;
  f.Type = type;
  return f;
}

// Blank input gives std::monostate, and a no-break space counts as blank. A bool column keeps only
// a yes: "нет", "0" and the unlisted "✔" come out empty, not as false. Text that fails as a number
// is kept trimmed, so " inf " becomes "inf", while "12 500,75" becomes 12500.75. The two x cases
// are the Latin and the Cyrillic letter.
TEST(Fields, ParseValueByType) {
  struct Case {
    std::string_view type, input;
    AttrValue want;
  } cases[] = {
      {"text", "   ", std::monostate{}},
      {"number", "   ", std::monostate{}},
      {"bool", "\u00a0", std::monostate{}},
      {"bool", "да", true},
      {"bool", "Да", true},
      {"bool", "+", true},
      {"bool", "x", true},
      {"bool", "х", true},
      {"bool", "✓", true},
      {"bool", "1", true},
      {"bool", "true", true},
      {"bool", "нет", std::monostate{}},
      {"bool", "0", std::monostate{}},
      {"bool", "false", std::monostate{}},
      {"bool", "no", std::monostate{}},
      {"bool", "✔", std::monostate{}},
      {"number", "12 500,75", 12500.75},
      {"number", "около 5", std::string("около 5")},
      {"number", " inf ", std::string("inf")},
      {"select", " EDP ", std::string("EDP")},
      {"select", "Cologne", std::string("Cologne")},
      {"date", "31.12.2024", std::string("31.12.2024")},
      {"date", "завтра", std::string("завтра")},
      {"mystery", " as typed ", std::string("as typed")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseValue(c.input, ofType(c.type)), c.want) << c.type << " " << c.input;
  }
}

// False formats as an empty string, just like no value, so the text can't tell the two apart.
// Numbers come out in plain decimals without an exponent, even at 1e21 and 0.0000001.
TEST(Fields, FormatValue) {
  struct Case {
    AttrValue value;
    std::string want;
  } cases[] = {
      {std::monostate{}, ""},
      {100.0, "100"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {1200.75, "1200.75"},
      {0.0000001, "0.0000001"},
      {12500.75, "12500.75"},
      {-3.0, "-3"},
      {1e21, "1000000000000000000000"},
      {true, "да"},
      {false, ""},
      {std::string("EDP"), "EDP"},
      {RawJson{"[1,2]"}, "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.want) << c.want;
}

// Plain spaces are dropped and a comma is the decimal point, so "1 200,50" is 1200.5; a no-break
// space between digits or a dot together with a comma is refused. Too large for a double is a
// failure, too small reads as zero.
TEST(Fields, ParseNum) {
  struct Case {
    std::string_view input;
    bool ok;
    double want;
  } cases[] = {
      {"1 200,50", true, 1200.5},  {"12,5", true, 12.5},      {" 7 ", true, 7},
      {"-3", true, -3},            {"+4.5", true, 4.5},       {"1e3", true, 1000},
      {".5", true, 0.5},           {"5.", true, 5},           {"1e-400", true, 0},
      {"1.234,5", false, 0},       {"12 шт", false, 0},       {"", false, 0},
      {"   ", false, 0},           {"abc", false, 0},         {"1e400", false, 0},
      {"-1e400", false, 0},        {"inf", false, 0},         {"-Infinity", false, 0},
      {"NaN", false, 0},           {"nan(1)", false, 0},      {"0x10", false, 0},
      {"1\u00a0000", false, 0},    {"1..2", false, 0},        {"e5", false, 0},
      {".", false, 0},             {"--1", false, 0},
      // Exponents at the limits of a 64-bit integer: huge stays unreadable, tiny reads as zero.
      {"1e9223372036854775807", false, 0},
      {"1000e9223372036854775807", false, 0},
      {"0.01e-9223372036854775808", true, 0},
  };
  for (const auto& c : cases) {
    auto [n, ok] = parseNum(c.input);
    EXPECT_EQ(ok, c.ok) << c.input;
    // Refused inputs are compared too: they must give 0, so no infinity or NaN leaks out beside ok
    // == false.
    EXPECT_EQ(n, c.want) << c.input;
    EXPECT_TRUE(std::isfinite(n)) << c.input;
  }
}

TEST(Fields, IsTrue) {
  for (std::string_view yes : {"1", "+", "x", "y", "д", "х", "yes", "✓", "true", "да", "Да", "ДА", "YES", "True",
                               "X", "Y", " да\u00a0"}) {
    EXPECT_TRUE(isTrue(yes)) << yes;
  }
  // A word has to match whole, so "yes!" and "д а" are not a yes.
  for (std::string_view no : {"", "0", "нет", "no", "false", "✔", "yes!", "д а"}) EXPECT_FALSE(isTrue(no)) << no;
}

// A pasted value fits a number column only as a number, a yes/no column only as a yes or no word;
// text, list and date columns take anything.
TEST(Fields, ValueFits) {
  // The cases hold references to these columns, which therefore have to outlive the table. Blank
  // text fits number and yes/no columns alike.
  Field number{.Type = std::string(field_type::Number)}, yesNo{.Type = std::string(field_type::Bool)};
  Field text{.Type = std::string(field_type::Text)}, date{.Type = "date"}, unknown{.Type = "колор"};
  struct Case {
    const Field& column;
    std::string_view text;
    bool fits;
  } cases[] = {
      {number, "1 200,50", true}, {number, "  ", true},     {number, "12 шт", false}, {number, "1.234,5", false},
      {number, "inf", false},     {yesNo, "да", true},      {yesNo, "нет", true},      {yesNo, "ЛОЖЬ", true},
      {yesNo, "0", true},         {yesNo, "", true},        {yesNo, "может", false},   {text, "что угодно", true},
      {date, "завтра", true},     {unknown, "12 шт", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueFits(c.text, c.column), c.fits) << c.column.Type << " " << c.text;
}

TEST(Fields, PresetFields) {
  auto keys = [](const std::vector<Field>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.Key);
    return out;
  };
  std::vector<std::string> perfume = {"name",   "code",   "brand",  "volume", "concentration",
                                      "tester", "decant", "gender", "price"};
  std::vector<std::string> basic = {"name", "code", "price"};
  EXPECT_EQ(keys(PresetFields("perfume")), perfume);
  EXPECT_EQ(keys(PresetFields("example")), perfume);
  // Codes match exactly: "Perfume" with a capital falls back to the basic columns, as an empty or
  // unknown code does.
  for (std::string_view code : {"", "Perfume", "grid"}) EXPECT_EQ(keys(PresetFields(code)), basic) << code;

  auto fields = PresetFields("perfume");
  EXPECT_EQ(fields[3].Unit, "мл");
  EXPECT_EQ(fields[3].Type, "number");
  EXPECT_EQ(fields[4].Options, (std::vector<std::string>{"EDP", "EDT", "Parfum", "Extrait", "EDC"}));
  EXPECT_EQ(fields[7].Options, (std::vector<std::string>{"Ж", "М", "Унисекс"}));
  EXPECT_TRUE(fields[8].System);
  EXPECT_TRUE(fields[8].Required);
  EXPECT_FALSE(fields[2].System);
  EXPECT_EQ(fields[2].Parser, "brand");

  // Each call gives its own lists.
  auto again = PresetFields("perfume");
  // The second result was taken before this change; a list shared between calls would make
  // again[4] grow to six options.
  fields[4].Options.push_back("Cologne");
  EXPECT_EQ(again[4].Options.size(), 5u);
}

}  // namespace
}  // namespace vemra
