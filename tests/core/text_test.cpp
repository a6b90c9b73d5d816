/*
 * Checks the text helpers on mixed Latin, Cyrillic and Greek input, on empty strings and on
 * malformed UTF-8, whose broken bytes must come through unchanged.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>

namespace vemra::text {
namespace {

TEST(Text, ToLowerMapsLatinAndCyrillic) {
  EXPECT_EQ(ToLower("Chanel BLEU"), "chanel bleu");
  EXPECT_EQ(ToLower("ШАНЕЛЬ Блю Ёж"), "шанель блю ёж");
  EXPECT_EQ(ToLower(""), "");
  // The literal is split because a hex escape would otherwise take A, B and C as further digits.
  EXPECT_EQ(ToLower("\xff" "ABC"), "\xff" "abc") << "malformed bytes pass through";
  // Every letter of the basic Russian block, and text beyond it that needs the full mapping.
  EXPECT_EQ(ToLower("ЀЁЂЃЄЅІЇЈЉЊЋЌЍЎЏАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"),
            "ѐёђѓєѕіїјљњћќѝўџабвгдежзийклмнопрстуфхцчшщъыьэюя");
  EXPECT_EQ(ToLower("абвѐџ"), "абвѐџ");
  // The last capital sigma becomes the word-final form ς, the first one σ.
  EXPECT_EQ(ToLower("ÉCLAT Ѣ ΣΑΣ"), "éclat ѣ σας");
  EXPECT_EQ(ToLower("Д\xd0"), "д\xd0") << "a cut sequence at the end";
}

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  // The no-break space and the em space take several bytes in UTF-8, so a byte-by-byte ASCII test
  // would leave them.
  EXPECT_EQ(TrimSpace("\u00a0 \t EDP\u2003\n"), "EDP");
  EXPECT_EQ(TrimSpace(" a b "), "a b");
  EXPECT_EQ(TrimSpace("\u00a0\u00a0"), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Text, FoldYoWritesYoAsYe) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ёлка", "елка"}, {"тёплый мёд", "теплый мед"}, {"ъёж", "ъеж"}, {"ьё", "ье"}, {"ёё", "ее"},
      {"ё\xd1", "е\xd1"},  // a malformed last byte stays
      {"chloé", "chloé"}, {"", ""},
  };
  for (auto& c : cases) {
    // FoldYo edits its argument in place; the copy keeps c.in for the failure message.
    std::string s = c.in;
    FoldYo(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(Text, FieldsSplitsAtRunsOfWhiteSpace) {
  auto words = Fields("  edp \u00a0CHANEL\t100  ");
  // Stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "edp");
  EXPECT_EQ(words[1], "CHANEL");
  EXPECT_EQ(words[2], "100");
  EXPECT_TRUE(Fields(" \u00a0 ").empty());
}

}  // namespace
}  // namespace vemra::text
