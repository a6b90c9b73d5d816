// The name parser on arbitrary bytes as a product name, applied to the perfume columns in both
// modes. Checks: every finding is well formed (a volume reads as a finite number, a concentration
// or gender is an option of its column); overwriting gives the same parser columns whatever they
// held before and never touches the other columns; filling empty columns only never removes or
// changes a value that is there and fills the others exactly as overwriting would.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "fuzz/check.h"

using namespace vemra;

namespace {

const Field& columnWithKey(const std::vector<Field>& columns, std::string_view key) {
  auto it = std::find_if(columns.begin(), columns.end(), [&](const Field& f) { return f.Key == key; });
  FUZZ_CHECK(it != columns.end());
  return *it;
}

bool isOption(const std::vector<Field>& columns, std::string_view key, std::string_view value) {
  const auto& options = columnWithKey(columns, key).Options;
  return std::find(options.begin(), options.end(), value) != options.end();
}

// A value the user might have left in a column, of a kind picked by two bits.
AttrValue userValue(unsigned kind) {
  switch (kind & 3) {
    case 0: return std::string("оставить");
    case 1: return 7.0;
    case 2: return false;
    default: return RawJson{"[1]"};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Field> columns = PresetFields("perfume");
  const std::string_view name(reinterpret_cast<const char*>(data), size);

  const ParseResult parsed = Parse(name);
  FUZZ_CHECK(Parse(name) == parsed);
  if (!parsed.volume.empty()) {
    auto [volume, ok] = parseNum(parsed.volume);
    FUZZ_CHECK(ok && std::isfinite(volume) && volume >= 0);
  }
  FUZZ_CHECK(parsed.concentration.empty() || isOption(columns, "concentration", parsed.concentration));
  FUZZ_CHECK(parsed.gender.empty() || isOption(columns, "gender", parsed.gender));

  // Overwrite on an empty map: exactly the findings, under the parser columns' keys.
  AttrMap fresh;
  ApplyParsers(columns, name, fresh, false);
  for (const auto& [key, value] : fresh) FUZZ_CHECK(!columnWithKey(columns, key).Parser.empty());
  auto text = [&](std::string_view key) {
    const AttrValue* v = fresh.find(key);
    return v ? std::get<std::string>(*v) : std::string();
  };
  FUZZ_CHECK(text("brand") == parsed.brand);
  FUZZ_CHECK(text("concentration") == parsed.concentration);
  FUZZ_CHECK(text("gender") == parsed.gender);
  FUZZ_CHECK((fresh.find("tester") != nullptr) == parsed.tester);
  FUZZ_CHECK((fresh.find("decant") != nullptr) == parsed.decant);
  if (const AttrValue* v = fresh.find("volume")) {
    FUZZ_CHECK(std::get<double>(*v) == parseNum(parsed.volume).first);
  } else {
    FUZZ_CHECK(parsed.volume.empty());
  }

  // Overwrite on a map where every column holds something: the parser columns come out as on the
  // empty map, the others stay as they were.
  AttrMap full;
  for (size_t i = 0; i < columns.size(); ++i) full.set(columns[i].Key, userValue(static_cast<unsigned>(i)));
  AttrMap overwritten = full;
  ApplyParsers(columns, name, overwritten, false);
  for (const Field& column : columns) {
    const AttrValue* got = overwritten.find(column.Key);
    const AttrValue* want = column.Parser.empty() ? full.find(column.Key) : fresh.find(column.Key);
    FUZZ_CHECK((got == nullptr) == (want == nullptr));
    FUZZ_CHECK(!got || *got == *want);
  }

  // Fill empty only, on a map where the columns picked by a hash of the name hold a value.
  size_t pick = std::hash<std::string_view>{}(name);
  AttrMap before;
  for (size_t i = 0; i < columns.size(); ++i, pick >>= 3) {
    if (pick & 1) before.set(columns[i].Key, userValue(static_cast<unsigned>(pick >> 1)));
  }
  AttrMap filled = before;
  ApplyParsers(columns, name, filled, true);
  for (const Field& column : columns) {
    const AttrValue* had = before.find(column.Key);
    const AttrValue* got = filled.find(column.Key);
    if (had) {
      FUZZ_CHECK(got && *got == *had);
    } else {
      const AttrValue* found = fresh.find(column.Key);
      FUZZ_CHECK((got == nullptr) == (found == nullptr));
      FUZZ_CHECK(!got || *got == *found);
    }
  }
  return 0;
}
