#include "core/parse/parser.h"

// The 8-bit library: names are UTF-8. (Debian's pkg-config file does not define the width.)
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/fields/fields.h"
#include "core/parse/brand_dictionary.h"
#include "core/text/text.h"

namespace vemra {
namespace {

// Every table entry carries the spaces that must surround it in the prepared text, so it is found
// as whole words by plain comparison at the text's spaces.

struct TableRow {
  std::string_view needle;
  std::string_view result;
};

// Searched in order: the first row found wins, so "eau de parfum" must precede "parfum".
constexpr std::array<TableRow, 11> concentrationRows = {{
    {" eau de parfum ", "EDP"},
    {" парфюмерная вода ", "EDP"},
    {" edp ", "EDP"},
    {" eau de toilette ", "EDT"},
    {" туалетная вода ", "EDT"},
    {" edt ", "EDT"},
    {" eau de cologne ", "EDC"},
    {" edc ", "EDC"},
    {" extrait ", "Extrait"},
    {" parfum ", "Parfum"},
    {" духи ", "Parfum"},
}};

// Word starts: no space after them, so "жен" covers "женский" and "men" covers "mens"; the space
// before them keeps "men" from matching inside "women". Searched in order.
constexpr std::array<TableRow, 12> genderRows = {{
    {" unisex", "Унисекс"},
    {" унисекс", "Унисекс"},
    {" pour femme", "Ж"},
    {" femme", "Ж"},
    {" women", "Ж"},
    {" woman", "Ж"},
    {" жен", "Ж"},
    {" pour homme", "М"},
    {" homme", "М"},
    {" men", "М"},
    {" man", "М"},
    {" муж", "М"},
}};

// scanText runs a pattern only when the text holds one of its literals: a digit for the numbers,
// "ml", "мл" or "мил" for a unit, "test" or "тест" for a tester, "отлив", "распив" or "decant" for a
// decant. A word added here needs its literal there.
// Digits and white space are spelled out: PCRE2's \s also takes the vertical tab, and PCRE2_UCP
// would let \d and \s take non-ASCII digits and spaces. \p{L} is Unicode in UTF mode regardless.
constexpr std::string_view volumeWithUnitSource =
    R"re(([0-9]+(?:[.,][0-9]+)?)[\t\n\f\r ]*(?:мл|ml|миллилитр\p{L}*|милилитр\p{L}*))re";
constexpr std::string_view bareNumberSource =
    R"re((?:^|[\t\n\f\r ])([0-9]+(?:[.,][0-9]+)?)(?:[\t\n\f\r ]|$))re";
constexpr std::string_view testerSource =
    R"re((?:^|[\t\n\f\r ])(?:тестер|tester|тест|test)(?:[\t\n\f\r ]|$))re";
constexpr std::string_view decantSource =
    R"re((?:^|[\t\n\f\r ])(?:отлив\p{L}*|распив|decant|отливат)(?:[\t\n\f\r ]|$))re";

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Match data is per call state; one per thread lets the UI thread and the example generator
// match at the same time without locks. Two pairs: the whole match and the first group.
pcre2_match_data* threadMatchData() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(2, nullptr));
  return data.get();
}

struct Match {
  size_t end = 0;            // byte offset just past the whole match
  std::string_view group{};  // the first capturing group, empty when the pattern has none
};

