#pragma once
// The table whose name column and draft row stay in view: three small views over the same model
// and selection lie over the table's left edge, its top edge and their corner, and follow its
// scrolling, column widths and row heights. Each cell is edited in the one view that shows it.

#include <QHeaderView>
#include <QPointer>
#include <QTableView>
#include <utility>
#include <vector>

class QScrollBar;

namespace vemra::ui {

class FrozenTable;

// One of the views laid over the table: it shows a part of the same table that does not scroll
// along one axis (or both), and hands keys and cursor moves to the table.
class FrozenPart : public QTableView {
  Q_OBJECT
 public:
  FrozenPart(FrozenTable* table, bool followsRows, bool followsColumns);

  // Opens the editor of one of this part's cells as the table was asked to.
  bool editHere(const QModelIndex& index, EditTrigger trigger, QEvent* event);
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void updateGeometries() override;

 private:
  FrozenTable* table_;
  bool followsColumns_;
};

class FrozenTable : public QTableView {
  Q_OBJECT
 public:
  explicit FrozenTable(QWidget* parent = nullptr);

  void setModel(QAbstractItemModel* model) override;
  void setSelectionModel(QItemSelectionModel* selectionModel) override;
  // Never leaves a cell under the frozen column or row; a frozen cell scrolls only along the axis
  // it moves with.
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

  // The view a cell is shown (and edited) in: the table or one of its frozen parts.
  QTableView* viewOf(const QModelIndex& index) const;
  // The table and its frozen parts, the table first.
  std::vector<QTableView*> views() const;
  // The cell on screen under a point given in global coordinates, whichever view shows it.
  QModelIndex cellAtGlobal(QPoint global) const;

  // For the frozen parts: the table's cursor moves and keys.
  QModelIndex cursorMove(CursorAction action, Qt::KeyboardModifiers modifiers) {
    return moveCursor(action, modifiers);
  }
  void keyFromPart(QKeyEvent* event) { keyPressEvent(event); }

  // Ranges, as in a spreadsheet, across all the views: a range grows from the cell the cursor last
  // came to without Shift, wherever that cell is shown.
  QModelIndex rangeStart() const;
  // Selects the rectangle from the range's start to this cell and makes the cell current without
  // opening it (Shift+click, Shift+arrows).
  void extendRange(const QModelIndex& to);
  // A press in one of the views: Shift+click extends the range (true: the press is taken), any
  // other left press starts a range at its cell.
  bool rangePress(QTableView* view, QMouseEvent* event);
  // A release after a press rangePress took: the view must not read it as a click.
  bool rangeRelease();
  bool extendingRange() const { return extending_; }

  // Sideways scrolling stops where a column starts right at the frozen name's edge, so the column
  // beside the name is never half under it. The stops next to a scroll position: the last one at
  // or before it, and the first one at or after it (the position itself past the last column's).
  std::pair<int, int> columnStopsAround(int position) const;

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void updateGeometries() override;
  void resizeEvent(QResizeEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  void placeParts();
  void copyColumnWidths();
  // Makes the user's sideways scrolling with this bar (wheel, arrows, drag) stop at column stops.
  void stopAtColumns(QScrollBar* bar);

  FrozenPart* names_;   // the name column, below the draft row
  FrozenPart* draft_;   // the draft row with its row number, right of the name
  FrozenPart* corner_;  // the draft's name cell
  QPointer<QHeaderView> watchedHeader_;
  QPersistentModelIndex rangeStart_;
  bool extending_ = false;    // a range is being extended: the new current cell stays closed
  bool rangePressed_ = false;  // the mouse button went down as Shift+click
};

}  // namespace vemra::ui
