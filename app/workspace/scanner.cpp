// The search field and a barcode scanner: the scanner types a code and Enter faster than the
// search waits for typing to pause, so Enter runs the search at once and opens its only product.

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
    if (total == 1 && page().size() == 1) openSearchResult();
  });
  auto* find = new QShortcut(QKeySequence::Find, root_);
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, [this] {
    searchEntry->setFocus(Qt::ShortcutFocusReason);
    searchEntry->selectAll();
  });
}

void Workspace::openSearchResult() {
  if (mode == QStringLiteral("excel")) {
    table->setFocus();
    editCell(1, 0);
  } else {
    openRowCard(1);
  }
}

}  // namespace vemra::ui
