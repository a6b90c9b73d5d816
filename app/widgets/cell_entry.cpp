#include "app/widgets/cell_entry.h"

#include <QFocusEvent>

namespace vemra::ui {

CellEntry::CellEntry(CellHost* ws, QWidget* parent)
    : QLineEdit(parent), ws_(ws), hostObject_(dynamic_cast<QObject*>(ws)), hostIsObject_(hostObject_ != nullptr) {
  // textEdited, not textChanged: only what the user does counts as typing.
  connect(this, &QLineEdit::textEdited, this, &CellEntry::edited);
  connect(this, &QLineEdit::returnPressed, this, &CellEntry::submitted);
}

CellEntry::~CellEntry() {
  // Nothing of this class may run while the line edit and widget parts are torn down.
  disconnect(this, nullptr, this, nullptr);
  // Deleted while the user was typing (the view dropped its editor without hiding it first): the
  // focus-out that QWidget's destructor sends no longer reaches this class, so the text is
  // committed here — once, since every commit clears dirty first.
  if (dirty_) commit();
}

void CellEntry::set(int row, int col, const QString& text, const QString& placeholder) {
  if (focused_ && row == row_ && col == col_) return;  // never overwrite the cell being typed in
  if (dirty_) commit();                                 // to the old cell
  row_ = row;
  col_ = col;
  loaded_ = text;
  loading_ = true;
  setText(text);
  setPlaceholderText(placeholder);
  loading_ = false;
}

void CellEntry::revert() {
  if (!dirty_) return;
  dirty_ = false;
  loading_ = true;
  setText(loaded_);
  loading_ = false;
  if (hostAlive()) ws_->cellTyped(row_, col_, loaded_);
}

void CellEntry::edited(const QString& text) {
  if (loading_) return;
  dirty_ = true;
  ws_->cellTyped(row_, col_, text);
}

void CellEntry::submitted() {
  // Enter belongs to the cell it was pressed in, even if the commit rebinds the entry.
  const int row = row_, col = col_;
  CellHost* ws = ws_;
  if (dirty_) commit();
  ws->cellEnter(row, col);
}

void CellEntry::focusInEvent(QFocusEvent* event) {
  focused_ = true;
  QLineEdit::focusInEvent(event);
}

void CellEntry::focusOutEvent(QFocusEvent* event) {
  focused_ = false;
  if (dirty_) {
    QPointer<CellEntry> self(this);
    commit();
    if (!self) return;  // the host deleted the entry while taking the text
  }
  QLineEdit::focusOutEvent(event);
}

// Dirty is cleared before the host hears of the text, so a commit that makes the host rebind or
// redraw this entry can't commit the same text twice.
void CellEntry::commit() {
  dirty_ = false;
  if (hostAlive()) ws_->cellCommit(row_, col_, text());
}

// A host that is a QObject may be on its way out while this entry still gets events: its window
// closing moves the focus away, then it deletes its children. Its own destructor has run by then,
// and dynamic_cast, which sees only the part of an object not yet destroyed, no longer finds a
// cellHost in it.
bool CellEntry::hostAlive() const {
  if (!hostIsObject_) return true;  // its owner keeps it alive longer than the entry
  return hostObject_ && dynamic_cast<CellHost*>(hostObject_.data()) != nullptr;
}

}  // namespace vemra::ui
