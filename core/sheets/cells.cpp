/*
 * Turns cells into display text, measures sheets, and marks and recognises errors of cancelled
 * work.
 */
#include "core/sheets/cells.h"

#include "core/fields/fields.h"

namespace vemra::sheets {

std::string CellText(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::Empty: return {};
    case Cell::Kind::Text:
    case Cell::Kind::Date:
    case Cell::Kind::Error: return cell.text;
    case Cell::Kind::Number: return FormatValue(cell.number);
    case Cell::Kind::Bool: return cell.number != 0 ? "да" : "нет";
  }
  return {};
}

// Scans every row on each call, since rows differ in length; a sheet without rows gives 0.
size_t Sheet::width() const {
  size_t w = 0;
  for (const Row& r : rows) w = std::max(w, r.size());
  return w;
}

Error cancelledError(std::string text) { return Error(std::move(text), std::make_shared<Cancelled>()); }

// Walks the cause chain, so a cancellation wrapped in another error still counts.
bool isCancelled(const Error& error) {
  for (const Error* e = &error; e; e = e->cause()) {
    if (e->detail<Cancelled>()) return true;
  }
  return false;
}

}  // namespace vemra::sheets
