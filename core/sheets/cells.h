#pragma once
// A spreadsheet read into memory: named sheets of rows of typed cells. Readers of every file
// format produce it; the import plan reads only this.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vemra::sheets {

struct Cell {
  // Error: the file holds no value for the cell (a formula saved without its result, a broken
  // reference); it fits no column and is counted as such.
  enum class Kind : uint8_t { Empty, Text, Number, Bool, Date, Error };
  Kind kind = Kind::Empty;
  // Text and Date cells: the text (a date as ДД.ММ.ГГГГ); Error cells: what the file holds
  // instead ("=SUM(B2:B9)", "#ССЫЛКА!"); Number and Bool cells: empty.
  std::string text;
  // Number cells: the value; Bool cells: 0 or 1.
  double number = 0;
  // A Number cell a percent format showed: its number is the percent seen (15 for 15 %).
  bool percent = false;
  // A Number cell a currency format showed (1 500,00 ₽): its number is the amount.
  bool currency = false;

  bool empty() const { return kind == Kind::Empty; }
  static Cell ofText(std::string s) { return {Kind::Text, std::move(s), 0, false, false}; }
  static Cell ofNumber(double n) { return {Kind::Number, {}, n, false, false}; }
  static Cell ofPercent(double seen) { return {Kind::Number, {}, seen, true, false}; }
  static Cell ofCurrency(double amount) { return {Kind::Number, {}, amount, false, true}; }
  static Cell ofBool(bool b) { return {Kind::Bool, {}, b ? 1.0 : 0.0, false, false}; }
  static Cell ofDate(std::string s) { return {Kind::Date, std::move(s), 0, false, false}; }
  static Cell ofError(std::string s) { return {Kind::Error, std::move(s), 0, false, false}; }
  bool operator==(const Cell&) const = default;
};

// The text a cell shows: numbers with the fewest digits that read back the same, booleans as
// "да"/"нет".
std::string CellText(const Cell& cell);

// Rows never end in an empty cell; rows without any value are left out.
using Row = std::vector<Cell>;

struct Sheet {
  std::string name;
  std::vector<Row> rows;
  // Marks of a workbook's rows, by row index (shorter than rows, or empty, when the rest have none).
  enum RowMark : uint8_t { HiddenRow = 1, SumRow = 2 /* holds a SUM or SUBTOTAL formula */ };
  std::vector<uint8_t> rowMarks;
  // Columns hidden in the workbook, by column index (shorter than the widest row, or empty).
  std::vector<bool> hiddenColumns;
  // The sheet itself is hidden in the workbook.
  bool hidden = false;

  // The widest row.
  size_t width() const;
  bool marked(size_t row, RowMark mark) const { return row < rowMarks.size() && (rowMarks[row] & mark); }
  bool columnHidden(size_t col) const { return col < hiddenColumns.size() && hiddenColumns[col]; }
};

struct Workbook {
  std::vector<Sheet> sheets;
  // A text table: the charset it was read in (an ICU converter name); "" for a workbook.
  std::string charset;
};

// Called now and then while reading or writing with the work done and the whole (bytes or rows);
// returning false stops the work, which then fails with a Cancelled error. A total of 0 only asks
// whether to go on (between long steps whose share of the whole is not known).
using Progress = std::function<bool(int64_t done, int64_t total)>;

// The detail of the error of work stopped by its progress callback.
class Cancelled : public ErrorDetail {};
// "импорт отменён", or the text given ("экспорт отменён").
Error cancelledError(std::string text = "импорт отменён");
bool isCancelled(const Error& error);

// Bounds that keep a hostile or accidental file from exhausting the computer.
struct ReadLimits {
  int64_t maxFileBytes = int64_t{256} << 20;      // the file itself
  int64_t maxPartBytes = int64_t{512} << 20;      // one unpacked part of a zip container
  int64_t maxPackRatio = 200;                     // unpacked to packed, above minRatioCheckBytes
  int64_t minRatioCheckBytes = int64_t{16} << 20;
  int64_t maxRows = 1'000'000;                    // rows with values, per sheet
  int64_t maxCells = 10'000'000;                  // cells with values, per workbook
  int64_t maxRowCells = 16384;                    // cells of one row of a text table (as many as a workbook's columns)
  int64_t maxCellBytes = int64_t{1} << 20;        // one cell of a text table
  int64_t maxLineBytes = int64_t{16} << 20;       // one row of a text table
};

// The longest value that lands in a product (what a spreadsheet cell can hold); a longer one does
// not fit any column.
inline constexpr size_t maxValueBytes = 32 * 1024;

}  // namespace vemra::sheets
