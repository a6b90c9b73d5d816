// The column menu of the table header and the new-column dialog.

#include <QMainWindow>
#include <QMenu>

#include "app/app/controller.h"
#include "app/app/fmt.h"
#include "app/dialogs/column_dialogs.h"
#include "app/dialogs/message.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"

namespace vemra::ui {

QMenu* Workspace::columnMenu(QPoint globalPos, const Field& column) {
  auto* menu = new QMenu(ctl_->window());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (column.Key == "code") {
    menu->addAction(QStringLiteral("Присвоить коды товарам без кода"), this, [this] {
      auto assigned = st_->AssignCodes(gid);
      if (!assigned) {
        showError(ctl_->window(), QString::fromStdString(assigned.error().text()));
        return;
      }
      reload();
      showInformation(ctl_->window(), QStringLiteral("Коды присвоены"),
                      QStringLiteral("Новые коды получили товаров: %1.\nСледующий свободный код: %2")
                          .arg(fmtInt(*assigned), QString::fromStdString(st_->NextCode())));
    });
    menu->addSeparator();
  }
  std::string key = column.Key;
  menu->addAction(QStringLiteral("Сортировать по возрастанию"), this, [this, key] {
    sortKey = key;
    desc = false;
    pageNo = 0;
    model_->setSort(sortKey, desc);
    reload();
  });
  menu->addAction(QStringLiteral("Сортировать по убыванию"), this, [this, key] {
    sortKey = key;
    desc = true;
    pageNo = 0;
    model_->setSort(sortKey, desc);
    reload();
  });
  menu->addSeparator();
  QAction* required = menu->addAction(QStringLiteral("Обязательное поле"), this, [this, column] {
    Field changed = column;
    changed.Required = !changed.Required;
    (void)st_->UpdateField(changed);  // the reread columns show what was stored
    reloadFields();
  });
  required->setCheckable(true);
  required->setChecked(column.Required);
  required->setEnabled(column.Key != NameKey);
  menu->addAction(QStringLiteral("Переименовать…"), this, [this, column] {
    auto title = renameColumnDialog(ctl_->window(), QString::fromStdString(column.Title));
    if (!title) return;
    Field changed = column;
    changed.Title = title->toStdString();
    (void)st_->UpdateField(changed);
    reloadFields();
  });
  QAction* remove = menu->addAction(QStringLiteral("Удалить колонку…"), this, [this, column] {
    if (!askConfirm(ctl_->window(), QStringLiteral("Удалить колонку?"),
                    QStringLiteral("Колонка «%1» и её значения у всех товаров группы будут удалены.")
                        .arg(QString::fromStdString(column.Title)))) {
      return;
    }
    if (auto st = st_->DeleteField(column); !st) showError(ctl_->window(), QString::fromStdString(st.error().text()));
    if (sortKey == column.Key) {
      sortKey.clear();
      desc = false;
    }
    reloadFields();
  });
  remove->setEnabled(!column.System);
  menu->popup(globalPos);
  return menu;
}

void Workspace::addFieldDialog() {
  auto field = ui::addFieldDialog(ctl_->window());
  if (!field) return;
  if (auto st = st_->AddField(gid, *field); !st) {
    showError(ctl_->window(), QString::fromStdString(st.error().text()));
    return;
  }
  reloadFields();
}

}  // namespace vemra::ui
