// Price tags: the barcode chosen for a code, where tags lie on a sheet and parts within a tag,
// names wrapped without cutting words, copies, prices and the remembered choices.

#include <gtest/gtest.h>

#include <random>

#include "core/labels/barcode.h"
#include "core/labels/tag_layout.h"

namespace vemra::labels {
namespace {

// Only 12 and 13 digit codes are taken as EAN-13, so a 14 digit number goes to Code 128 as it
// stands. The check digit weighs digits 1 and 3 alternately: for 400638133393 the sum is 20 + 3 *
// 23 = 89, and 1 brings it to 90. That is why the same code ending in 2 is refused instead of
// falling back to Code 128.
TEST(Barcode, TheSymbologyAndDataForEachKindOfCode) {
  struct Case {
    std::string code;
    bool ok;
    Symbology symbology;
    std::string data;    // what the bars encode
    std::string error;   // a part of the refusal
  } cases[] = {
      {"400638133393", true, Symbology::Ean13, "4006381333931", ""},    // 12 digits: check digit added
      {"4006381333931", true, Symbology::Ean13, "4006381333931", ""},   // 13 digits, right check digit
      {" 5901234123457 ", true, Symbology::Ean13, "5901234123457", ""}, // blanks around it
      {"000000000000", true, Symbology::Ean13, "0000000000000", ""},
      {"4006381333932", false, {}, "", "неверная контрольная цифра штрихкода EAN-13 (последней должна быть 1)"},
      {"00042", true, Symbology::Code128, "00042", ""},                 // short numeric
      {"12345678901234567890123", true, Symbology::Code128, "12345678901234567890123", ""},
      {"40063813339311", true, Symbology::Code128, "40063813339311", ""},  // 14 digits
      {"AB-12x/7", true, Symbology::Code128, "AB-12x/7", ""},
      {"код7", false, {}, "", "только латинские буквы, цифры и знаки"},
      {"", false, {}, "", "нет кода"},
      {std::string(49, '7'), false, {}, "", "слишком длинный"},
  };
  for (const auto& c : cases) {
    auto plan = PlanBarcode(c.code);
    ASSERT_EQ(plan.has_value(), c.ok) << c.code;
    // A refused plan holds no value, so the row stops here, before the checks below dereference
    // it. Only a part of the message is compared, which leaves its wording free to grow.
    if (!c.ok) {
      EXPECT_NE(plan.error().text().find(c.error), std::string::npos)
          << c.code << ": " << plan.error().text();
      continue;
    }
    EXPECT_EQ(plan->symbology, c.symbology) << c.code;
    // The data may differ from the code typed: blanks are trimmed and a missing check digit is
    // appended.
    EXPECT_EQ(plan->data, c.data) << c.code;
    // The standards' quiet zones: 11 and 7 modules for EAN-13, 10 either side for Code 128.
    EXPECT_EQ(plan->quietLeft, c.symbology == Symbology::Ean13 ? 11 : 10);
    EXPECT_EQ(plan->quietRight, c.symbology == Symbology::Ean13 ? 7 : 10);
  }
  EXPECT_TRUE(IsValidEan13("5901234123457"));
  EXPECT_FALSE(IsValidEan13("5901234123458"));
  // Twelve digits are not a valid EAN-13 here, although PlanBarcode accepts them and completes
  // them.
  EXPECT_FALSE(IsValidEan13("590123412345"));
}

TEST(Barcode, BarsSpanTheSymbolsModules) {
  // EAN-13 is 95 modules wide: 3 + 42 + 5 + 42 + 3, 30 bars. Code 128: symbols of 11 modules
  // (start, data, check) and the stop's 13.
  auto ean = EncodeBars(PlanBarcode("4006381333931").value());
  ASSERT_TRUE(ean) << ean.error().text();
  EXPECT_EQ(ean->modules, 95);
  EXPECT_EQ(ean->bars.size(), 30u);
  auto code128 = EncodeBars(PlanBarcode("00042").value());
  ASSERT_TRUE(code128) << code128.error().text();
  EXPECT_EQ((code128->modules - 13) % 11, 0);
  // A lower bound only, 11 * 5 + 13 = 68 modules, so the test does not depend on how the digits
  // are packed into symbols.
  EXPECT_GE(code128->modules, 11 * 5 + 13);
  for (const auto* b : {&*ean, &*code128}) {
    ASSERT_FALSE(b->bars.empty());
    EXPECT_DOUBLE_EQ(b->bars.front().x, 0);
    // The last bar ends exactly at the module count, so modules covers the bars alone; the quiet
    // zones belong to the plan.
    EXPECT_NEAR(b->bars.back().x + b->bars.back().width, b->modules, 1e-6);
    for (size_t i = 1; i < b->bars.size(); ++i) {
      EXPECT_GT(b->bars[i].x, b->bars[i - 1].x + b->bars[i - 1].width - 1e-6);  // apart, in order
    }
  }
  // A 13-digit code zint would refuse never reaches it: the plan refuses it first.
  BarcodePlan wrong{.symbology = Symbology::Ean13, .data = "4006381333932"};
  // This plan is built by hand and skips PlanBarcode, so the refusal has to come from EncodeBars
  // itself.
  EXPECT_FALSE(EncodeBars(wrong));
}

TEST(TagLayout, ASheetOfThreeByEightHasTwentyFourTagsInPlace) {
  const TagPreset* preset = nullptr;
  for (const auto& p : TagPresets()) {
    // The loop binds by reference because the address of the preset itself is kept, and PresetOf
    // is compared with it by pointer further down.
    if (p.code == "a4-3x8") preset = &p;
  }
  ASSERT_NE(preset, nullptr);
  const TagLayout& l = preset->layout;
  ASSERT_TRUE(l.check());
  ASSERT_EQ(l.tagsPerPage(), 24);
  RectMM page{0, 0, 210, 297};
  for (int i = 0; i < 24; ++i) {
    RectMM r = l.tagRect(i);
    // Tags are numbered along the row first: tag 4 is column 1, row 1, at x = 70 and y = 37.5. The
    // 0.5 is half of what eight rows of 37 leave of 297.
    EXPECT_NEAR(r.x, 70.0 * (i % 3), 1e-9) << i;
    EXPECT_NEAR(r.y, 0.5 + 37.0 * (i / 3), 1e-9) << i;
    EXPECT_NEAR(r.w, 70, 1e-9);
    EXPECT_NEAR(r.h, 37, 1e-9);
    EXPECT_TRUE(page.contains(r)) << i;
  }
  EXPECT_EQ(PresetOf(l), preset);
}

TEST(TagLayout, PresetsAndCustomSheetsGiveTheirTagSizes) {
  struct Case {
    std::string code;
    double w, h;
    int perPage;
  } cases[] = {{"a4-3x7", 70, 42.3, 21}, {"a4-4x10", 52.5, 29.7, 40}, {"58x40", 58, 40, 1},
               {"58x30", 58, 30, 1},     {"43x25", 43, 25, 1}};
  for (const auto& c : cases) {
    const TagPreset* preset = nullptr;
    for (const auto& p : TagPresets()) {
      if (p.code == c.code) preset = &p;
    }
    ASSERT_NE(preset, nullptr) << c.code;
    EXPECT_TRUE(preset->layout.check()) << c.code;
    EXPECT_NEAR(preset->layout.tagW(), c.w, 1e-9) << c.code;
    // The height of a preset need not be the paper divided by the rows: seven rows of 42.3 take
    // 296.1 of the 297 mm, while ten rows of 29.7 use it all.
    EXPECT_NEAR(preset->layout.tagH(), c.h, 1e-9) << c.code;
    EXPECT_EQ(preset->layout.tagsPerPage(), c.perPage) << c.code;
  }
  // A sheet of one's own: margins and gaps come off the paper before it is shared out.
  TagLayout own{.cols = 2, .rows = 3, .marginX = 10, .marginY = 8, .gapX = 5, .gapY = 4};
  ASSERT_TRUE(own.check());
  EXPECT_EQ(PresetOf(own), nullptr);
  // Margins count on both sides, gaps only between tags. The width is (210 - 20 - 5) / 2 = 92.5
  // and the height (297 - 16 - 8) / 3 = 91, so tag 5, the last of six, starts at 107.5, 198 and
  // ends at the right and bottom margins.
  RectMM last = own.tagRect(5);
  EXPECT_NEAR(last.x, 10 + 92.5 + 5, 1e-9);
  EXPECT_NEAR(last.y, 8 + 2 * ((297 - 16 - 8) / 3.0 + 4), 1e-9);
  EXPECT_NEAR(last.x + last.w, 200, 1e-9);
  EXPECT_NEAR(last.y + last.h, 289, 1e-9);

  TagLayout tooMany{.cols = 10, .rows = 30};
  // Ten columns and thirty rows leave at most 21 by 9.9 mm for a tag, which is refused as too
  // small.
  auto refused = tooMany.check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("слишком мала"), std::string::npos) << refused.error().text();
  TagLayout label{.sheet = false, .pageW = 20, .pageH = 40};
  EXPECT_FALSE(label.check());
  TagLayout negative{.marginX = -1};
  EXPECT_FALSE(negative.check());
}

TEST(TagLayout, ThePartsOfATagStayInsideItAndApart) {
  for (const auto& p : TagPresets()) {
    for (bool extras : {false, true}) {
      for (bool barcode : {false, true}) {
        double w = p.layout.tagW(), h = p.layout.tagH();
        TagParts parts = ArrangeTag(w, h, extras, barcode);
        RectMM tag{0, 0, w, h};
        // The parts are listed from top to bottom. One that is left out is checked too, so
        // ArrangeTag must give it no height but still a place in this order: an all-zero rectangle
        // would fail for lying above the end of the name.
        const RectMM* order[] = {&parts.name, &parts.extras, &parts.price, &parts.barcode, &parts.digits};
        for (size_t i = 0; i < 5; ++i) {
          EXPECT_TRUE(tag.contains(*order[i])) << p.code << " part " << i;
          if (i > 0) {
            EXPECT_LE(order[i - 1]->y + order[i - 1]->h, order[i]->y + 1e-9) << p.code << " part " << i;
          }
        }
        EXPECT_GE(parts.name.h, 4.0) << p.code;  // room for a line of name at least
        EXPECT_EQ(parts.barcode.h > 0, barcode);
        EXPECT_EQ(parts.extras.h > 0, extras);
      }
    }
  }
}

// Width as a count of characters (code points).
double chars(std::string_view s) {
  double n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "вода" counts 4 for its 8
  // bytes and "…" counts 1 for its 3.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

TEST(WrapWords, LinesFitAndWordsAreCutOnlyBeforeAnEllipsis) {
  struct Case {
    std::string text;
    double width;
    int lines;
    std::vector<std::string> expected;
    bool fits;
  } cases[] = {
      {"aaa bbb ccc", 7, 2, {"aaa bbb", "ccc"}, true},
      {"  aaa   bbb  ", 7, 2, {"aaa bbb"}, true},
      {"aaa bbb ccc ddd eee", 7, 2, {"aaa bbb", "ccc…"}, false},
      {"aaa bbb cc dd", 7, 2, {"aaa bbb", "cc dd"}, true},
      {"aaa bbb cc dd ee", 7, 2, {"aaa bbb", "cc dd…"}, false},
      {"supercalifragilistic", 8, 2, {"superca…"}, false},
      {"ab supercalifragilistic", 8, 3, {"ab", "superca…"}, false},
      {"Туалетная вода Шанель", 10, 3, {"Туалетная", "вода", "Шанель"}, true},
      {"Туалетная вода Шанель", 10, 2, {"Туалетная", "вода…"}, false},
      {"", 10, 2, {}, true},
  };
  for (const auto& c : cases) {
    // The ellipsis has to fit the width as well. At width 7 "ccc ddd" fills the line, so with more
    // to come "ddd" is dropped whole and "ccc…" remains, while "cc dd…" takes 6 and stays. A word
    // broken for being too long ends the text even when lines are left, as in the row with "ab".
    WrappedText w = WrapWords(c.text, c.width, c.lines, chars);
    EXPECT_EQ(w.lines, c.expected) << c.text;
    EXPECT_EQ(w.fits, c.fits) << c.text;
  }

  // Any name: every line fits, and every line is whole words of the name, except that the last
  // may end with "…" after a beginning of a word it could not hold.
  std::mt19937 rng(7);
  const std::vector<std::string> vocabulary = {"Духи", "Chanel", "Bleu", "de", "парфюмерная", "вода",
                                               "100мл", "Тестер-без-крышки-и-коробки", "EDP", "ж"};
  for (int round = 0; round < 500; ++round) {
    std::string name;
    std::vector<std::string> words;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) {
      words.push_back(vocabulary[rng() % vocabulary.size()]);
      name += (i ? " " : "") + words.back();
    }
    // Widths run from 3 to 22, and the longest word of the vocabulary has 27 characters, so
    // wherever it comes up it cannot fit a line whole.
    double width = 3 + rng() % 20;
    int maxLines = 1 + static_cast<int>(rng() % 3);
    WrappedText w = WrapWords(name, width, maxLines, chars);
    ASSERT_LE(static_cast<int>(w.lines.size()), maxLines) << name;
    std::string joined;
    for (size_t i = 0; i < w.lines.size(); ++i) {
      const std::string& line = w.lines[i];
      EXPECT_LE(chars(line), width) << name << " / " << line;
      // No word of the vocabulary contains "…", so finding it at the end of a line always means a
      // cut.
      bool cut = line.ends_with("…");
      EXPECT_TRUE(!cut || (i + 1 == w.lines.size() && !w.fits)) << name;
      // The names have single spaces, so putting one back at each line break makes the result
      // comparable with the name byte for byte. The ellipsis is removed by its size in bytes, not
      // as one character.
      joined += (i ? " " : "") + (cut ? line.substr(0, line.size() - std::string("…").size()) : line);
    }
    if (w.fits) {
      EXPECT_EQ(joined, name);
    } else {
      // What is shown is the name's beginning; a word is broken only when it is the line's only one.
      ASSERT_EQ(name.rfind(joined, 0), 0u) << name << " / " << joined;
      const std::string& last = w.lines.back();
      // The byte after the shown part tells the two kinds of cut apart: a space means the cut fell
      // between words, anything else that it fell inside one.
      bool brokeWord = joined.size() < name.size() && name[joined.size()] != ' ' && !joined.empty() &&
                       joined.back() != ' ';
      if (brokeWord) {
        EXPECT_EQ(last.find(' '), std::string::npos) << name << " / " << last;
      }
    }
  }
}

TEST(Copies, OnePerProductOrTheNumberColumnsValue) {
  Product p;
  p.Attrs = AttrMap{{"stock", 3.0}, {"half", 2.2}, {"zero", 0.0}, {"minus", -4.0}, {"typed", std::string("4")},
                    {"word", std::string("много")}, {"huge", 1e12}};
  struct Case {
    std::string key;
    int64_t copies;
  } cases[] = {{"", 1},      {"stock", 3}, {"half", 3}, {"zero", 0},  {"minus", 0},
               {"typed", 4}, {"word", 0},  {"absent", 0}, {"huge", maxCopies}};
  // An empty key means one copy each, but a key that is absent or holds a word gives 0. Fractions
  // round up, 2.2 to 3, negatives become 0, numbers typed as text are read, and a huge value stops
  // at maxCopies.
  for (const auto& c : cases) EXPECT_EQ(CopiesOf(p, c.key), c.copies) << c.key;
}

TEST(Price, WithGroupsOfDigitsAndTheSign) {
  const std::string nb = "\u00a0";
  struct Case {
    AttrValue value;
    std::string text;
  } cases[] = {
      {1290.0, "1" + nb + "290" + nb + "₽"},
      {99.5, "99,50" + nb + "₽"},
      {1234567.891, "1" + nb + "234" + nb + "567,89" + nb + "₽"},
      {0.0, "0" + nb + "₽"},
      {std::string("350"), "350" + nb + "₽"},
      {std::string("договорная"), ""},
      {AttrValue{}, ""},
  };
  // Kopecks appear only when there are some, and then with two digits: 99.5 gives 99,50 and
  // 1234567.891 gives 567,89 at its end. The spaces are no-break ones, and a value that is not a
  // number gives an empty text.
  for (const auto& c : cases) EXPECT_EQ(FormatPrice(c.value), c.text);
}

TEST(TagSettings, KeptAndReadBackOrDefaultsWhenUnreadable) {
  TagSettings s;
  s.layout = TagLayout{.sheet = false, .pageW = 50, .pageH = 35};
  s.columns = {"brand", "volume"};
  s.copiesKey = "stock";
  EXPECT_EQ(DecodeTagSettings(EncodeTagSettings(s)), s);

  TagSettings defaults = DecodeTagSettings("");
  EXPECT_TRUE(defaults.layout.check());
  EXPECT_EQ(defaults.layout.tagsPerPage(), 24);
  EXPECT_EQ(DecodeTagSettings("{not json"), defaults);
  // This is valid JSON but not an object, so parsing alone is not enough to accept it.
  EXPECT_EQ(DecodeTagSettings("[1,2]"), defaults);
  // A layout that can't be made falls back to the default; the rest is kept.
  auto odd = DecodeTagSettings(R"({"sheet":false,"page":[5,5],"columns":["brand",7],"copies":"stock"})");
  EXPECT_EQ(odd.layout, defaults.layout);
  // Entries are judged one by one: the number 7 is dropped and the string beside it survives.
  EXPECT_EQ(odd.columns, std::vector<std::string>{"brand"});
  EXPECT_EQ(odd.copiesKey, "stock");
}

}  // namespace
}  // namespace vemra::labels
