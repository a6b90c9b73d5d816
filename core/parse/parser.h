#pragma once
// Reads a product name the way sellers type it ("шанель блю 100 тестер") and fills the parser
// columns of a group: brand, volume, concentration, gender, tester and decant.
// Pure functions over read-only tables and patterns: safe on several threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "core/store/model.h"

namespace vemra {

// Parser names a column's Parser attribute may hold.
namespace parser_name {
inline constexpr std::string_view Brand = "brand";
inline constexpr std::string_view Volume = "volume";
inline constexpr std::string_view Concentration = "concentration";
inline constexpr std::string_view Gender = "gender";
inline constexpr std::string_view Tester = "tester";
inline constexpr std::string_view Decant = "decant";
}  // namespace parser_name

// What was recognised in one name; empty texts and false flags mean "not found".
struct ParseResult {
  std::string brand{};   // canonical brand name, e.g. "Tom Ford"
  std::string volume{};  // millilitres as decimal text with "." as separator, e.g. "50.5"
  bool tester = false;
  bool decant = false;
  std::string concentration{};  // an option of the concentration column: "EDP", "EDT", ...
  std::string gender{};         // an option of the gender column: "Ж", "М" or "Унисекс"

  bool operator==(const ParseResult&) const = default;
};

// Recognises what it can in the name. Never fails: unknown or malformed text (invalid UTF-8
// included) just leaves members empty.
ParseResult Parse(std::string_view name);

// Parses the name once and writes the findings into attrs under the keys of the columns that have
// a parser. Columns without a parser are never touched; a column whose parser name is unknown
// never receives a value.
// fillEmptyOnly == false (overwrite): each parser column gets its finding, or loses its value when
// nothing was found.
// fillEmptyOnly == true: only parser columns without a value are filled; nothing is removed.
void ApplyParsers(const std::vector<Field>& columns, std::string_view name, AttrMap& attrs,
                  bool fillEmptyOnly);

}  // namespace vemra
