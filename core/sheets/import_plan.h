#pragma once
// How a sheet lands in a group: which row holds the titles, which catalogue column each file
// column fills (or a new column of the type its values show), and the products that result.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/model.h"
#include "core/sheets/cells.h"
#include "core/store/store.h"

namespace vemra::sheets {

// Where one file column goes.
struct ColumnTarget {
  enum class Kind { Skip, Existing, New };
  Kind kind = Kind::Skip;
  std::string key;  // Existing: the catalogue column's key
  Field field;      // New: the column to add (title, type, options; its key is made on writing)
  bool operator==(const ColumnTarget&) const = default;
};

// What happens to values that do not fit their column (a word in a number column, say).
enum class MisfitRule {
  KeepAsText,  // kept in a new text column beside it, "<title> (текст)"
  Skip,        // left out
};

// What a row below the titles holds. Rows of the kinds other than Product are recognised so that
// they can be left out: a section title ("Мужская парфюмерия" alone on its row, before the products
// of that section), a totals row ("Итого", a SUM formula), the titles repeated (a printed list's
// page header), the second row of a two-level header, a row hidden in the workbook.
enum class RowKind : uint8_t { Product, Section, Total, RepeatedHeader, SecondHeader, Hidden };
inline constexpr size_t rowKindCount = 6;

// Add: every row becomes a new product. Update: a new price list over the group's products,
// matched by code (by exact name where the file has no code).
enum class ImportMode { Add, Update };

struct ImportPlan {
  ImportMode mode = ImportMode::Add;
  bool addUnmatched = true;  // Update: rows that match no product become new products
  int64_t headerRow = -1;           // index into the sheet's rows; -1 when the sheet has no titles
  std::vector<std::string> titles;  // per file column: its title, or "Колонка B" without one
  std::vector<ColumnTarget> targets;  // per file column
  MisfitRule misfits = MisfitRule::KeepAsText;
  // Per file column: whether its numbers are shown as percents (a percent format, "15 %"), which
  // land as the percent seen (15) unless the user takes them as fractions (0.15).
  std::vector<bool> percentShown;
  std::vector<bool> percentAsFraction;
  // Per file column: whether its numbers are shown as money (a currency format, "1 500 ₽"): they
  // land as the amount, without the sign.
  std::vector<bool> currencyShown;
  std::vector<RowKind> rowKinds;  // per sheet row (rows down to the header are not looked at)
  // Per row kind: whether its rows are left out. All but products are, at first.
  std::array<bool, rowKindCount> leaveOut{false, true, true, true, true, true};
  // Where the section titles go when section rows are left out: the products below each get
  // its title ("Раздел"). Skip when the sheet has no sections.
  ColumnTarget sectionTarget;

  bool leftOut(size_t row) const {
    return row < rowKinds.size() && leaveOut[static_cast<size_t>(rowKinds[row])];
  }
};

// The index of the row that holds the column titles among the first rows, or -1: the row with the
// most cells that name known columns, else a row of texts over rows with numbers in the same
// places. Title lines above a table ("Прайс-лист на 1 марта") are passed over.
int64_t FindHeaderRow(const Sheet& sheet);

// The catalogue column a file column title names: equal titles, or a common synonym of the
// column's meaning (Наименование → name, Стоимость → price, Штрихкод → code...). "" for none.
std::string MatchTitle(std::string_view title, const std::vector<Field>& columns);

// A new column for the values (taken from the data rows): number, bool or date when at least nine
// in ten values read as one, a select of the repeating texts, or text.
Field InferColumn(std::string title, const std::vector<const Cell*>& values);

// The data rows a new column's type is told from.
inline constexpr size_t typeSampleRows = 5000;

// File columns beyond this many are skipped: a sheet a thousand columns wide is no price list, and
// the preview shows a choice per column.
inline constexpr size_t maxImportColumns = 300;

// Finds the header (and a second header row under it), tells the rows that are no products,
// matches every file column to a catalogue column by title (and the name by its values when no
// title names it), and turns the rest into new columns. Hidden rows and columns are left out
// unless keepHidden.
ImportPlan PlanImport(const Sheet& sheet, const std::vector<Field>& columns, bool keepHidden = false);
// The same, telling its progress (rows looked at of the sheet's rows) every few thousand rows and
// stopping with a Cancelled error when told to.
Result<ImportPlan> PlanImport(const Sheet& sheet, const std::vector<Field>& columns, bool keepHidden,
                              const Progress& progress);

// The products an import plan gives, ready for Store::Import.
struct PreparedImport {
  std::vector<Field> newColumns;      // with their keys
  std::vector<Field> changedColumns;  // select columns that gained options
  std::vector<Field> columns;         // every column after the import, in order
  std::vector<ImportedRow> rows;
  int64_t misfits = 0;      // values that did not fit their column
  int64_t valuelessCells = 0;  // of them, cells the file holds no value for (a formula saved
                               // without its result, a broken reference)
  int64_t tooLongValues = 0;   // of them, values longer than a spreadsheet cell holds: left out
  int64_t codeClashes = 0;  // codes already held in the catalogue or repeated in the file: left empty
  int64_t skippedRows = 0;  // data rows without any value for the catalogue
  // Per row kind: the rows left out (products: none).
  std::array<int64_t, rowKindCount> leftOutRows{};
  // Per row kind: the rows of the kind, left out or not.
  std::array<int64_t, rowKindCount> rowsOfKind{};

  // Update: the products that change, and how the file's rows went. `rows` are then the rows
  // to add (unmatched ones, when they are added).
  std::vector<ImportReceipt::ProductChange> updates;
  int64_t updated = 0;    // products whose kept columns changed
  int64_t unchanged = 0;  // products matched whose kept columns hold the file's values already
  int64_t ambiguous = 0;  // rows matching several products, or a product matched by several rows: left alone
  int64_t unmatched = 0;  // rows matching no product, not added
};

// Applies the plan to the data rows below the header. takenCodes are the catalogue's live codes.
// The name parser fills the empty parser columns from each name. In update mode, existing are the
// group's products: each row matching one by code (or, without a code, by exact name) changes
// only the values of the columns the plan keeps; a code or a name that several rows or products
// share leaves them alone.
PreparedImport PrepareImport(const Sheet& sheet, const ImportPlan& plan, const std::vector<Field>& columns,
                             const std::unordered_set<std::string>& takenCodes,
                             const std::vector<Product>& existing = {});
// The same, telling its progress every few thousand rows (the rows are gone through twice: values,
// then names) and stopping with a Cancelled error when told to.
Result<PreparedImport> PrepareImport(const Sheet& sheet, const ImportPlan& plan, const std::vector<Field>& columns,
                                     const std::unordered_set<std::string>& takenCodes,
                                     const std::vector<Product>& existing, const Progress& progress);

// Reads nothing, writes the prepared rows into the group in one transaction. A stop through
// progress gives a Cancelled error; then, as after any failure, the catalogue is unchanged.
Result<ImportReceipt> WriteImport(Store& store, int64_t groupID, const PreparedImport& prepared,
                                  const Progress& progress);

}  // namespace vemra::sheets
