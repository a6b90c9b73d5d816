#pragma once
// Text tables (.csv, .tsv) in whatever encoding and separator a spreadsheet or a shop system
// wrote them.

#include <string>
#include <string_view>
#include <vector>

#include "core/sheets/cells.h"

namespace vemra::sheets {

// A charset a text table can be read in: its ICU converter name and what the user is shown.
struct CharsetChoice {
  std::string_view name;
  std::string_view label;
};
// The charsets Russian tables come in, for the user to pick when the detected one reads wrong.
const std::vector<CharsetChoice>& TextCharsets();

// The charset of the bytes: a byte-order mark decides, then zero bytes in place of UTF-16 text,
// then valid UTF-8 (the whole file), then Mozilla's detector (uchardet) over pieces taken across
// the whole file, ICU's detector only when that names no Cyrillic charset. An ICU converter name
// ("UTF-8", "windows-1251", "KOI8-R", "IBM866", "ISO-8859-5", "x-mac-cyrillic", "UTF-16LE"...).
std::string DetectCharset(std::string_view bytes);

// "UTF-16LE" or "UTF-16BE" when the bytes are UTF-16 without a byte-order mark, told by the zero
// bytes of its Latin characters, digits and line breaks, all on one side; "" otherwise.
std::string_view Utf16ByZeros(std::string_view bytes);

// The bytes as UTF-8 without a byte-order mark. An empty charset is detected and the charset
// used goes back to it; a given one is used as it is. A conversion tells its progress every MB
// and stops when told to.
Result<std::string> DecodeText(std::string_view bytes, std::string& charset, const Progress& progress = {});

// ';', ',' or '\t': the one that splits the first lines most evenly (quoted text does not
// count). A tab wins ties when preferTab.
char DetectSeparator(std::string_view text, bool preferTab);

// Splits UTF-8 text into rows (quoted fields may hold separators, quotes doubled and line
// breaks). Every cell is a Text cell; an apostrophe before a text that begins like a formula
// (=, +, -, @, a tab, a line break) is taken off, as spreadsheets do.
Result<Sheet> ParseCsv(std::string_view text, char separator, const ReadLimits& limits, const Progress& progress);

// The whole way from file bytes to a sheet; charset as for DecodeText.
Result<Sheet> ReadCsv(std::string_view bytes, bool preferTab, const ReadLimits& limits, const Progress& progress,
                      std::string& charset);

}  // namespace vemra::sheets
