#include "app/common/fmt.h"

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

}  // namespace vemra::ui
