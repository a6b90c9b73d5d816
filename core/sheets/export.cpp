/*
 * Turns a query's products into a spreadsheet file, typed .xlsx cells or CSV text, and replaces
 * the target only once writing has succeeded. ExportRows gathers the rows and WriteProducts takes
 * them with the same columns, looking each value up by column key. WriteProducts checks the
 * folder, hands a ".part" path to one of the two writers, then renames that file over the target
 * or removes it on failure. Both writers put titles in the first row and ask progress at row 0 and
 * at each further 2000 rows. CSV values pass through an apostrophe guard and then quoting; .xlsx
 * values are written by type.
 */
#include "core/sheets/export.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/fields/fields.h"

namespace vemra::sheets {
namespace {

constexpr size_t progressEvery = 2000;
constexpr size_t maxCellChars = 32767;  // what a spreadsheet cell can hold

// Characters of UTF-8 text (continuation bytes not counted), for column widths.
size_t charCount(std::string_view s) {
  // The mask keeps only the top two bits after promotion to int, so the test gives the same answer
  // whether char is signed or not.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Cuts UTF-8 text to at most n bytes without splitting a character.
std::string_view cutUtf8(std::string_view s, size_t n) {
  // Past this return s[n] exists, so the loop can look at the first byte to be dropped and back up
  // to the start of its character. Cutting "яя" (4 bytes) at 3 finds a continuation byte there and
  // goes to 2, leaving one whole letter.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A sheet name spreadsheets accept: none of []:*?/\, at most 31 characters, not empty.
std::string sheetTitle(std::string_view name) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // Only a character's first byte is counted, so the bytes that finish the 31st character are
    // still copied before the 32nd stops the loop.
    if (starts && ++chars > 31) break;
    // The forbidden characters are all ASCII and cannot match a byte inside a multi-byte letter.
    out += std::string_view("[]:*?/\\").find(c) != std::string_view::npos ? ' ' : c;
  }
  // A name such as "[]" has become two spaces by now and takes the default too.
  return out.empty() || out.find_first_not_of(' ') == std::string::npos ? "Товары" : out;
}

std::string cellText(const AttrValue& v, char decimal) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "да" : "";
  std::string s = FormatValue(v);
  // Only numbers get the other decimal mark; a text such as "v1.5" keeps its point.
  if (decimal != '.' && std::holds_alternative<double>(v)) std::replace(s.begin(), s.end(), '.', decimal);
  return s;
}

// Text a spreadsheet would run as a formula (or a DDE command) if written as is.
bool formulaLike(std::string_view s) { return !s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos; }

// A text value for CSV: behind an apostrophe when it looks like a formula.
std::string safeText(std::string s) { return formulaLike(s) ? "'" + s : s; }

// The CSV text of a value: numbers as numbers, texts kept from being run as formulas.
std::string csvValue(const AttrValue& v, char decimal) {
  std::string s = cellText(v, decimal);
  // Numbers skip the guard, so the number -5 stays -5 while the text "-5" becomes "'-5".
  return std::holds_alternative<double>(v) ? s : safeText(std::move(s));
}

// A date column's text (ДД.ММ.ГГГГ or ДД.ММ.ГГ, dots or slashes, with ЧЧ:ММ[:СС] after it) as a
// spreadsheet date; false for any other text.
bool readDate(std::string_view s, lxw_datetime& out, bool& withTime) {
  // Exactly len characters must be used up: "1." read as two characters stops early and fails.
  auto num = [&](size_t at, size_t len, int& v) {
    if (at + len > s.size()) return false;
    auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + len, v);
    return ec == std::errc{} && end == s.data() + at + len;
  };
  int d = 0, m = 0, y = 0, hh = 0, mm = 0, ss = 0;
  // The length test comes first because s[2] and s[5] are read after it. Both separators must
  // match, so "01.02/2024" is refused.
  if (s.size() < 8 || !num(0, 2, d) || (s[2] != '.' && s[2] != '/') || !num(3, 2, m) || s[5] != s[2]) return false;
  // The ninth character tells the year's length: '2' in "05.03.2024" means four digits, the space
  // in "05.03.24 10:30" means two.
  size_t yearLen = s.size() >= 10 && s[8] >= '0' && s[8] <= '9' ? 4 : 2;
  if (!num(6, yearLen, y)) return false;
  // 49 becomes 2049 and 50 becomes 1950.
  if (yearLen == 2) y += y < 50 ? 2000 : 1900;
  size_t at = 6 + yearLen;
  withTime = at < s.size();
  if (withTime) {
    if (s[at] != ' ' || !num(at + 1, 2, hh) || s.size() < at + 6 || s[at + 3] != ':' || !num(at + 4, 2, mm)) return false;
    // Seconds must end the text exactly; with a four-digit year, at is 10, so the text has 16
    // characters without seconds or 19 with them.
    if (s.size() > at + 6 && (s[at + 6] != ':' || s.size() != at + 9 || !num(at + 7, 2, ss))) return false;
  }
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before days[m - 1] is read; the order keeps the index inside the table.
  if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days[m - 1] || hh > 23 || mm > 59 || ss > 59) return false;
  // The table allows 29 days in February, so common years are refused here: 1900 and 2023 fail,
  // 2000 and 2024 pass.
  if (m == 2 && d == 29 && !(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return false;
  out = {y, m, d, hh, mm, static_cast<double>(ss)};
  return true;
}

// Quotes the field when it holds the separator, a quote or a line break, or has a space at either
// end. Inner quotes are doubled: 5" becomes "5""".
std::string csvField(std::string_view s, char separator) {
  bool quote = s.find_first_of(std::string{separator, '"', '\n', '\r'}) != std::string_view::npos ||
               (!s.empty() && (s.front() == ' ' || s.back() == ' '));
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The writers write to a file beside the target; their errors name the target, never that file.
Status writeCsv(const std::string& path, const std::vector<Field>& columns, const std::vector<Product>& products,
                char separator, const Progress& progress) {
  // Binary mode keeps Windows from turning "\r\n" into "\r\r\n".
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("не удалось создать файл");
  // With ';' between fields 12.5 is written 12,5 and needs no quotes.
  char decimal = separator == ';' ? ',' : '.';
  std::string line = "\xEF\xBB\xBF";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) line += separator;
    line += csvField(safeText(columns[i].Title), separator);
  }
  line += "\r\n";
  out << line;
  for (size_t r = 0; r < products.size(); ++r) {
    line.clear();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) line += separator;
      line += csvField(csvValue(products[r].Value(columns[i].Key), decimal), separator);
    }
    line += "\r\n";
    out << line;
    if (progress && r % progressEvery == 0 && !progress(static_cast<int64_t>(r), static_cast<int64_t>(products.size()))) {
      return std::unexpected(cancelledError("экспорт отменён"));
    }
  }
  // Flushing first brings out errors of bytes still buffered; the stream keeps its failed state,
  // so one check covers the earlier writes too.
  out.flush();
  if (!out) return fail("не удалось записать файл: нет места на диске или нет доступа");
  return {};
}

