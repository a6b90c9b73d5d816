#include "app/widgets/cell_entry.h"

#include <QFocusEvent>

namespace vemra::ui {

cellEntry::cellEntry(cellHost* ws, QWidget* parent)
    : QLineEdit(parent), ws_(ws), hostObject_(dynamic_cast<QObject*>(ws)), hostIsObject_(hostObject_) {
  // textEdited, not textChanged: only what the user does counts as typing.
  connect(this, &QLineEdit::textEdited, this, &cellEntry::edited);
  connect(this, &QLineEdit::returnPressed, this, &cellEntry::submitted);
}

cellEntry::~cellEntry() {
  // Nothing of this class may run while the line edit and widget parts are torn down.
  disconnect(this, nullptr, this, nullptr);
  // Deleted while the user was typing (the view dropped its editor without hiding it first): the
  // focus-out that QWidget's destructor sends no longer reaches this class, so the text is
  // committed here — once, since every commit clears dirty first.
  if (dirty_ && hostAlive()) commit();
}

void cellEntry::set(int row, int col, const QString& text, const QString& placeholder) {
  if (focused_ && row == row_ && col == col_) return;  // never overwrite the cell being typed in
  if (dirty_) commit();                                 // to the old cell
  row_ = row;
  col_ = col;
  loading_ = true;
  setText(text);
  setPlaceholderText(placeholder);
  loading_ = false;
}

void cellEntry::edited(const QString& text) {
  if (loading_) return;
  dirty_ = true;
  ws_->cellTyped(row_, col_, text);
}

void cellEntry::submitted() {
  // Enter belongs to the cell it was pressed in, even if the commit rebinds the entry.
  const int row = row_, col = col_;
  cellHost* ws = ws_;
  if (dirty_) commit();
  ws->cellEnter(row, col);
}

void cellEntry::focusInEvent(QFocusEvent* event) {
  focused_ = true;
  QLineEdit::focusInEvent(event);
}

void cellEntry::focusOutEvent(QFocusEvent* event) {
  focused_ = false;
  if (dirty_) {
    QPointer<cellEntry> self(this);
    commit();
    if (!self) return;  // the host deleted the entry while taking the text
  }
  QLineEdit::focusOutEvent(event);
}

// Dirty is cleared before the host hears of the text, so a commit that makes the host rebind or
// redraw this entry can't commit the same text twice.
void cellEntry::commit() {
  dirty_ = false;
  ws_->cellCommit(row_, col_, text());
}

// A host that is a QObject may be tearing down its children, this entry among them: its own
// destructor has run by then and it must not be called. QObject empties a child's slot in
// children() before deleting it, so a host that no longer lists the ancestor of this entry below
// it is in the middle of deleting it.
bool cellEntry::hostAlive() const {
  if (!hostIsObject_) return true;  // its owner keeps it alive longer than the entry
  if (!hostObject_) return false;
  const QObject* child = this;
  for (const QObject* up = parent(); up; child = up, up = up->parent())
    if (up == hostObject_) return up->children().contains(child);
  return true;  // not an ancestor: it outlives the entry like any other host
}

}  // namespace vemra::ui
