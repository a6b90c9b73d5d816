#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "core/base/model.h"

namespace vemra::ui {

// A core text (UTF-8) as the screen's text.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A count with a space between groups of three digits: 1000 gives "1 000".
QString fmtInt(int64_t n);

// A value as the screen shows it in a column: a number of a number column with the decimal comma
// of Russian ("410,5"), everything else as stored. Typing reads both separators back, so a shown
// number edited unchanged stays the same number; files, the cloud and queries keep the stored form.
QString shownValue(const AttrValue& value, const Field& column);

// A decimal number with the comma a Russian reader expects: 2.5 with one digit gives "2,5".
QString decimalComma(double n, int digits);

// The number of products of the example catalogue.
inline constexpr int64_t exampleCount = 50000;

}  // namespace vemra::ui
