#include "core/sheets/export.h"

#include <xlsxwriter.h>

#include <algorithm>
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
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Cuts UTF-8 text to at most n bytes without splitting a character.
std::string_view cutUtf8(std::string_view s, size_t n) {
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
    if (starts && ++chars > 31) break;
    out += std::string_view("[]:*?/\\").find(c) != std::string_view::npos ? ' ' : c;
  }
  return out.empty() || out.find_first_not_of(' ') == std::string::npos ? "Товары" : out;
}

std::string cellText(const AttrValue& v, char decimal) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "да" : "";
  std::string s = FormatValue(v);
  if (decimal != '.' && std::holds_alternative<double>(v)) std::replace(s.begin(), s.end(), '.', decimal);
  return s;
}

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

Status writeCsv(const std::string& path, const std::vector<Field>& columns, const std::vector<Product>& products,
                char separator, const Progress& progress) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("не удалось создать файл " + vemra::quoted(path));
  char decimal = separator == ';' ? ',' : '.';
  std::string line = "\xEF\xBB\xBF";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) line += separator;
    line += csvField(columns[i].Title, separator);
  }
  line += "\r\n";
  out << line;
  for (size_t r = 0; r < products.size(); ++r) {
    line.clear();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) line += separator;
      line += csvField(cellText(products[r].Value(columns[i].Key), decimal), separator);
    }
    line += "\r\n";
    out << line;
    if (progress && r % progressEvery == 0 && !progress(static_cast<int64_t>(r), static_cast<int64_t>(products.size()))) {
      return std::unexpected(cancelledError());
    }
  }
  out.flush();
  if (!out) return fail("не удалось записать файл " + vemra::quoted(path));
  return {};
}

Status writeXlsx(const std::string& path, const std::vector<Field>& columns, const std::vector<Product>& products,
                 const std::string& sheetName, const Progress& progress) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;  // rows go to disk as they are written
  std::string tmpdir = std::filesystem::path(path).parent_path().string();
  options.tmpdir = tmpdir.empty() ? nullptr : tmpdir.data();
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  if (!book) return fail("не удалось создать файл " + vemra::quoted(path));
  // workbook_close frees the workbook whatever happens; a failure before it still closes it.
  struct closer {
    lxw_workbook* book;
    bool closed = false;
    lxw_error close() { closed = true; return workbook_close(book); }
    ~closer() { if (!closed) workbook_close(book); }
  } guard{book};

  lxw_worksheet* sheet = workbook_add_worksheet(book, sheetTitle(sheetName).c_str());
  if (!sheet) sheet = workbook_add_worksheet(book, nullptr);
  if (!sheet) return fail("не удалось создать лист");
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);

  // Widths from the titles and the first rows, in characters.
  std::vector<size_t> widths(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    widths[i] = charCount(columns[i].Title) + 2;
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
        if (*b) err = worksheet_write_boolean(sheet, row, col, 1, nullptr);
      } else if (!IsAbsent(v)) {
        std::string s(cutUtf8(FormatValue(v), maxCellChars));
        if (!s.empty()) err = worksheet_write_string(sheet, row, col, s.c_str(), nullptr);
      }
      if (err != LXW_NO_ERROR) return fail(std::string("не удалось записать ячейку: ") + lxw_strerror(err));
    }
    if (progress && r % progressEvery == 0 && !progress(static_cast<int64_t>(r), static_cast<int64_t>(products.size()))) {
      return std::unexpected(cancelledError());
    }
  }
  if (lxw_error err = guard.close(); err != LXW_NO_ERROR) {
    return fail("не удалось записать файл " + vemra::quoted(path) + ": " + lxw_strerror(err));
  }
  return {};
}

}  // namespace

Result<std::vector<Product>> ExportRows(Store& store, Query query, const std::vector<Field>& columns) {
  query.Offset = 0;
  query.Limit = std::numeric_limits<int64_t>::max();
  auto found = store.Find(query, columns);
  if (!found) return std::unexpected(found.error());
  return std::move(found->Page);
}

Status WriteProducts(const std::string& path, const std::vector<Field>& columns, const std::vector<Product>& products,
                     const ExportOptions& options, const Progress& progress) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path partial = target;
  partial += ".part";
  Status st = options.format == ExportFormat::Csv
                  ? writeCsv(partial.string(), columns, products, options.separator, progress)
                  : writeXlsx(partial.string(), columns, products, options.sheetName, progress);
  std::error_code ec;
  if (!st) {
    fs::remove(partial, ec);
    return st;
  }
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail("не удалось сохранить файл " + vemra::quoted(path));
  }
  return {};
}

}  // namespace vemra::sheets
