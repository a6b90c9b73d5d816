#pragma once
// Writes products out to spreadsheet files: .xlsx with typed cells, or .csv that spreadsheets in
// a Russian locale open directly.

#include <string>
#include <vector>

#include "core/base/model.h"
#include "core/sheets/cells.h"
#include "core/store/store.h"

namespace vemra::sheets {

enum class ExportFormat { Xlsx, Csv };

struct ExportOptions {
  ExportFormat format = ExportFormat::Xlsx;
  // CSV only: ';' with decimal commas (Russian spreadsheets), or ',' with decimal points.
  char separator = ';';
  std::string sheetName = "Товары";
};

// The products of the query, every page of it in the table's order.
Result<std::vector<Product>> ExportRows(Store& store, Query query, const std::vector<Field>& columns);

// Whether a file can be written at path: its folder exists and takes new files. Checked before the
// rows are gathered, so a wrong folder is told at once, in Russian.
Status CheckExportTarget(const std::string& path);

// Writes a header of column titles and a row per product. The file appears whole or not at all:
// it is written beside the target under another name and renamed at the end. Date columns go to
// .xlsx as dates with a date format. A CSV text that a spreadsheet would take for a formula (it
// begins with =, +, -, @, a tab or a line break) gets an apostrophe before it, which spreadsheets
// hide and the reader here takes off again; numbers of number columns are written as numbers.
// A stop through progress gives a Cancelled error "экспорт отменён".
Status WriteProducts(const std::string& path, const std::vector<Field>& columns, const std::vector<Product>& products,
                     const ExportOptions& options, const Progress& progress = {});

}  // namespace vemra::sheets
