/*
 * Picks a reader by the leading bytes: zip workbooks go to ReadXlsx, text tables to ReadCsv, and
 * other content ends in an error message. The path overload loads the whole file and hands it to
 * the in-memory one, so both sort content alike. Signatures are tested before the control-byte
 * guess, which would otherwise reject a zip or give a compound document the wrong message.
 */
#include "core/sheets/read_sheet.h"

#include <fstream>
#include <filesystem>

#include "core/sheets/csv_reader.h"
#include "core/sheets/messages.h"
#include "core/sheets/xlsx_reader.h"
#include "core/text/text.h"

namespace vemra::sheets {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Bytes that no text table begins with: pictures, archives, documents, executables.
bool looksBinary(std::string_view bytes) {
  if (startsWith(bytes, "\xFF\xFE") || startsWith(bytes, "\xFE\xFF")) return false;  // UTF-16 text
  // Latin text in UTF-16 has a zero byte per character, which the count below would take for
  // binary.
  if (!Utf16ByZeros(bytes).empty()) return false;
  std::string_view head = bytes.substr(0, 4096);
  size_t control = 0;
  for (char ch : head) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ++control;
  }
  // More than one control byte in twenty means binary: in a full 4096-byte head 204 pass and 205
  // do not.
  return control * 20 > head.size();
}

}  // namespace

Result<Workbook> ReadSpreadsheet(std::string_view bytes, std::string_view name, const ReadLimits& limits,
                                 const Progress& progress, const std::string& charset) {
  if (static_cast<int64_t>(bytes.size()) > limits.maxFileBytes) return fail(tooBigText(limits.maxFileBytes));
  if (startsWith(bytes, "PK\x03\x04")) return ReadXlsx(bytes, limits, progress);
  // Password-protected workbooks and old .xls files are both compound documents.
  if (startsWith(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return fail(encryptedText());
  if (text::TrimSpace(bytes).empty()) return fail("файл пуст");
  if (looksBinary(bytes)) return fail(notATableText());
  std::string lower = text::ToLower(name);
  std::string used = charset;
  auto sheet = ReadCsv(bytes, lower.ends_with(".tsv") || lower.ends_with(".tab"), limits, progress, used);
  if (!sheet) return std::unexpected(sheet.error());
  if (sheet->rows.empty()) return fail("файл пуст");
  // Only the last extension goes: "a.b.csv" names the sheet "a.b".
  std::string stem = std::filesystem::path(std::string(name)).stem().string();
  sheet->name = stem.empty() ? "Лист1" : stem;
  Workbook book;
  book.sheets.push_back(std::move(*sheet));
  book.charset = std::move(used);
  return book;
}

Result<Workbook> ReadSpreadsheetFile(const std::string& path, const ReadLimits& limits, const Progress& progress,
                                     const std::string& charset) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || !std::filesystem::is_regular_file(path, ec)) return fail("не удалось открыть файл");
  // Checked before the buffer is allocated; ReadSpreadsheet repeats it for callers that bring
  // their own bytes.
  if (static_cast<int64_t>(size) > limits.maxFileBytes) return fail(tooBigText(limits.maxFileBytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("не удалось открыть файл");
  std::string bytes(static_cast<size_t>(size), '\0');
  // A file that shrank after its size was taken gives a short read, which fails here.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return fail("не удалось прочитать файл");
  return ReadSpreadsheet(bytes, std::filesystem::path(path).filename().string(), limits, progress, charset);
}

}  // namespace vemra::sheets
