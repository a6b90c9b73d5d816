#pragma once

#include <QString>
#include <cstdint>

namespace vemra::ui {

// A count with a space between groups of three digits: 1000 gives "1 000".
QString fmtInt(int64_t n);

// The number of products of the example catalogue.
inline constexpr int64_t exampleCount = 50000;

}  // namespace vemra::ui
