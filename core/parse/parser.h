#pragma once
// Reads a product name the way sellers type it ("шанель блю 100 тестер") and fills the parser
// columns of a group: brand, volume, concentration, gender, tester and decant.
// Pure functions over read-only tables and patterns: safe on several threads at once.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/model.h"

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

// Words a catalogue's user taught the reader: each alias (lower case, words single-spaced) stands
// for its brand in that catalogue's names, found as whole words like the dictionary's spellings.
// Read-only once made, so one set may be shared by threads.
class LearnedBrands {
 public:
  struct Word {
    std::string alias;
    std::string brand;
  };
  LearnedBrands() = default;
  explicit LearnedBrands(std::vector<Word> words);
  const std::vector<Word>& words() const { return words_; }
  bool empty() const { return words_.empty(); }

 private:
  friend ParseResult Parse(std::string_view, const LearnedBrands*);
  std::vector<Word> words_;
  std::vector<std::string> spaced_;  // " alias ", beside words_
};

// Recognises what it can in the name. Never fails: unknown or malformed text (invalid UTF-8
// included) just leaves members empty. A learned word counts like a dictionary spelling: the
// longest found wins, the dictionary's among equally long ones.
ParseResult Parse(std::string_view name, const LearnedBrands* learned = nullptr);

// The word (or two) of the name that typing this brand for it teaches: the first word that is no
// number, unit, concentration, gender, tester or decant word, and with a brand of several words the
// word after it too when it is also such a word. Nothing when the brand is blank, when the
// dictionary already gives the name a brand, or when the word is shorter than three letters (as
// the dictionary's are). A word learned before may be taught again, for another brand.
std::string WordToLearn(std::string_view name, std::string_view brand);

// Parses the name once and writes the findings into attrs under the keys of the columns that have
// a parser. Columns without a parser are never touched; a column whose parser name is unknown
// never receives a value.
// fillEmptyOnly == false (overwrite): each parser column gets its finding, or loses its value when
// nothing was found.
// fillEmptyOnly == true: only parser columns without a value are filled; nothing is removed.
void ApplyParsers(const std::vector<Field>& columns, std::string_view name, AttrMap& attrs,
                  bool fillEmptyOnly, const LearnedBrands* learned = nullptr);

}  // namespace vemra