// A compiled pattern, read-only after construction and so shared by all threads.
class Pattern {
 public:
  explicit Pattern(std::string_view source) {
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    // MATCH_INVALID_UTF: a name with malformed UTF-8 is still searched; the bad bytes just never
    // match anything, instead of the whole match failing with an error.
    // DOLLAR_ENDONLY: "$" is the end of the text only, not also before a final line feed.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                          PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &error, &errorOffset,
                          nullptr);
    // Without JIT (unsupported platform) pcre2_match falls back to the interpreter.
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match that starts at or after offset; any matching error counts as no match.
  std::optional<Match> find(std::string_view subject, size_t offset = 0) const {
    if (!code_) return std::nullopt;
    pcre2_match_data* data = threadMatchData();
    if (!data) return std::nullopt;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, data,
                         nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match match{.end = ovector[1]};
    if (rc >= 2 && ovector[2] != PCRE2_UNSET)
      match.group = subject.substr(ovector[2], ovector[3] - ovector[2]);
    return match;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct Patterns {
  Pattern volumeWithUnit{volumeWithUnitSource};
  Pattern bareNumber{bareNumberSource};
  Pattern tester{testerSource};
  Pattern decant{decantSource};
};

// Compiled once, on first use (initialisation of a local static is thread-safe).
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Which rows of each table occur in the prepared text, one bit per row in table order.
enum Table : uint8_t { Concentrations, Genders, TableCount };
using TableFindings = std::array<uint32_t, TableCount>;

static_assert(concentrationRows.size() <= 32 && genderRows.size() <= 32);

// Every entry begins with a space, so an entry occurs in the text exactly when it starts at one of
// the text's spaces. Entries are grouped by the character after that space: at each space only the
// few entries that could start there are compared, instead of searching the whole text once per
// entry. The key is the byte after the space, or for a two-byte letter a mix of both bytes (other
// letters sharing a key only cost a failed comparison).
constexpr size_t dispatchKeys = 256;

size_t dispatchKey(std::string_view text, size_t afterSpace) {
  auto lead = static_cast<unsigned char>(text[afterSpace]);
  if (lead < 0x80) return lead;
  // A byte of 0x80 or more never ends the prepared text (it ends with a space) nor an entry (whole
  // letters only), so the next byte exists.
  auto next = static_cast<unsigned char>(text[afterSpace + 1]);
  return 0x80 | ((lead & 1u) << 6) | (next & 0x3Fu);
}

struct Candidate {
  std::string_view needle;
  Table table;
  uint32_t bit;  // the entry's row in its table
};

using Dispatch = std::array<std::vector<Candidate>, dispatchKeys>;

const Dispatch& dispatch() {
  static const Dispatch table = [] {
    Dispatch made;
    auto add = [&made](std::string_view needle, Table table, size_t row) {
      made[dispatchKey(needle, 1)].push_back({needle, table, uint32_t{1} << row});
    };
    for (size_t i = 0; i < concentrationRows.size(); ++i) add(concentrationRows[i].needle, Concentrations, i);
    for (size_t i = 0; i < genderRows.size(); ++i) add(genderRows[i].needle, Genders, i);
    return made;
  }();
  return table;
}

// The dictionary's spellings, each with the spaces that must surround it, looked up by their first
// word: at each space of the text only the spellings starting with the word there are compared.
// Several hundred houses make a few thousand spellings, too many to try at every space.
struct BrandSpelling {
  std::string spaced;  // " spelling "
  std::string_view brand;
  uint32_t order;  // place in the dictionary: of two equally long spellings the earlier wins
};

class BrandSpellings {
 public:
  BrandSpellings() {
    for (const BrandHouse& house : Brands().houses) {
      for (const std::string& spelling : house.spellings) {
        all_.push_back({" " + spelling + " ", house.brand, static_cast<uint32_t>(all_.size())});
      }
    }
    for (const BrandSpelling& s : all_) {
      std::string_view spaced = s.spaced;
      byFirstWord_[spaced.substr(1, spaced.find(' ', 1) - 1)].push_back(&s);
    }
  }

  // The spellings whose first word is this one.
  const std::vector<const BrandSpelling*>* startingWith(std::string_view word) const {
    auto it = byFirstWord_.find(word);
    return it == byFirstWord_.end() ? nullptr : &it->second;
  }

 private:
  std::vector<BrandSpelling> all_;  // never changes after construction: the index points into it
  std::unordered_map<std::string_view, std::vector<const BrandSpelling*>> byFirstWord_;
};

const BrandSpellings& brandSpellings() {
  static const BrandSpellings made;
  return made;
}

// The best brand spelling seen so far: the longest in bytes, then the earliest in the dictionary.
struct BrandFinding {
  const BrandSpelling* best = nullptr;
  void offer(const BrandSpelling& s) {
    if (!best || s.spaced.size() > best->spaced.size() ||
        (s.spaced.size() == best->spaced.size() && s.order < best->order)) {
      best = &s;
    }
  }
};

// What one pass over the prepared text finds: the table rows present, and whether each pattern
// could match at all. Every match of a pattern contains one of its literals (a digit for the
// numbers, a unit word, a tester or decant word start), so a pattern whose literal is absent is
// not run: most names hold no tester or decant word, and the check is far cheaper than a match.
struct TextScan {
  BrandFinding brand{};
  TableFindings rows{};
  bool digit = false;
  bool unitWord = false;    // "ml", "мл", "мил": every volume with its unit holds one
  bool testerWord = false;  // "test", "тест"
  bool decantWord = false;  // "отлив", "распив", "decant"
};

TextScan scanText(std::string_view text) {
  const Dispatch& candidates = dispatch();
  const BrandSpellings& brands = brandSpellings();
  TextScan scan;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    switch (static_cast<unsigned char>(text[i])) {
      case ' ':
        // The last byte is the closing space: nothing starts after it.
        if (i + 1 == text.size()) break;
        for (const Candidate& c : candidates[dispatchKey(text, i + 1)]) {
          if (rest.starts_with(c.needle)) scan.rows[c.table] |= c.bit;
        }
        if (text[i + 1] != ' ') {
          size_t wordEnd = text.find(' ', i + 1);  // the closing space bounds every word
          if (auto* spellings = brands.startingWith(text.substr(i + 1, wordEnd - i - 1))) {
            for (const BrandSpelling* s : *spellings) {
              if (rest.starts_with(s->spaced)) scan.brand.offer(*s);
            }
          }
        }
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        scan.digit = true;
        break;
      case 'm':
        scan.unitWord = scan.unitWord || rest.starts_with("ml");
        break;
      case 't':
        scan.testerWord = scan.testerWord || rest.starts_with("test");
        break;
      case 'd':
        scan.decantWord = scan.decantWord || rest.starts_with("decant");
        break;
      case 0xD0: case 0xD1:  // the lead byte of every Russian letter
        scan.unitWord = scan.unitWord || rest.starts_with("мл") || rest.starts_with("мил");
        scan.testerWord = scan.testerWord || rest.starts_with("тест");
        scan.decantWord = scan.decantWord || rest.starts_with("отлив") || rest.starts_with("распив");
        break;
      default:
        break;
    }
  }
  return scan;
}

// The first row of the table that occurs anywhere in the text, whatever its position there.
std::string_view firstRowIn(uint32_t found, std::span<const TableRow> rows) {
  if (found == 0) return {};
  return rows[static_cast<size_t>(std::countr_zero(found))].result;
}

std::string volumeIn(std::string_view text, const TextScan& scan) {
  if (!scan.digit) return {};
  const Patterns& p = patterns();
  std::string_view number;
  std::optional<Match> withUnit;
  if (scan.unitWord) withUnit = p.volumeWithUnit.find(text);
  if (withUnit) {
    number = withUnit->group;
  } else {
    // The last bare number: in "aventus 2010 edp 50" the volume comes after the year. Each match
    // takes its trailing space, so the next one is sought only after it.
    size_t offset = 0;
    while (auto bare = p.bareNumber.find(text, offset)) {
      number = bare->group;
      offset = bare->end;
    }
  }
  std::string volume(number);
  std::replace(volume.begin(), volume.end(), ',', '.');
  // Hundreds of digits are beyond a double: no volume a column could hold.
  if (!parseNum(volume).second) volume.clear();
  return volume;
}

AttrValue textOrAbsent(const std::string& text) {
  if (text.empty()) return std::monostate{};
  return text;
}

AttrValue flagOrAbsent(bool flag) {
  if (!flag) return std::monostate{};
  return true;
}

// The value a column with this parser receives; absent when nothing was found or the parser name
// is unknown.
AttrValue valueFor(std::string_view parser, const ParseResult& parsed) {
  if (parser == parser_name::Brand) return textOrAbsent(parsed.brand);
  if (parser == parser_name::Volume) {
    if (parsed.volume.empty()) return std::monostate{};
    if (auto [volume, ok] = parseNum(parsed.volume); ok) return volume;
    return std::monostate{};
  }
  if (parser == parser_name::Concentration) return textOrAbsent(parsed.concentration);
  if (parser == parser_name::Gender) return textOrAbsent(parsed.gender);
  if (parser == parser_name::Tester) return flagOrAbsent(parsed.tester);
  if (parser == parser_name::Decant) return flagOrAbsent(parsed.decant);
  return std::monostate{};
}

}  // namespace

