#pragma once
// The Russian texts of the errors a spreadsheet file can give: shown to the user as they are.

#include <cstdint>
#include <string>

namespace vemra::sheets {

// 1000000 as "1 000 000".
inline std::string groupedDigits(int64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

inline std::string notATableText() {
  return "файл не похож на таблицу: откройте его в Excel и сохраните как .xlsx или .csv";
}
inline std::string damagedText() { return "файл повреждён, прочитать таблицу не удалось"; }
inline std::string encryptedText() {
  return "файл защищён паролем или сохранён в старом формате .xls: откройте его в Excel и сохраните как .xlsx "
         "без пароля";
}
inline std::string odsText() { return "файлы .ods пока не читаются: сохраните таблицу как .xlsx или .csv"; }
inline std::string tooBigText(int64_t maxBytes) {
  return "файл больше " + groupedDigits(maxBytes >> 20) + " МБ: разделите таблицу на части";
}
inline std::string packedTooBigText() {
  return "таблица внутри файла распаковывается в слишком большой объём: файл повреждён или сделан "
         "нарочно";
}
inline std::string tooManyRowsText(int64_t maxRows) {
  return "в таблице больше " + groupedDigits(maxRows) + " строк: разделите её на части";
}
inline std::string cellTooLongText(int64_t line, int64_t maxBytes) {
  return "в строке " + groupedDigits(line) + " ячейка длиннее " + groupedDigits(maxBytes >> 10) +
         " КБ: файл повреждён или это не таблица";
}
inline std::string lineTooLongText(int64_t line, int64_t maxBytes) {
  return "строка " + groupedDigits(line) + " длиннее " + groupedDigits(maxBytes >> 20) +
         " МБ: файл повреждён или это не таблица";
}
inline std::string rowTooWideText(int64_t line, int64_t maxCells) {
  return "в строке " + groupedDigits(line) + " больше " + groupedDigits(maxCells) +
         " ячеек: файл повреждён или это не таблица";
}
inline std::string tooManyCellsText(int64_t maxCells) {
  return "в таблице больше " + groupedDigits(maxCells) + " заполненных ячеек: разделите её на части";
}

}  // namespace vemra::sheets
