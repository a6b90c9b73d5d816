// Typed text to stored values and back, on arbitrary bytes. Checks: ParseValue gives what each
// column type promises (a finite number for readable numbers, the trimmed text otherwise, "yes"
// or nothing for a flag) and a stored value shown with FormatValue and typed again is the same
// value; parseNum never gives a non-finite number; and any finite double (the input's first
// eight bytes) is shown as text that parseNum reads back to exactly that double.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/fields/fields.h"
#include "core/text/text.h"
#include "fuzz/check.h"

using namespace vemra;

namespace {

// parseNum(FormatValue(d)) is d itself, the sign of zero included.
void checkShownNumberReadsBack(double d) {
  std::string shown = FormatValue(d);
  auto [back, ok] = parseNum(shown);
  FUZZ_CHECK(ok);
  FUZZ_CHECK(back == d && std::signbit(back) == std::signbit(d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = text::TrimSpace(input);

  auto [number, isNumber] = parseNum(input);
  FUZZ_CHECK(std::isfinite(number));
  if (isNumber) {
    checkShownNumberReadsBack(number);
  } else {
    FUZZ_CHECK(number == 0);
  }
  const bool yes = isTrue(input);

  static const std::string_view types[] = {field_type::Text,   field_type::Number, field_type::Bool,
                                           field_type::Select, field_type::Date,   "mystery"};
  for (std::string_view type : types) {
    Field field;
    field.Type = type;
    const AttrValue value = ParseValue(input, field);
    if (trimmed.empty()) {
      FUZZ_CHECK(IsAbsent(value));
      continue;
    }
    if (type == field_type::Bool) {
      FUZZ_CHECK(yes ? value == AttrValue(true) : IsAbsent(value));
    } else if (type == field_type::Number && parseNum(trimmed).second) {
      FUZZ_CHECK(std::holds_alternative<double>(value));
      FUZZ_CHECK(std::get<double>(value) == parseNum(trimmed).first);
    } else {
      FUZZ_CHECK(std::holds_alternative<std::string>(value));
      FUZZ_CHECK(std::get<std::string>(value) == trimmed);
    }
    // What is shown, typed again, gives the same value.
    if (!IsAbsent(value)) {
      const AttrValue again = ParseValue(FormatValue(value), field);
      FUZZ_CHECK(again == value);
    }
  }

  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d)) checkShownNumberReadsBack(d);
  }
  return 0;
}
