#include "app/workspace/frozen_view.h"

#include <QHeaderView>
#include <algorithm>
#include <QKeyEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QMouseEvent>
#include <optional>
#include <utility>

#include "app/workspace/table.h"

namespace vemra::ui {

// ---------------------------------------------------------------------------------------------
// FrozenPart

FrozenPart::FrozenPart(FrozenTable* table, bool followsRows, bool followsColumns)
    : QTableView(table), table_(table), followsColumns_(followsColumns) {
  setFrameStyle(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setWordWrap(false);
  setTextElideMode(Qt::ElideRight);
  setAutoScroll(false);  // the table scrolls; a part only follows it
  setFocusProxy(table);  // the keys go to the table, which owns the cursor
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  // Along an axis it does not follow, a part never scrolls.
  if (!followsRows) {
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
      if (v != 0) verticalScrollBar()->setValue(0);
    });
  }
  if (!followsColumns) {
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
      if (v != 0) horizontalScrollBar()->setValue(0);
    });
  }
}

bool FrozenPart::editHere(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  setEditTriggers(table_->editTriggers());  // the table's mode decides what opens a cell
  return QTableView::edit(index, trigger, event);
}

bool FrozenPart::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  if (trigger == CurrentChanged && table_->extendingRange()) return false;
  QTableView* owner = table_->viewOf(index);
  if (owner == this) return editHere(index, trigger, event);
  if (trigger == CurrentChanged) return false;  // the view showing the cell opens it itself
  if (owner == table_) {
    static_cast<QAbstractItemView*>(table_)->edit(index);
    return true;
  }
  return static_cast<FrozenPart*>(owner)->editHere(index, trigger, event);
}

void FrozenPart::scrollTo(const QModelIndex&, ScrollHint) {}

QModelIndex FrozenPart::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  return table_->cursorMove(action, modifiers);
}

void FrozenPart::keyPressEvent(QKeyEvent* event) { table_->keyFromPart(event); }

void FrozenPart::updateGeometries() {
  if (!followsColumns_) {
    QTableView::updateGeometries();
    return;
  }
  // The table may scroll past its last column to stop at a column's start: so may this part. Its
  // own, shorter range must not cut the table's position back through the following.
  QScrollBar* across = horizontalScrollBar();
  {
    QSignalBlocker quiet(across);
    QTableView::updateGeometries();
    across->setRange(0, table_->horizontalScrollBar()->maximum());
  }
  across->setValue(table_->horizontalScrollBar()->value());
}

void FrozenPart::mousePressEvent(QMouseEvent* event) {
  if (!table_->rangePress(this, event)) QTableView::mousePressEvent(event);
}

void FrozenPart::mouseReleaseEvent(QMouseEvent* event) {
  if (!table_->rangeRelease()) QTableView::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------------------------
// FrozenTable

FrozenTable::FrozenTable(QWidget* parent)
    : QTableView(parent),
      names_(new FrozenPart(this, true, false)),
      draft_(new FrozenPart(this, false, true)),
      corner_(new FrozenPart(this, false, false)) {
  names_->setObjectName(QStringLiteral("frozenNames"));
  draft_->setObjectName(QStringLiteral("frozenDraft"));
  corner_->setObjectName(QStringLiteral("frozenCorner"));
  // Pixels sideways, so a column can stop right at the frozen name's edge (columns by whole
  // columns would stop under it); rows one by one, as every row is as tall as the draft that
  // covers the first of them.
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  stopAtColumns(horizontalScrollBar());
  stopAtColumns(draft_->horizontalScrollBar());

  auto* namesHeader = new TitleHeader(names_);
  namesHeader->setSectionsClickable(true);
  namesHeader->setHighlightSections(false);
  namesHeader->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  namesHeader->setContextMenuPolicy(Qt::CustomContextMenu);
  names_->setHorizontalHeader(namesHeader);
  names_->verticalHeader()->hide();
  draft_->horizontalHeader()->hide();
  corner_->horizontalHeader()->hide();
  corner_->verticalHeader()->hide();

  // The name's width set on the frozen title is the table's.
  connect(namesHeader, &QHeaderView::sectionResized, this, [this](int column, int, int width) {
    if (columnWidth(column) != width) setColumnWidth(column, width);
  });

  // The parts follow the table's scrolling, and the table theirs (a wheel turned over them).
  auto follow = [this](QScrollBar* from, QScrollBar* to) {
    connect(from, &QScrollBar::valueChanged, to, [to](int v) {
      if (to->value() != v) to->setValue(v);
    });
    connect(to, &QScrollBar::rangeChanged, from, [from, to] { to->setValue(from->value()); });
  };
  follow(verticalScrollBar(), names_->verticalScrollBar());
  follow(names_->verticalScrollBar(), verticalScrollBar());
  follow(horizontalScrollBar(), draft_->horizontalScrollBar());
  follow(draft_->horizontalScrollBar(), horizontalScrollBar());
}

std::vector<QTableView*> FrozenTable::views() const { return {const_cast<FrozenTable*>(this), names_, draft_, corner_}; }

void FrozenTable::setModel(QAbstractItemModel* model) {
  for (FrozenPart* part : {names_, draft_, corner_}) part->setModel(model);
  QTableView::setModel(model);  // gives the parts its selection through setSelectionModel
}

void FrozenTable::setSelectionModel(QItemSelectionModel* selectionModel) {
  QTableView::setSelectionModel(selectionModel);
  for (FrozenPart* part : {names_, draft_, corner_}) {
    if (part->model() == selectionModel->model()) part->setSelectionModel(selectionModel);
  }
}

QTableView* FrozenTable::viewOf(const QModelIndex& index) const {
  if (!index.isValid()) return const_cast<FrozenTable*>(this);
  if (index.row() == 0) return index.column() == 0 ? corner_ : draft_;
  if (index.column() == 0) return names_;
  return const_cast<FrozenTable*>(this);
}

QModelIndex FrozenTable::cellAtGlobal(QPoint global) const {
  for (FrozenPart* part : {corner_, draft_, names_}) {  // the topmost first
    if (!part->isVisible()) continue;
    QPoint at = part->viewport()->mapFromGlobal(global);
    if (part->viewport()->rect().contains(at)) return part->indexAt(at);
  }
  return indexAt(viewport()->mapFromGlobal(global));
}

bool FrozenTable::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  if (trigger == CurrentChanged && extending_) return false;
  QTableView* owner = viewOf(index);
  if (owner == this) return QTableView::edit(index, trigger, event);
  if (trigger == CurrentChanged) return false;  // the part showing the cell opens it itself
  return static_cast<FrozenPart*>(owner)->editHere(index, trigger, event);
}

