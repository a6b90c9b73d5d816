#pragma once
// Office Open XML workbooks (.xlsx): a zip container (libzip) of XML parts (pugixml).

#include <string_view>

#include "core/sheets/cells.h"

namespace vemra::sheets {

// Every sheet of the workbook in its order: shared and inline strings, numbers, booleans, dates
// (by the cell's number format), formulas by their cached values; merged cells carry the value
// of their first cell. Parts that unpack beyond the limits are refused unread.
Result<Workbook> ReadXlsx(std::string_view bytes, const ReadLimits& limits, const Progress& progress);

// An Excel serial day number as ДД.ММ.ГГГГ (with ЧЧ:ММ when it has a time of day).
std::string SerialDateText(double serial, bool date1904);

}  // namespace vemra::sheets
