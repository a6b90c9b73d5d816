#pragma once
// The single-line entry of an editable table cell. It knows which cell it shows, reports each
// keystroke, commits typed text when it is left (focus lost, rebound to another cell, Enter) and
// reports Enter to the screen that holds it.

#include <QLineEdit>
#include <QPointer>

#include "app/widgets/cell_host.h"

namespace vemra::ui {

class CellEntry : public QLineEdit {
  Q_OBJECT

 public:
  // A host that is not a QObject must outlive the entry; one that is is no longer called once its
  // destruction has begun.
  explicit CellEntry(CellHost* ws, QWidget* parent = nullptr);
  ~CellEntry() override;

  int row() const { return row_; }
  int col() const { return col_; }
  bool isDirty() const { return dirty_; }
  bool isFocused() const { return focused_; }

  // Shows another cell. Typed text not yet committed goes to the cell it was typed in first; the
  // cell being typed in (focused, same row and column) is left as it is.
  void set(int row, int col, const QString& text, const QString& placeholder);
  // Gives up what was typed: the text the cell was loaded with comes back and nothing is committed
  // (a draft cell hears of it as typing, so what was filled from it follows).
  void revert();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void edited(const QString& text);
  void submitted();
  void commit();
  bool hostAlive() const;

  CellHost* ws_;
  QPointer<QObject> hostObject_;  // the host as a QObject, when it is one
  bool hostIsObject_;
  int row_ = 0;
  int col_ = 0;
  QString loaded_;  // the text the cell was loaded with
  bool loading_ = false;
  bool dirty_ = false;
  bool focused_ = false;
};

}  // namespace vemra::ui
