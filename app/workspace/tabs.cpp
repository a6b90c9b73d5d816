// The row of group tabs along the lower edge of the workspace.

#include <QMainWindow>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QMenu>

#include "app/app/controller.h"
#include "app/app/fmt.h"
#include "app/dialogs/group_dialogs.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "app/widgets/tab_button.h"
#include "app/workspace/workspace.h"

namespace vemra::ui {

void Workspace::refreshTabs() {
  auto groups = st_->Groups();
  if (!groups) return;  // the old row stays
  while (QLayoutItem* item = tabs->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (const Group& g : *groups) {
    bool current = g.ID == gid;
    if (current) {
      preset = g.Preset;
      banner->setVisible(g.Preset == "example");
    }
    auto* tab = new TabButton(QStringLiteral("%1  ·  %2").arg(QString::fromStdString(g.Name), fmtInt(g.Count)));
    tab->setFocusPolicy(Qt::NoFocus);
    setImportance(tab, current ? Importance::High : Importance::Low);
    int64_t id = g.ID;
    connect(tab, &QPushButton::clicked, this, [this, id] {
      if (id != gid) loadGroup(id);
    });
    tab->onMenu = [this, g](QPoint pos) { groupMenu(g, pos); };
    tabs->addWidget(tab);
  }
  auto* add = new QPushButton(themeIcon("contentAdd"), QString());
  add->setFocusPolicy(Qt::NoFocus);
  add->setToolTip(QStringLiteral("Новая группа"));
  setImportance(add, Importance::Medium);
  connect(add, &QPushButton::clicked, this, [this] { newGroupDialog(); });
  tabs->addWidget(add);
  tabs->addStretch(1);
}

void Workspace::groupMenu(const Group& group, QPoint globalPos) {
  auto* menu = new QMenu(ctl_->window());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction(QStringLiteral("Переименовать…"), this, [this, group] {
    if (auto name = renameGroupDialog(ctl_->window(), QString::fromStdString(group.Name))) {
      doStep(
          QStringLiteral("переименование группы «%1»").arg(QString::fromStdString(group.Name)),
          [st = st_, id = group.ID, name = name->toStdString()] { return st->RenameGroup(id, name); },
          [st = st_, id = group.ID, old = group.Name] { return st->RenameGroup(id, old); },
          [this](bool) { refreshTabs(); });
    }
  });
  menu->addAction(QStringLiteral("Удалить группу…"), this, [this, group] {
    if (askConfirm(ctl_->window(), QStringLiteral("Удалить группу?"),
                   QStringLiteral("«%1» и %2 товаров в ней будут удалены без возврата.")
                       .arg(QString::fromStdString(group.Name), fmtInt(group.Count)))) {
      deleteGroup(group.ID);
    }
  });
  menu->popup(globalPos);
}

void Workspace::newGroupDialog() {
  auto choice = ui::newGroupDialog(ctl_->window());
  if (!choice) return;
  auto created = st_->CreateGroup(choice->name.toStdString(), choice->preset);
  if (!created) {
    showError(ctl_->window(), QString::fromStdString(created.error().text()));
    return;
  }
  loadGroup(*created);
}

void Workspace::deleteGroup(int64_t groupID) {
  auto groups = st_->Groups();
  if (!groups || groups->size() < 2) {
    showInformation(ctl_->window(), QStringLiteral("Последняя группа"),
                    QStringLiteral("В каталоге должна остаться хотя бы одна группа.\nЧтобы убрать всё, удалите "
                                   "каталог: кнопка каталога слева вверху → «Удалить каталог»."));
    return;
  }
  if (auto st = st_->DeleteGroup(groupID); !st) {
    showError(ctl_->window(), QString::fromStdString(st.error().text()));
    return;
  }
  auto after = st_->Groups();
  if (groupID != gid) {
    refreshTabs();
    return;
  }
  if (!after || after->empty()) {
    // The deletion went through but the list can't be read: say so; the row stays as it was.
    showError(ctl_->window(), after ? QStringLiteral("В каталоге не осталось групп.")
                                    : QString::fromStdString(after.error().text()));
    return;
  }
  loadGroup(after->front().ID);
}

}  // namespace vemra::ui