void FrozenTable::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid()) return;
  QScrollBar* across = horizontalScrollBar();
  QScrollBar* down = verticalScrollBar();
  int left = across->value(), top = down->value();
  QTableView::scrollTo(index, hint);
  if (index.column() == 0) {
    across->setValue(left);  // the name is always in view; the table stays where it was
  } else if (int edge = columnWidth(0), x = visualRect(index).left(); x < edge) {
    across->setValue(across->value() - (edge - x));  // out from under the frozen name
  } else if (across->value() > left) {
    across->setValue(columnStopsAround(across->value()).second);  // on to a column's start, the cell still in view
  }
  if (index.row() == 0) {
    down->setValue(top);
  } else {
    while (visualRect(index).top() < rowHeight(0) && down->value() > down->minimum()) {
      down->setValue(down->value() - 1);  // out from under the draft row
    }
  }
}

std::pair<int, int> FrozenTable::columnStopsAround(int position) const {
  QHeaderView* header = horizontalHeader();
  int nameWidth = columnWidth(0);
  int before = 0;
  for (int visual = 1; visual < header->count(); ++visual) {
    int column = header->logicalIndex(visual);
    if (header->isSectionHidden(column)) continue;
    int stop = header->sectionPosition(column) - nameWidth;  // the column starts at the name's edge
    if (stop >= position) return {stop <= position ? stop : before, stop};
    before = stop;
  }
  return {before, position};
}

void FrozenTable::stopAtColumns(QScrollBar* bar) {
  // Before the move lands: the slider's new position is changed to the stop in its direction.
  connect(bar, &QAbstractSlider::actionTriggered, this, [this, bar](int action) {
    if (action == QAbstractSlider::SliderNoAction) return;
    int from = bar->value(), to = bar->sliderPosition();
    if (to == from) return;
    auto [before, after] = columnStopsAround(to);
    int stop = to > from ? after : before;  // a wheel turn or an arrow moves at least one column
    if (bar->isSliderDown()) stop = to - before <= after - to ? before : after;  // a drag: the nearest
    bar->setSliderPosition(std::min(stop, bar->maximum()));
  });
}

void FrozenTable::updateGeometries() {
  QScrollBar* across = horizontalScrollBar();
  int scrolled = across->value();
  QTableView::updateGeometries();
  // The range ends at a column's start, past the last column when need be, as in a spreadsheet;
  // the position the table's own range cut back to that end is given back.
  int end = across->maximum();
  if (int stop = columnStopsAround(end).second; stop != end) {
    across->setMaximum(stop);
    if (scrolled > across->value()) across->setValue(std::min(scrolled, stop));
  }
  placeParts();
}

void FrozenTable::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  placeParts();
}

QModelIndex FrozenTable::rangeStart() const {
  return rangeStart_.isValid() ? QModelIndex(rangeStart_) : currentIndex();
}

void FrozenTable::extendRange(const QModelIndex& to) {
  auto* selection = selectionModel();
  if (!to.isValid() || !selection) return;
  QModelIndex from = rangeStart();
  if (!from.isValid()) from = to;
  // A column that takes no selection (the one that adds a column) ends the range before it.
  int right = std::max(from.column(), to.column());
  while (right > 0 && !(model()->index(to.row(), right).flags() & Qt::ItemIsSelectable)) --right;
  QModelIndex topLeft = model()->index(std::min(from.row(), to.row()), std::min(from.column(), right));
  QModelIndex bottomRight = model()->index(std::max(from.row(), to.row()), right);
  QPersistentModelIndex start = from;
  extending_ = true;
  selection->setCurrentIndex(to, QItemSelectionModel::NoUpdate);  // closes the entry of the previous cell
  extending_ = false;
  rangeStart_ = start;
  selection->select(QItemSelection(topLeft, bottomRight), QItemSelectionModel::ClearAndSelect);
  setFocus();  // the keys now work on the range
}

