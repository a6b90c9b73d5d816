/*
 * Turns what a user types into attribute values and back, and supplies the ready-made field sets
 * and the list of field types. ParseValue and ValueFits read the same text through the same
 * helpers, parseNum and isTrue: the first always yields something to store, the second tells
 * whether the text suits the field's type. FormatValue goes the other way, from a stored value to
 * text. Nothing here keeps state between calls except tables that do not change.
 */
#include "core/fields/fields.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/text/text.h"

namespace vemra {
namespace {

// Options and parser may be left out and are then empty; members of Field that are not set here
// keep their defaults.
Field column(std::string_view key, std::string_view title, std::string_view type, std::string_view unit,
             bool required, bool system, std::vector<std::string> options = {}, std::string_view parser = {}) {
  Field f;
  f.Key = key;
  f.Title = title;
  f.Type = type;
  f.Unit = unit;
  f.Required = required;
  f.System = system;
  f.Options = std::move(options);
  f.Parser = parser;
  return f;
}

// Whether s is: optional sign, digits with at most one point (at least one digit), optional
// exponent. Keeps the spellings of infinity, not-a-number and hexadecimal out.
bool isDecimalNumber(std::string_view s) {
  size_t i = 0;
  auto digit = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (digit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++digits;
  }
  // ".5" and "5." pass, while "." or a lone sign stops here.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// For a number too small for a double, whether it is tiny (rounds to zero) rather than huge.
bool underflows(std::string_view s) {
  long exponent = 0;
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    // std::from_chars takes a minus but no leading plus.
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    auto [p, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
    // The exponent does not even fit a long, so its sign alone decides.
    if (ec == std::errc::result_out_of_range) return exp[0] == '-';
  }
  // Decimal position of the first significant digit.
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  for (size_t i = 0; i < mantissa.size(); ++i) {
    char c = mantissa[i];
    if (c >= '1' && c <= '9') {
      // The power of ten such that the number is 0.d... times it: "12" gives 2, "0.001" gives -2.
      // With "1e-400" the test is -400 < -1, tiny; with "1e400" it is 400 < -1, huge.
      long magnitude = i < point ? static_cast<long>(point - i) : -static_cast<long>(i - point - 1);
      // Not magnitude + exponent < 0: an exponent near the limits of long would overflow. The
      // magnitude is bounded by the text's length, so its negation cannot.
      return exponent < -magnitude;
    }
  }
  return true;  // all zeros
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<FieldTypeChoice>& FieldTypeChoices() {
  static const std::vector<FieldTypeChoice> choices = {
      {field_type::Text, "Текст"},    {field_type::Number, "Число"}, {field_type::Bool, "Да / нет"},
      {field_type::Select, "Список"}, {field_type::Date, "Дата"},
  };
  return choices;
}

// Any other preset, an empty or unknown one included, gets just name, code and price. Those three
// are written out in both lists with the same settings, so a change to one belongs in the other
// too.
std::vector<Field> PresetFields(std::string_view preset) {
  if (preset == "perfume" || preset == "example") {
    return {
        column("name", "Название", field_type::Text, "", true, true),
        column("code", "Код", field_type::Text, "", false, true),
        column("brand", "Бренд", field_type::Text, "", true, false, {}, "brand"),
        column("volume", "Объём", field_type::Number, "мл", true, false, {}, "volume"),
        column("concentration", "Тип", field_type::Select, "", false, false,
               {"EDP", "EDT", "Parfum", "Extrait", "EDC"}, "concentration"),
        column("tester", "Тестер", field_type::Bool, "", false, false, {}, "tester"),
        column("decant", "Отливант", field_type::Bool, "", false, false, {}, "decant"),
        column("gender", "Пол", field_type::Select, "", false, false, {"Ж", "М", "Унисекс"}, "gender"),
        column("price", "Цена", field_type::Number, "₽", true, true),
    };
  }
  return {
      column("name", "Название", field_type::Text, "", true, true),
      column("code", "Код", field_type::Text, "", false, true),
      column("price", "Цена", field_type::Number, "₽", true, true),
  };
}

// Never fails. Blank text gives the empty value, and so does any Bool text that isTrue does not
// know: false is never stored. A Number that cannot be read stays as its trimmed text, so "30 мл"
// is kept as a string.
AttrValue ParseValue(std::string_view text, const Field& field) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return std::monostate{};
  if (field.Type == field_type::Bool) {
    if (isTrue(trimmed)) return true;
    return std::monostate{};
  }
  if (field.Type == field_type::Number) {
    if (auto [n, ok] = parseNum(trimmed); ok) return n;
  }
  return std::string(trimmed);
}

// Tells apart what ParseValue merges: for a Bool, "нет" fits and "maybe" does not, though both are
// stored as empty. Blank text fits even a required field, and types other than Bool and Number
// take any text.
bool ValueFits(std::string_view text, const Field& field) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return true;
  if (field.Type == field_type::Bool) return isTrue(trimmed) || isFalse(trimmed);
  if (field.Type == field_type::Number) return parseNum(trimmed).second;
  return true;
}

// An empty value and false both give "", and true gives "да", which isTrue reads back.
std::string FormatValue(const AttrValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* d = std::get_if<double>(&value)) {
    // Fixed notation with the fewest digits that read back to the same double.
    char buf[400];
    // Fixed notation of a finite double stays under 400 characters even for the tiniest values
    // with their long run of zeros.
    auto res = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    if (res.ec != std::errc()) return {};
    return std::string(buf, res.ptr);
  }
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "да" : "";
  if (const auto* raw = std::get_if<RawJson>(&value)) return raw->text;
  return {};
}

// Drops plain spaces anywhere and takes a comma as the decimal point: "1 250,5" becomes "1250.5".
// A comma is never a thousands separator, so "1,250" is 1.25 and "1,250.5", now with two points,
// is refused. The second member is false on failure.
std::pair<double, bool> parseNum(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    s += c == ',' ? '.' : c;
  }
  if (!isDecimalNumber(s)) return {0, false};
  std::string_view digits = s;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars refuses a plus; the check above
  // guarantees that a character is there.
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  double value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range covers both ends: "1e-400" becomes 0, "1e400" is refused.
    if (!underflows(digits)) return {0, false};
    value = 0;
  } else if (ec != std::errc() || p != digits.data() + digits.size()) {
    return {0, false};
  }
  if (!std::isfinite(value)) return {0, false};
  return {negative ? -value : value, true};
}

// The words must be in lower case, since the text is lowered before comparing. The x is listed
// twice, as the Latin and the Cyrillic letter, which differ in bytes.
bool isTrue(std::string_view text) {
  static constexpr std::array<std::string_view, 10> yes = {"1", "+", "x", "y", "д", "х", "yes", "✓", "true", "да"};
  std::string lower = text::ToLower(text::TrimSpace(text));
  for (std::string_view word : yes) {
    if (lower == word) return true;
  }
  return false;
}

// Shares no word with isTrue; blank or unknown text is neither true nor false.
bool isFalse(std::string_view text) {
  static constexpr std::array<std::string_view, 8> no = {"0", "-", "n", "н", "no", "нет", "false", "ложь"};
  std::string lower = text::ToLower(text::TrimSpace(text));
  for (std::string_view word : no) {
    if (lower == word) return true;
  }
  return false;
}

}  // namespace vemra