Status writeXlsx(const std::string& path, const std::vector<Field>& columns, const std::vector<Product>& products,
                 const std::string& sheetName, const Progress& progress) {
  lxw_workbook_options options{};
  // In this mode the library holds only the current row, so cells must be written in row order,
  // the header first.
  options.constant_memory = LXW_TRUE;  // rows go to disk as they are written
  std::string tmpdir = std::filesystem::path(path).parent_path().string();
  // Temporary files go to the target's folder; null, for a bare file name, leaves the choice to
  // the library.
  options.tmpdir = tmpdir.empty() ? nullptr : tmpdir.data();
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  if (!book) return fail("не удалось создать файл");
  // workbook_close frees the workbook whatever happens; a failure before it still closes it.
  struct closer {
    lxw_workbook* book;
    bool closed = false;
    // The flag keeps the destructor from closing, and so freeing, the workbook twice. An early
    // return may still leave a file at path, which WriteProducts removes.
    lxw_error close() { closed = true; return workbook_close(book); }
    ~closer() { if (!closed) workbook_close(book); }
  } guard{book};

  lxw_worksheet* sheet = workbook_add_worksheet(book, sheetTitle(sheetName).c_str());
  // A null name lets the library choose one, for a title it still refuses, such as one beginning
  // with an apostrophe.
  if (!sheet) sheet = workbook_add_worksheet(book, nullptr);
  if (!sheet) return fail("не удалось создать лист");
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  lxw_format* dateFormat = workbook_add_format(book);
  format_set_num_format(dateFormat, "dd.mm.yyyy");
  lxw_format* dateTimeFormat = workbook_add_format(book);
  format_set_num_format(dateTimeFormat, "dd.mm.yyyy hh:mm");

  // Widths from the titles and the first rows, in characters.
  std::vector<size_t> widths(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    widths[i] = charCount(columns[i].Title) + 2;
    // Only the first 1000 rows are measured, which bounds this extra pass. "Цена" over short
    // values gives 4 + 2 = 6, raised to the minimum of 8.
    for (size_t r = 0; r < std::min<size_t>(products.size(), 1000); ++r) {
      widths[i] = std::max(widths[i], charCount(cellText(products[r].Value(columns[i].Key), ',')) + 1);
    }
    worksheet_set_column(sheet, static_cast<lxw_col_t>(i), static_cast<lxw_col_t>(i),
                         static_cast<double>(std::clamp<size_t>(widths[i], 8, 60)), nullptr);
  }
  worksheet_freeze_panes(sheet, 1, 0);

  for (size_t i = 0; i < columns.size(); ++i) {
    worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(i), std::string(cutUtf8(columns[i].Title, maxCellChars)).c_str(), bold);
  }
  for (size_t r = 0; r < products.size(); ++r) {
    auto row = static_cast<lxw_row_t>(r + 1);
    for (size_t i = 0; i < columns.size(); ++i) {
      auto col = static_cast<lxw_col_t>(i);
      AttrValue v = products[r].Value(columns[i].Key);
      lxw_error err = LXW_NO_ERROR;
      if (const double* d = std::get_if<double>(&v)) {
        err = worksheet_write_number(sheet, row, col, *d, nullptr);
      } else if (const bool* b = std::get_if<bool>(&v)) {
        // False leaves the cell blank, matching the empty text it gets in CSV.
        if (*b) err = worksheet_write_boolean(sheet, row, col, 1, nullptr);
      } else if (!IsAbsent(v)) {
        std::string s(cutUtf8(FormatValue(v), maxCellChars));
        lxw_datetime when{};
        bool withTime = false;
        // A date text that readDate refuses falls through to the string branch and is kept as
        // written.
        if (columns[i].Type == field_type::Date && readDate(s, when, withTime)) {
          err = worksheet_write_datetime(sheet, row, col, &when, withTime ? dateTimeFormat : dateFormat);
        } else if (!s.empty()) {
          // Needs no apostrophe: this call stores a string cell, which is not evaluated as a
          // formula.
          err = worksheet_write_string(sheet, row, col, s.c_str(), nullptr);
        }
      }
      if (err != LXW_NO_ERROR) return fail("не удалось записать строку " + std::to_string(r + 1));
    }
    if (progress && r % progressEvery == 0 && !progress(static_cast<int64_t>(r), static_cast<int64_t>(products.size()))) {
      return std::unexpected(cancelledError("экспорт отменён"));
    }
  }
  // Closed by hand because the file is put together here, and the destructor would drop the error.
  if (lxw_error err = guard.close(); err != LXW_NO_ERROR) {
    return fail("не удалось записать файл: нет места на диске или нет доступа");
  }
  return {};
}

}  // namespace

