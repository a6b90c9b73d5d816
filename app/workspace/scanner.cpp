// The search field and a barcode scanner: the scanner types a code and Enter faster than the
// search waits for typing to pause, so Enter runs the search at once. The product found is only
// selected: the cursor stays in the search with its text selected, so a second scan replaces the
// first instead of landing in the product's name.

#include <QKeySequence>
#include <QLineEdit>
#include <QShortcut>
#include <QTableView>
#include <QTimer>

#include "app/workspace/table.h"
#include "app/workspace/workspace.h"

namespace vemra::ui {

void Workspace::connectScanner() {
  connect(searchEntry, &QLineEdit::returnPressed, this, [this] {
    search = searchEntry->text();
    if (timer_) timer_->stop();  // the search runs now, not after the pause
    pageNo = 0;
    openFoundOnce = true;
    reload();
  });
  connect(this, &Workspace::pageShown, this, [this] {
    if (!std::exchange(openFoundOnce, false)) return;
    if (total == 1 && page().size() == 1) selectSearchResult();
  });
  auto* find = new QShortcut(QKeySequence::Find, root_);
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, [this] {
    searchEntry->setFocus(Qt::ShortcutFocusReason);
    searchEntry->selectAll();
  });
}

void Workspace::selectSearchResult() {
  QModelIndex first = model_->index(1, 0);
  // Made current without opening its entry: the next scan must not type into the product.
  const auto triggers = table->editTriggers();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
  table->setEditTriggers(triggers);
  int lastField = static_cast<int>(fields().size()) - 1;
  table->selectionModel()->select(QItemSelection(first, model_->index(1, lastField)),
                                  QItemSelectionModel::ClearAndSelect);
  table->scrollTo(first);
  searchEntry->setFocus(Qt::OtherFocusReason);
  searchEntry->selectAll();
}

}  // namespace vemra::ui
