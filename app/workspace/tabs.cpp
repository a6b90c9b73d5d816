// The row of group tabs along the lower edge of the workspace.

#include <QMainWindow>
#include <QHBoxLayout>
#include <QLayoutItem>
#include <QMenu>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/group_dialogs.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "app/widgets/tab_button.h"
#include "app/workspace/workspace.h"

namespace vemra::ui {

void Workspace::refreshTabs() {
  // A big group not yet loaded is counted in the file, an index entry per product (a tenth of a
  // second at a million): its tab waits for a count made in the background.
  auto groups = st_->Groups(tabsCountAtOnce);
  if (!groups) return;  // the old row stays
  showTabs(*groups);
  int64_t n = ++tabsSeq_;
  if (std::ranges::none_of(*groups, [](const Group& g) { return g.Count == Store::uncountedGroup; })) return;
  QPointer<Workspace> self(this);
  runBackground([self, st = st_, n] {
    auto counted = st->Groups();
    if (!counted) return;  // the row keeps its names without counts
    onUiThread(self, [self, counted = std::move(*counted), n] {
      if (n == self->tabsSeq_) self->showTabs(counted);  // else a newer row is on its way
    });
  });
}

void Workspace::showTabs(const std::vector<Group>& groups) {
  while (QLayoutItem* item = tabs->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  for (const Group& g : groups) {
    bool current = g.ID == gid;
    if (current) {
      preset = g.Preset;
      bool example = g.Preset == "example";
      if (example && !banner) bannerSlot->addWidget(banner = exampleBanner());
      if (banner) banner->setVisible(example);
    }
    QString count = g.Count == Store::uncountedGroup ? QStringLiteral("…") : fmtInt(g.Count);
    auto* tab = new TabButton(QStringLiteral("%1  ·  %2").arg(QString::fromStdString(g.Name), count));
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
  auto* menu = new QMenu(window());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction(QStringLiteral("Переименовать…"), this, [this, group] {
    if (auto name = renameGroupDialog(window(), QString::fromStdString(group.Name))) {
      doStep(
          QStringLiteral("переименование группы «%1»").arg(QString::fromStdString(group.Name)),
          [st = st_, id = group.ID, name = name->toStdString()] { return st->RenameGroup(id, name); },
          [st = st_, id = group.ID, old = group.Name] { return st->RenameGroup(id, old); },
          [this](bool) { refreshTabs(); });
    }
  });
  menu->addAction(QStringLiteral("Удалить группу…"), this, [this, group] {
    int64_t count = group.Count;
    if (count == Store::uncountedGroup) {  // the tab's count is still on its way: the user waits for it here
      if (auto groups = st_->Groups()) {
        for (const Group& g : *groups) {
          if (g.ID == group.ID) count = g.Count;
        }
      }
    }
    if (askConfirm(window(), QStringLiteral("Удалить группу?"),
                   QStringLiteral("«%1» и %2 товаров в ней будут удалены без возврата.")
                       .arg(QString::fromStdString(group.Name), count < 0 ? QStringLiteral("…") : fmtInt(count)))) {
      deleteGroup(group.ID);
    }
  });
  menu->popup(globalPos);
}

namespace {

// A catalogue keeps at least one group: the deletion of its last live one is refused.
Status deleteUnlessLast(Store& st, int64_t groupID) {
  auto groups = st.Groups(/*countUpTo=*/0);  // only which groups are live
  if (!groups) return std::unexpected(groups.error());
  bool other = std::ranges::any_of(*groups, [groupID](const Group& g) { return g.ID != groupID; });
  if (!other) return fail("в каталоге должна остаться хотя бы одна группа");
  return st.DeleteGroup(groupID);
}

}  // namespace

void Workspace::newGroupDialog() {
  auto choice = ui::newGroupDialog(window());
  if (!choice) return;
  // Made on the first doing; brought back with the same row (and uid) on every redo.
  auto id = std::make_shared<int64_t>(0);
  doStep(
      QStringLiteral("новая группа «%1»").arg(choice->name),
      [st = st_, id, name = choice->name.toStdString(), preset = choice->preset]() -> Status {
        if (*id != 0) return st->RestoreGroup(*id);
        auto created = st->CreateGroup(name, preset);
        if (!created) return std::unexpected(created.error());
        *id = *created;
        return {};
      },
      [st = st_, id] { return deleteUnlessLast(*st, *id); },
      [this, id](bool forward) { followGroups(forward ? *id : 0); });
}

void Workspace::deleteGroup(int64_t groupID) {
  auto groups = st_->Groups(/*countUpTo=*/0);  // only which groups are live
  if (!groups || groups->size() < 2) {
    showInformation(window(), QStringLiteral("Последняя группа"),
                    QStringLiteral("В каталоге должна остаться хотя бы одна группа.\nЧтобы убрать всё, удалите "
                                   "каталог: кнопка каталога слева вверху → «Удалить каталог»."));
    return;
  }
  QString name;
  for (const Group& g : *groups) {
    if (g.ID == groupID) name = QString::fromStdString(g.Name);
  }
  doStep(
      QStringLiteral("удаление группы «%1»").arg(name), [st = st_, groupID] { return deleteUnlessLast(*st, groupID); },
      [st = st_, groupID] { return st->RestoreGroup(groupID); },
      [this, groupID](bool forward) { followGroups(forward ? 0 : groupID); });
}

void Workspace::followGroups(int64_t show) {
  auto groups = st_->Groups(/*countUpTo=*/0);  // only which groups are live
  if (!groups) {
    showError(window(), userText(groups.error()));
    return;
  }
  auto live = [&groups](int64_t id) {
    return std::ranges::any_of(*groups, [id](const Group& g) { return g.ID == id; });
  };
  if (show != 0 && live(show)) {
    loadGroup(show);
  } else if (live(gid)) {
    refreshTabs();
  } else if (!groups->empty()) {
    loadGroup(groups->front().ID);
  } else {
    showError(window(), QStringLiteral("В каталоге не осталось групп."));
  }
}

}  // namespace vemra::ui
