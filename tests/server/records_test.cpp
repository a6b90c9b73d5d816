// The server's scanner of pushed batches against the JSON library's parser: both must accept and
// refuse the same bodies and give the same rows, byte for byte, or the same error.

#include "server/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vemra::server {
namespace {

// Feeds the same request bodies to ParseBatch and ParseBatchWithLibrary, turns each result into
// one text and demands that the two texts match. A hand-written table also pins the outcome of
// each body; after it a generator builds random batches, damages them with up to three edits and
// compares the readers without knowing the outcome beforehand. The random helpers draw from one
// engine passed by reference, so a run follows from its seed. Both readers get the fixed clock
// below, because a real one could move between the two calls and change a time that is brought
// back to it.
constexpr std::int64_t kNow = 1'700'000'000'000;

// What a parse gave, as one text, so that a difference shows in the failure message.
std::string describe(const std::expected<std::vector<SyncRow>, BatchError>& result) {
  // An error is written with the number of its kind and its detail, so the readers must agree on
  // the wording as well as on the refusal.
  if (!result) return "error " + std::to_string(result.error().kind) + ": " + result.error().detail;
  // A body without rows still gives "rows:", so "{}" can be told from an error.
  std::string out = "rows:";
  // Rows keep the order the reader gave them; the same rows in another order are a difference.
  for (const SyncRow& row : *result) {
    // The row's JSON goes in whole: two readers that agree on uid and time still differ here if
    // one writes members or numbers in another form.
    out += "\n  " + std::to_string(static_cast<int>(row.kind)) + " uid=" + row.uid + " group=" + row.groupUid +
           " at=" + std::to_string(row.updatedAt) + (row.deleted ? " deleted" : "") + (row.clamped ? " clamped" : "") +
           " " + row.json;
  }
  return out;
}

// Both readers over one body; returns what they agree on.
std::string readBoth(std::string_view body) {
  const std::string fast = describe(ParseBatch(body, kNow));
  const std::string library = describe(ParseBatchWithLibrary(body, kNow));
  // PrintToString escapes unprintable bytes, so a body with a NUL or broken UTF-8 can be read in
  // the log. The check is not fatal because gtest's fatal ones can only return from void
  // functions.
  EXPECT_EQ(fast, library) << "body: " << testing::PrintToString(std::string(body));
  // After a mismatch this is the scanner's text, so the caller's own check then speaks of the
  // scanner alone.
  return fast;
}

// Both arguments are pasted in as raw JSON text, quotes included, and the rest of the record is
// valid, so a case breaks only its own part: product("{\"a\":01}") fails for the number 01 and
// nothing else.
std::string product(std::string_view attrs, std::string_view name = R"("n")") {
  return R"({"products":[{"uid":"p","group_uid":"g","name":)" + std::string(name) + R"(,"attrs":)" + std::string(attrs) +
         R"(,"created_at":1,"updated_at":2,"deleted":false}]})";
}

// The body is a std::string with an explicit length where needed, since some cases hold NUL bytes
// that would end a plain literal early.
struct Case {
  std::string body;
  // The order here is not the order of the error kinds: NotJson is kind 0, TooDeep kind 1 and
  // BadRecord kind 2. The loop below does the mapping.
  enum Expect { Accepted, NotJson, BadRecord, TooDeep } expect;
};

// Agreement alone would pass if both readers were wrong in the same way, so each body is also held
// against its listed outcome.
TEST(PushReader, AcceptsAndRefusesWhatTheLibraryDoes) {
  using enum Case::Expect;
  // Twenty arrays, all closed again, are valid JSON that only a depth rule refuses. The
  // three-level body in the table stays under that rule and fails for its content.
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  // The updated_at cases take a valid record and swap the 14 characters of "updated_at":2 for
  // another value; a change to the text made by product must keep that piece findable and that
  // long.
  const std::vector<Case> cases = {
      // The frame of the body.
      {"{}", Accepted},
      {" \t\r\n{ } \n", Accepted},
      {"\xEF\xBB\xBF{}", Accepted},
      {"\xEF\xBB{}", NotJson},
      {"{}\xEF\xBB\xBF", NotJson},
      {std::string("{}\0garbage", 10), Accepted},  // the library ends the text at a NUL byte
      {std::string("\0{}", 3), NotJson},
      {"", NotJson},
      {"   ", NotJson},
      {"[]", NotJson},
      {"null", NotJson},
      {R"("x")", NotJson},
      {"{} x", NotJson},
      {"{}{}", NotJson},
      {"{", NotJson},
      {"{,}", NotJson},
      {R"({"a":1,})", NotJson},
      {R"({"a" 1})", NotJson},
      {R"({"a":})", NotJson},
      {R"({"a":[1,]})", NotJson},
      {R"({"a":[,1]})", NotJson},
      {R"({"a":[1 2]})", NotJson},
      {R"({'a':1})", NotJson},
      {R"({"a":1 /* c */})", NotJson},
      {R"({"groups":null,"fields":[],"products":null})", Accepted},
      {R"({"unknown":{"x":[1,{"y":null}]},"groups":[]})", Accepted},
      // Literals and numbers.
      {product("{\"a\":true,\"b\":false,\"c\":null}"), Accepted},
      {product("{\"a\":tru}"), NotJson},
      {product("{\"a\":True}"), NotJson},
      {product("{\"a\":nul}"), NotJson},
      {product("{\"a\":-0,\"b\":-0.0,\"c\":0.1,\"d\":1E5,\"e\":2.5e-3,\"f\":1e+2}"), Accepted},
      {product("{\"a\":-9223372036854775808,\"b\":-9223372036854775809}"), Accepted},
      {product("{\"a\":9223372036854775807,\"b\":9223372036854775808,\"c\":18446744073709551615}"), Accepted},
      {product("{\"a\":18446744073709551616,\"b\":123456789012345678901234567890}"), Accepted},
      {product("{\"a\":1e-999,\"b\":4.9e-324,\"c\":2.2250738585072011e-308}"), Accepted},
      {product("{\"a\":1e999}"), NotJson},
      {product("{\"a\":-1e309}"), NotJson},
      {product("{\"a\":01}"), NotJson},
      {product("{\"a\":-}"), NotJson},
      {product("{\"a\":1.}"), NotJson},
      {product("{\"a\":.5}"), NotJson},
      {product("{\"a\":+1}"), NotJson},
      {product("{\"a\":1e}"), NotJson},
      {product("{\"a\":1e+}"), NotJson},
      {product("{\"a\":0x10}"), NotJson},
      {product("{\"a\":Infinity}"), NotJson},
      {product("{\"a\":1}").replace(product("{\"a\":1}").find("\"updated_at\":2"), 14, "\"updated_at\":2.0"), BadRecord},
      {product("{\"a\":1}").replace(product("{\"a\":1}").find("\"updated_at\":2"), 14, "\"updated_at\":9223372036854775808"),
       BadRecord},
      {product("{\"a\":1}").replace(product("{\"a\":1}").find("\"updated_at\":2"), 14, "\"updated_at\":-5"), Accepted},
      {product("{\"a\":1}").replace(product("{\"a\":1}").find("\"updated_at\":2"), 14,
                                    "\"updated_at\":9223372036854775807"),
       Accepted},  // brought back to the server's clock
      // Strings: escapes, UTF-8, control characters.
      {product("{}", R"("a\"b\\c\/d\b\f\n\r\t")"), Accepted},
      {product("{}", R"("\u0041\u00e9\u20AC\uffff")"), Accepted},
      {product("{}", R"("\u0000x")"), Accepted},
      {product("{}", R"("\ud83d\ude00 \uD834\uDD1E")"), Accepted},
      {product("{}", R"("\ud800")"), NotJson},
      {product("{}", R"("\udc00")"), NotJson},
      {product("{}", R"("\ud800\u0041")"), NotJson},
      {product("{}", R"("\ud800x")"), NotJson},
      {product("{}", R"("\ud800\ud800")"), NotJson},
      {product("{}", R"("\u12")"), NotJson},
      {product("{}", R"("\u12g4")"), NotJson},
      {product("{}", R"("\x")"), NotJson},
      {product("{}", R"("\')"), NotJson},
      {product("{}", "\"\xE2\x82\xAC \xF0\x9F\x98\x80 \x7F \xC2\x80 \xF4\x8F\xBF\xBF\""), Accepted},
      {product("{}", "\"\xC0\x80\""), NotJson},
      {product("{}", "\"\xC1\xBF\""), NotJson},
      {product("{}", "\"\xE0\x80\x80\""), NotJson},
      {product("{}", "\"\xED\xA0\x80\""), NotJson},
      {product("{}", "\"\xF0\x80\x80\x80\""), NotJson},
      {product("{}", "\"\xF4\x90\x80\x80\""), NotJson},
      {product("{}", "\"\xF5\x80\x80\x80\""), NotJson},
      {product("{}", "\"\xFF\""), NotJson},
      {product("{}", "\"\x80\""), NotJson},
      {product("{}", "\"\xE2\x82\""), NotJson},
      {product("{}", "\"\xE2\x82"), NotJson},
      {product("{}", "\"a\x01\""), NotJson},
      {product("{}", "\"a\tb\""), NotJson},
      {product("{}", "\"a"), NotJson},
      {product("{\"\\u00e9\\n\":\"\\\"q\\\"\"}"), Accepted},
      // Members: wrong kinds, missing and repeated ones.
      {R"({"groups":{}})", BadRecord},
      {R"({"groups":5})", BadRecord},
      {R"({"groups":[5]})", BadRecord},
      {R"({"groups":[{}]})", BadRecord},
      {R"({"groups":[{"uid":""}]})", BadRecord},
      {R"({"groups":[{"uid":"g","sort":"1"}]})", BadRecord},
      {R"({"groups":[{"uid":"g","deleted":1}]})", BadRecord},
      {R"({"groups":[{"uid":"g","name":null,"sort":null}]})", Accepted},
      {R"({"groups":[{"uid":"g","name":7,"name":"seven"}]})", Accepted},
      {R"({"groups":[{"uid":"g","name":"seven","name":7}]})", BadRecord},
      {R"({"groups":[{"uid":"g"}],"groups":null})", Accepted},
      {R"({"groups":5,"groups":[{"uid":"g"}]})", Accepted},
      {R"({"groups":[{"uid":"g"}],"products":[{"uid":"p","attrs":[1]}],"fields":[{"uid":1}]})", BadRecord},
      {R"({"fields":[{"uid":"f","options":["a","b\n"]}]})", Accepted},
      {R"({"fields":[{"uid":"f","options":["a",1]}]})", BadRecord},
      {R"({"fields":[{"uid":"f","options":[["a"]]}]})", BadRecord},
      {R"({"fields":[{"uid":"f","options":{}}]})", BadRecord},
      {product(R"({"a":1,"b":2,"a":"again"})"), Accepted},
      {product(R"({"a":{"b":1}})"), BadRecord},
      {product(R"({"a":[1]})"), BadRecord},
      {product("null"), Accepted},
      {product("[]"), BadRecord},
      {product("\"text\""), BadRecord},
      // Depth.
      {product("{\"a\":" + deep + "}"), TooDeep},
      {R"({"unknown":)" + deep + "}", TooDeep},
      {R"({"unknown":)" + std::string(20, '[') + "x", TooDeep},
      {R"({"unknown":[[[x]]]})", NotJson},
      {std::string(20, '{'), NotJson},  // the first key is missing before any depth is reached
  };
  for (const Case& c : cases) {
    const std::string got = readBoth(c.body);
    // Only the start is compared, because a detail or the rows follow it.
    const char* expected = c.expect == Accepted ? "rows:" : c.expect == NotJson ? "error 0" : c.expect == TooDeep ? "error 1" : "error 2";
    EXPECT_TRUE(got.starts_with(expected)) << "body: " << testing::PrintToString(c.body) << "\ngot: " << got;
  }
}

// A JSON text of a random string: plain letters, escapes of every kind, raw UTF-8.
std::string randomText(std::mt19937_64& rng) {
  // Each piece is a whole escape or a whole UTF-8 character, and the surrogate pair is one piece,
  // so every sequence of them is a valid string. Breaking them is left to mutate.
  static const std::vector<std::string> pieces = {
      "a", "Z", " ", "/", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\\u00e9",
      "\\u20AC", "\\uFFFF", "\\ud83d\\ude00", "\xC3\xA9", "\xD0\x96", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F"};
  std::string out = "\"";
  for (int n = static_cast<int>(rng() % 6); n > 0; --n) out += pieces[rng() % pieces.size()];
  return out + "\"";
}

std::string randomNumber(std::mt19937_64& rng) {
  // All are valid JSON numbers, many at the edges where a reader passes from signed to unsigned
  // integers and on to floating point, such as 9223372036854775807 and the number after it.
  static const std::vector<std::string> forms = {
      "0", "-0", "7", "-42", "1700000000000", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "0.5", "-0.0", "1e3", "1E-3", "2.5e+10",
      "1e308", "1e-320", "3.141592653589793238462643383279"};
  return forms[rng() % forms.size()];
}

std::string randomScalar(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return randomText(rng);
    case 1: return randomNumber(rng);
    case 2: return "true";
    case 3: return "false";
    case 4: return "null";
    // One draw in 24 (1/6 times 1/4) wraps a scalar in an array, which attrs may not hold, so some
    // otherwise good records are refused. The odds also end the recursion quickly.
    default: return rng() % 4 == 0 ? "[" + randomScalar(rng) + "]" : randomText(rng);
  }
}

std::string space(std::mt19937_64& rng) {
  // The empty string fills three of the seven places, so compact and spaced bodies both occur.
  static const char* spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
  return spaces[rng() % std::size(spaces)];
}

// A product record with its members in a random order, some left out, repeated or of a wrong kind.
std::string randomProduct(std::mt19937_64& rng, int index) {
  // Three times in four the times are small integers; otherwise randomNumber may give a fraction
  // or too large a value, which gets the record refused.
  std::vector<std::string> members = {
      R"("uid":"p)" + std::to_string(index) + "\"", R"("group_uid":)" + randomText(rng), R"("name":)" + randomText(rng),
      R"("created_at":)" + (rng() % 4 ? std::to_string(rng() % 100) : randomNumber(rng)), R"("updated_at":)" + (rng() % 4 ? std::to_string(rng() % 100) : randomNumber(rng)),
      R"("deleted":)" + std::string(rng() % 2 ? "false" : "true")};
  std::string attrs = "{";
  for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
    // attrs starts as one brace, so a size above 1 means a member is already there and needs a
    // comma.
    if (attrs.size() > 1) attrs += ",";
    // Two keys in three come from k0 to k3, so repeated names within one object are frequent and
    // both readers must settle them alike.
    attrs += space(rng) + (rng() % 3 ? "\"k" + std::to_string(rng() % 4) + "\"" : randomText(rng)) + space(rng) + ":" +
             space(rng) + randomScalar(rng);
  }
  members.push_back(R"("attrs":)" + attrs + "}");
  if (rng() % 5 == 0) members.push_back(R"("extra":{"x":[)" + randomScalar(rng) + "]}");
  // A second name of any kind. After the shuffle it may stand before or after the good one, and
  // the last one decides: a number is accepted before a text and refused after it.
  if (rng() % 5 == 0) members.push_back(R"("name":)" + randomScalar(rng));
  // Any member may go, the uid included, and a record without a uid is refused.
  if (rng() % 8 == 0) members.erase(members.begin() + static_cast<long>(rng() % members.size()));
  std::shuffle(members.begin(), members.end(), rng);
  std::string out = "{";
  for (const std::string& m : members) out += (out.size() > 1 ? "," : "") + space(rng) + m + space(rng);
  return out + "}";
}

std::string randomBody(std::mt19937_64& rng) {
  std::string products;
  for (int i = static_cast<int>(rng() % 4); i > 0; --i) products += (products.empty() ? "" : ",") + randomProduct(rng, i);
  // sort takes any number form, so a fraction such as 0.5 there makes the whole batch a bad record
  // even when its products are fine.
  std::string body = R"({"groups":[{"uid":"g","name":)" + randomText(rng) + R"(,"sort":)" + randomNumber(rng) +
                     R"(}],"fields":[{"uid":"f","options":[)" + randomText(rng) + "]}]," + space(rng) + R"("products":[)" +
                     products + "]}" + space(rng);
  return body;
}

// Bytes that matter to a JSON reader, and some that break UTF-8.
char interestingByte(std::mt19937_64& rng) {
  static const char bytes[] = "{}[]:,\"\\/ \t\n0123456789-+.eEutfnlrsabx\x01\x7F\x80\xBF\xC2\xE0\xED\xEF\xF0\xF4\xFF";
  // The array counts the literal's closing NUL, hence the minus one. NUL is drawn separately, one
  // time in eight, so it comes up far more often than any listed byte.
  return rng() % 8 == 0 ? '\0' : bytes[rng() % (sizeof(bytes) - 1)];
}

void mutate(std::mt19937_64& rng, std::string& body) {
  // An earlier edit may have left nothing, and the remainder by a size of zero below would be
  // undefined.
  if (body.empty()) {
    body += interestingByte(rng);
    return;
  }
  const std::size_t at = rng() % body.size();
  switch (rng() % 6) {
    case 0: body[at] = interestingByte(rng); break;
    case 1: body.insert(body.begin() + static_cast<long>(at), interestingByte(rng)); break;
    // erase and substr stop at the end of the text, so neither this case nor the copying one needs
    // a length check.
    case 2: body.erase(at, 1 + rng() % 3); break;
    case 3: body.resize(at); break;
    case 4: body.insert(at, body.substr(rng() % body.size(), rng() % 12)); break;
    default: body[at] = static_cast<char>(rng()); break;
  }
}

TEST(PushReader, AgreesWithTheLibraryOnGeneratedAndDamagedBodies) {
  // A new seed each run; to repeat a failure, put the printed seed here.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  // badRecord takes whatever is neither accepted nor error 0, so a depth error would be counted
  // there too.
  int accepted = 0, notJson = 0, badRecord = 0;
  // Stops at the first mismatch, which keeps the log to one body and its seed.
  for (int i = 0; i < 20000 && !testing::Test::HasFailure(); ++i) {
    std::string body = randomBody(rng);
    // One body in four stays undamaged.
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) mutate(rng, body);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", body " + std::to_string(i));
    const std::string got = readBoth(body);
    (got.starts_with("rows:") ? accepted : got.starts_with("error 0") ? notJson : badRecord) += 1;
  }
  // Every outcome is common, so the comparison covers both sides of every rule.
  EXPECT_GT(accepted, 1000) << "seed " << seed;
  // A loop that stopped early also misses these minimums, so read the first failure in the log
  // before these.
  EXPECT_GT(notJson, 1000) << "seed " << seed;
  EXPECT_GT(badRecord, 500) << "seed " << seed;
}

}  // namespace
}  // namespace vemra::server