LearnedBrands::LearnedBrands(std::vector<Word> words) : words_(std::move(words)) {
  for (const Word& w : words_) spaced_.push_back(" " + w.alias + " ");
}

ParseResult Parse(std::string_view name, const LearnedBrands* learned) {
  // Spaces at both ends let every table entry be matched as whole words by a plain search. The
  // buffers are the thread's own and keep their capacity from name to name.
  thread_local std::string lower;
  thread_local std::string text;
  text::ToLowerInto(text::TrimSpace(name), lower);
  text.clear();
  text += ' ';
  text += lower;
  text += ' ';

  const TextScan scan = scanText(text);
  const Patterns& p = patterns();
  ParseResult result;
  if (scan.brand.best) result.brand = scan.brand.best->brand;
  if (learned) {
    size_t best = scan.brand.best ? scan.brand.best->spaced.size() : 0;
    for (size_t i = 0; i < learned->words_.size(); ++i) {
      const std::string& spaced = learned->spaced_[i];
      if (spaced.size() > best && text.find(spaced) != std::string::npos) {
        result.brand = learned->words_[i].brand;
        best = spaced.size();
      }
    }
  }
  result.volume = volumeIn(text, scan);
  result.tester = scan.testerWord && p.tester.find(text).has_value();
  result.decant = scan.decantWord && p.decant.find(text).has_value();
  result.concentration = firstRowIn(scan.rows[Concentrations], concentrationRows);
  result.gender = firstRowIn(scan.rows[Genders], genderRows);
  return result;
}

