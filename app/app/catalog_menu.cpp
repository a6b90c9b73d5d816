/*
 * Fills a popup menu whose items call back into the controller, and runs the dialogs that rename
 * or delete the open catalogue. Both dialogs keep one order: copy the path, close the catalogue so
 * that queued writes land and the file is released, change the file, then hand the window back to
 * the controller.
 */
#include "app/app/catalog_menu.h"

#include <QMainWindow>
#include <QMenu>

#include "app/app/about.h"
#include "app/app/controller.h"
#include "app/cloudui/account.h"
#include "app/dialogs/form_dialog.h"
#include "app/exchange/exchange.h"
#include "app/dialogs/message.h"
#include "core/catalogs/catalogs.h"

namespace vemra::ui {

QMenu* catalogMenu(Controller* ctl, bool wayBackToTable, QPoint globalPos) {
  auto* menu = new QMenu(ctl->window());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  auto newCatalog = [ctl, wayBackToTable] { ctl->showStart(wayBackToTable); };

  QMenu* switchTo = menu->addMenu(QStringLiteral("Сменить каталог"));
  // If the list can't be read, no error is shown and the submenu offers just the new catalogue.
  auto catalogs = ListCatalogs(ctl->dir().toStdString());
  bool others = false;
  if (catalogs) {
    for (const auto& c : *catalogs) {
      QString path = QString::fromStdString(c.Path);
      if (path == ctl->path()) continue;
      // The path is captured by value: popup() below does not wait, so the list is gone when an
      // item is chosen.
      switchTo->addAction(QString::fromStdString(c.Name), ctl, [ctl, path] { ctl->open(path); });
      others = true;
    }
  }
  if (others) switchTo->addSeparator();
  switchTo->addAction(QStringLiteral("Новый каталог…"), ctl, newCatalog);

  menu->addAction(QStringLiteral("Новый каталог…"), ctl, newCatalog);
  menu->addAction(QStringLiteral("Переименовать…"), ctl, [ctl] { renameDialog(ctl); });
  menu->addSeparator();
  addExchangeItems(menu, ctl->exchange());
  menu->addSeparator();
  ctl->account()->accountItems(menu);
  menu->addSeparator();
  menu->addAction(QStringLiteral("Удалить каталог…"), ctl, [ctl] { deleteDialog(ctl); });
  menu->addAction(QStringLiteral("Выйти на стартовый экран"), ctl, [ctl] { ctl->exitToStart(); });
  menu->addSeparator();
  menu->addAction(QStringLiteral("Справка"), ctl, [ctl] { showGuide(ctl->window()); });
  menu->addAction(QStringLiteral("О программе"), ctl, [ctl] { showAbout(ctl); });
  menu->popup(globalPos);
  return menu;
}

void renameDialog(Controller* ctl) {
  auto name = askName(ctl->window(), QStringLiteral("renameCatalogDialog"), QStringLiteral("Переименовать каталог"),
                      ctl->catalogName());
  if (!name) return;
  QString wanted = *name;
  // An unchanged name ends here, without closing and reopening the catalogue.
  if (wanted == ctl->catalogName()) return;
  // A copy, since path() returns a reference to the string that closeCurrent() clears.
  QString old = ctl->path();
  ctl->closeCurrent();
  auto renamed = RenameCatalog(old.toStdString(), wanted.toStdString());
  if (!renamed) {
    showError(ctl->window(), userText(renamed.error()));
    // The catalogue was closed for the rename, so a failure opens it again under its old path.
    ctl->open(old);
    return;
  }
  ctl->open(QString::fromStdString(*renamed));
}

void deleteDialog(Controller* ctl) {
  if (!askConfirm(ctl->window(), QStringLiteral("Удалить каталог?"),
                  QStringLiteral("Каталог «%1» со всеми группами и товарами будет удалён без возврата.")
                      .arg(ctl->catalogName()))) {
    return;
  }
  QString old = ctl->path();
  ctl->closeCurrent();
  // A failed deletion is reported, yet the start screen still follows, as the catalogue is already
  // closed.
  if (auto st = DeleteCatalog(old.toStdString()); !st) {
    showError(ctl->window(), userText(st.error()));
  }
  ctl->exitToStart();  // the deleted catalogue is not reopened at the next start
}

}  // namespace vemra::ui
