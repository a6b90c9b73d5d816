#include "app/common/fmt.h"

#include "core/fields/fields.h"

namespace vemra::ui {

QString fmtInt(int64_t n) {
  QString digits = QString::number(n < 0 ? 0 : n);
  QString out;
  int lead = static_cast<int>(digits.size() % 3);
  for (int i = 0; i < digits.size(); ++i) {
    if (i > 0 && (i - lead) % 3 == 0) out += QLatin1Char(' ');
    out += digits[i];
  }
  return out;
}

QString shownValue(const AttrValue& value, const Field& column) {
  QString text = QString::fromStdString(FormatValue(value));
  // Only a number column reads "410,5" back as the number 410.5; a number kept in a text column
  // is shown as stored, so opening and leaving its cell changes nothing.
  if (column.Type == field_type::Number && std::holds_alternative<double>(value)) text.replace(QLatin1Char('.'), QLatin1Char(','));
  return text;
}

QString decimalComma(double n, int digits) {
  return QString::number(n, 'f', digits).replace(QLatin1Char('.'), QLatin1Char(','));
}

}  // namespace vemra::ui
