#pragma once
// Text tables (.csv, .tsv) in whatever encoding and separator a spreadsheet or a shop system
// wrote them.

#include <string>
#include <string_view>

#include "core/sheets/cells.h"

namespace vemra::sheets {

// The charset of the bytes: a byte-order mark decides, then valid UTF-8, then ICU's detector
// among the encodings Russian tables come in. An ICU converter name ("UTF-8", "windows-1251",
// "UTF-16LE", ...).
std::string DetectCharset(std::string_view bytes);

// The bytes as UTF-8 without a byte-order mark; the charset used goes to charset.
Result<std::string> DecodeText(std::string_view bytes, std::string& charset);

// ';', ',' or '\t': the one that splits the first lines most evenly (quoted text does not
// count). A tab wins ties when preferTab.
char DetectSeparator(std::string_view text, bool preferTab);

// Splits UTF-8 text into rows (quoted fields may hold separators, quotes doubled and line
// breaks). Every cell is a Text cell.
Result<Sheet> ParseCsv(std::string_view text, char separator, const ReadLimits& limits, const Progress& progress);

// The whole way from file bytes to a sheet.
Result<Sheet> ReadCsv(std::string_view bytes, bool preferTab, const ReadLimits& limits, const Progress& progress);

}  // namespace vemra::sheets
