#pragma once
// Reads a spreadsheet file of any supported kind, told apart by its content rather than its name.

#include <string>

#include "core/sheets/cells.h"

namespace vemra::sheets {

// .xlsx, or a text table (.csv, .tsv; a tab is preferred when the name ends in .tsv). Files of
// other kinds (an old .xls, a password-protected workbook, .ods, a picture) give a Russian message
// saying what to do. A text table is read in charset, or in the one detected when it is "".
Result<Workbook> ReadSpreadsheetFile(const std::string& path, const ReadLimits& limits = {},
                                     const Progress& progress = {}, const std::string& charset = {});

// The same for bytes already in memory; name is used only for its extension.
Result<Workbook> ReadSpreadsheet(std::string_view bytes, std::string_view name, const ReadLimits& limits = {},
                                 const Progress& progress = {}, const std::string& charset = {});

}  // namespace vemra::sheets