std::string WordToLearn(std::string_view name, std::string_view brand) {
  if (text::TrimSpace(brand).empty() || !Parse(name).brand.empty()) return {};
  const std::string lower = text::ToLower(name);
  // A word the reader takes for something other than a brand, or that holds a digit.
  auto readerWord = [](std::string_view word) {
    if (word.find_first_of("0123456789") != std::string_view::npos) return true;
    ParseResult alone = Parse(word);
    return alone.tester || alone.decant || !alone.concentration.empty() || !alone.gender.empty() ||
           word == "мл" || word == "ml";
  };
  std::vector<std::string_view> words = text::Fields(lower);
  auto first = std::find_if(words.begin(), words.end(), [&](std::string_view w) { return !readerWord(w); });
  if (first == words.end()) return {};
  std::string alias(*first);
  auto next = first + 1;
  if (text::Fields(brand).size() > 1 && next != words.end() && !readerWord(*next)) {
    alias += ' ';
    alias += *next;
  }
  size_t letters = 0;
  for (char c : alias) letters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // A word longer than the service keeps as a row's key would never reach the other computers.
  if (letters < 3 || alias.size() > 128) return {};
  return alias;
}

void ApplyParsers(const std::vector<Field>& columns, std::string_view name, AttrMap& attrs,
                  bool fillEmptyOnly, const LearnedBrands* learned) {
  // Parsed only when some column takes a finding: an imported row often fills them all itself.
  std::optional<ParseResult> parsed;
  for (const Field& column : columns) {
    if (column.Parser.empty()) continue;
    if (fillEmptyOnly) {
      const AttrValue* current = attrs.find(column.Key);
      if (current && !IsAbsent(*current)) continue;  // a value of any kind is the user's: keep it
    }
    if (!parsed) parsed = Parse(name, learned);
    // Setting an absent value removes the key: in overwrite mode that clears a stale finding, and
    // in fill-empty-only mode the key is not there to begin with.
    attrs.set(column.Key, valueFor(column.Parser, *parsed));
  }
}

}  // namespace vemra
