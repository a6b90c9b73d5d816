#pragma once
// Writes products out to spreadsheet files: .xlsx with typed cells, or .csv that spreadsheets in
// a Russian locale open directly.

#include <string>
#include <vector>

#include "core/sheets/cells.h"
#include "core/store/model.h"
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

// Writes a header of column titles and a row per product. The file appears whole or not at all:
// it is written beside the target under another name and renamed at the end.
Status WriteProducts(const std::string& path, const std::vector<Field>& columns, const std::vector<Product>& products,
                     const ExportOptions& options, const Progress& progress = {});

}  // namespace vemra::sheets