Result<std::vector<Product>> ExportRows(Store& store, Query query, const std::vector<Field>& columns) {
  // The caller's paging is overridden in this function's own copy of the query.
  query.Offset = 0;
  query.Limit = std::numeric_limits<int64_t>::max();
  auto found = store.Find(query, columns);
  if (!found) return std::unexpected(found.error());
  return std::move(found->Page);
}

Status CheckExportTarget(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string shown = "«" + folder.string() + "»";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("папки " + shown + " нет: выберите другую папку");
  if (fs::is_directory(target, ec)) return fail("«" + target.filename().string() + "» — это папка: выберите другое имя файла");
  // A file made and taken away again: the one sure answer, whatever the permissions, the mount or
  // the user say.
  fs::path probe = target;
  probe += ".part";
  bool existed = fs::exists(probe, ec);
  {
    // Append mode leaves the content of an existing file alone, and the block closes the stream
    // before the removal below, which Windows needs.
    std::ofstream out(probe, std::ios::binary | std::ios::app);
    if (!out) return fail("в папку " + shown + " нельзя записать: выберите другую папку");
  }
  if (!existed) fs::remove(probe, ec);
  return {};
}

Status WriteProducts(const std::string& path, const std::vector<Field>& columns, const std::vector<Product>& products,
                     const ExportOptions& options, const Progress& progress) {
  namespace fs = std::filesystem;
  if (auto ok = CheckExportTarget(path); !ok) return ok;
  fs::path target(path);
  fs::path partial = target;
  partial += ".part";
  Status st = options.format == ExportFormat::Csv
                  ? writeCsv(partial.string(), columns, products, options.separator, progress)
                  : writeXlsx(partial.string(), columns, products, options.sheetName, progress);
  std::error_code ec;
  if (!st) {
    fs::remove(partial, ec);
    // A stop is passed on unwrapped, so the caller can still tell it from a failure.
    if (isCancelled(st.error())) return st;
    return fail(wrap("не удалось сохранить файл «" + target.filename().string() + "»", st.error()));
  }
  // The partial file lies in the target's folder, so this is a rename within one directory. An
  // older target stays untouched until this step.
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail("не удалось сохранить файл «" + target.filename().string() + "»");
  }
  return {};
}

}  // namespace vemra::sheets