bool FrozenTable::rangePress(QTableView* view, QMouseEvent* event) {
  QModelIndex cell = view->indexAt(event->position().toPoint());
  bool shiftOnly = (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) == Qt::ShiftModifier;
  if (event->button() != Qt::LeftButton || !shiftOnly || !cell.isValid() || !rangeStart().isValid()) {
    if (event->button() == Qt::LeftButton && cell.isValid()) rangeStart_ = cell;
    return false;
  }
  extendRange(cell);
  rangePressed_ = true;
  emit view->pressed(cell);  // as the view's own handling would: a press drops a planned cursor move
  event->accept();
  return true;
}

bool FrozenTable::rangeRelease() { return std::exchange(rangePressed_, false); }

void FrozenTable::mousePressEvent(QMouseEvent* event) {
  if (!rangePress(this, event)) QTableView::mousePressEvent(event);
}

void FrozenTable::mouseReleaseEvent(QMouseEvent* event) {
  if (!rangeRelease()) QTableView::mouseReleaseEvent(event);
}

void FrozenTable::keyPressEvent(QKeyEvent* event) {
  bool shift = event->modifiers() & Qt::ShiftModifier;
  std::optional<CursorAction> move;
  switch (event->key()) {
    case Qt::Key_Up: move = MoveUp; break;
    case Qt::Key_Down: move = MoveDown; break;
    case Qt::Key_Left: move = MoveLeft; break;
    case Qt::Key_Right: move = MoveRight; break;
    case Qt::Key_Home: move = MoveHome; break;
    case Qt::Key_End: move = MoveEnd; break;
    case Qt::Key_PageUp: move = MovePageUp; break;
    case Qt::Key_PageDown: move = MovePageDown; break;
    default: break;
  }
  if (!shift || !move || (event->modifiers() & Qt::AltModifier)) {
    QTableView::keyPressEvent(event);
    return;
  }
  QModelIndex to = moveCursor(*move, event->modifiers());
  if (to.isValid()) extendRange(to);
  event->accept();
}

void FrozenTable::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  if (!extending_) rangeStart_ = current;
  QTableView::currentChanged(current, previous);
  // A part shows the cursor of a cell it holds; the table's own focus frame is under it.
  for (FrozenPart* part : {names_, draft_, corner_}) {
    part->viewport()->update();
  }
}

void FrozenTable::copyColumnWidths() {
  QHeaderView* header = horizontalHeader();
  if (header != watchedHeader_) {  // the screen may give the table a header of its own
    watchedHeader_ = header;
    connect(header, &QHeaderView::sectionResized, this, [this] { placeParts(); });
  }
  for (FrozenPart* part : {names_, draft_, corner_}) {
    for (int c = 0; c < header->count(); ++c) {
      if (part->columnWidth(c) != columnWidth(c)) part->setColumnWidth(c, columnWidth(c));
    }
    if (part->verticalHeader()->defaultSectionSize() != verticalHeader()->defaultSectionSize()) {
      part->verticalHeader()->setDefaultSectionSize(verticalHeader()->defaultSectionSize());
    }
  }
}

void FrozenTable::placeParts() {
  if (!model() || model()->rowCount() == 0 || model()->columnCount() == 0) {
    for (FrozenPart* part : {names_, draft_, corner_}) part->hide();
    return;
  }
  copyColumnWidths();
  QRect port = viewport()->geometry();
  int rowNumbers = verticalHeader()->isHidden() ? 0 : verticalHeader()->width();
  int titles = horizontalHeader()->isHidden() ? 0 : horizontalHeader()->height();
  int nameWidth = std::min(columnWidth(0), port.width());
  int draftHeight = std::min(rowHeight(0), port.height());
  names_->horizontalHeader()->setFixedHeight(titles);
  draft_->verticalHeader()->setFixedWidth(rowNumbers);
  names_->setGeometry(port.left(), port.top() - titles, nameWidth, titles + port.height());
  draft_->setGeometry(port.left() - rowNumbers, port.top(), rowNumbers + port.width(), draftHeight);
  corner_->setGeometry(port.left(), port.top(), nameWidth, draftHeight);
  for (FrozenPart* part : {names_, draft_, corner_}) {
    part->show();
    part->raise();  // over the table's headers, which may have been set after the parts were made
  }
  names_->verticalScrollBar()->setValue(verticalScrollBar()->value());
  draft_->horizontalScrollBar()->setRange(0, horizontalScrollBar()->maximum());
  draft_->horizontalScrollBar()->setValue(horizontalScrollBar()->value());
}

}  // namespace vemra::ui
