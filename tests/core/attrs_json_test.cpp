/*
 * Checks the text form of product attributes in both directions: encodeAttrs turns an AttrMap into
 * a JSON object and decodeAttrs parses one back. Both report failure through their result, so each
 * test looks at that before the value. Nested JSON travels as RawJson text, and an absent value
 * has no member at all.
 */
#include "core/store/attrs_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace vemra {
namespace {

TEST(AttrsJson, RoundTripsEveryKindOfValue) {
  // The keys are deliberately unsorted, since the text expected below has them in order. There
  // 100.0 is written as 100, and "gone" leaves no trace.
  AttrMap attrs{{"brand", std::string("Chanel \"Bleu\"\n\\ ё")},
                {"volume", 100.0},
                {"price", 1500.5},
                {"tester", true},
                {"off", false},
                {"extra", RawJson{"{\"a\":[1,2,{\"b\":null}]}"}},
                {"gone", std::monostate{}}};
  auto json = encodeAttrs(attrs);
  ASSERT_TRUE(json);
  auto back = decodeAttrs(*json);
  ASSERT_TRUE(back) << *json;
  const AttrMap stored{{"brand", std::string("Chanel \"Bleu\"\n\\ ё")},
                       {"volume", 100.0},
                       {"price", 1500.5},
                       {"tester", true},
                       {"off", false},
                       {"extra", RawJson{"{\"a\":[1,2,{\"b\":null}]}"}}};
  EXPECT_EQ(*back, stored) << "an absent value is not stored";
  EXPECT_EQ(back->find("gone"), nullptr);
  // The text itself is what other programs read with json_extract: keys in order, plain JSON.
  EXPECT_EQ(*json, R"({"brand":"Chanel \"Bleu\"\n\\ ё","extra":{"a":[1,2,{"b":null}]},"off":false,)"
                   R"("price":1500.5,"tester":true,"volume":100})");
}

TEST(AttrsJson, EmptyMapIsEmptyObject) {
  EXPECT_EQ(encodeAttrs({}).value(), "{}");
  EXPECT_TRUE(decodeAttrs("{}").value().empty());
  EXPECT_TRUE(decodeAttrs(" { } ").value().empty());
}

TEST(AttrsJson, NonFiniteNumbersAreRefused) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    // JSON has no literal for infinity or NaN, so the whole map fails, and the error names the key
    // in quotes.
    auto json = encodeAttrs(AttrMap{{"price", bad}});
    ASSERT_FALSE(json);
    EXPECT_NE(json.error().text().find("\"price\""), std::string::npos);
  }
}

TEST(AttrsJson, ReadsEscapesAndRejectsAnythingButAnObject) {
  auto m = decodeAttrs(R"({"a":"\u0436\ud83d\ude00\t","b":-1.5e2,"c":null,"a2":"x"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::string>(*m->find("a")), "ж😀\t");
  EXPECT_EQ(std::get<double>(*m->find("b")), -150);
  EXPECT_EQ(m->find("c"), nullptr);

  for (std::string_view bad : {"", "[]", "null", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":01}", "{\"a\":1} x",
                               "{\"a\":\"\x01\"}", "{a:1}", "{\"a\":tru}", "not json"}) {
    EXPECT_FALSE(decodeAttrs(bad)) << bad;
  }
  std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_FALSE(decodeAttrs(deep)) << "nesting is bounded, not a stack overflow";
}

// A value as deep as a cloud answer may carry reads back with the other values of its product.
TEST(AttrsJson, ValuesAsDeepAsTheCloudSendsReadBack) {
  // The limit itself must pass: the object around the value may not use up one of its levels.
  for (int depth : {65, 100, maxValueNesting}) {
    std::string value = std::string(depth, '[') + "1" + std::string(depth, ']');
    auto m = decodeAttrs(R"({"price":4,"deep":)" + value + "}");
    ASSERT_TRUE(m) << depth;
    // RawJson is compared as text, so the brackets must come back exactly as written.
    EXPECT_EQ(*m, (AttrMap{{"price", 4.0}, {"deep", RawJson{value}}})) << depth;
  }
}

TEST(AttrsJson, DuplicateMembersKeepTheLast) {
  // The later 3 replaces 1 under "b", leaving two entries.
  auto m = decodeAttrs(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<double>(*m->find("b")), 3);
  EXPECT_EQ(m->size(), 2u);
}

}  // namespace
}  // namespace vemra
