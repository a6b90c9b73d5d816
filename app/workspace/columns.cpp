// The column menu of the table header and the new-column dialog.

#include <QDialog>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include "app/app/background.h"
#include "app/app/controller.h"
#include "app/app/fmt.h"
#include "app/dialogs/column_dialogs.h"
#include "app/dialogs/message.h"
#include "app/exchange/exchange.h"
#include "app/workspace/table.h"
#include "core/fields/fields.h"
#include "app/workspace/workspace.h"

namespace vemra::ui {

QMenu* Workspace::columnMenu(QPoint globalPos, const Field& column) {
  auto* menu = new QMenu(ctl_->window());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (column.Key == "code") {
    menu->addAction(QStringLiteral("Присвоить коды товарам без кода"), this, [this] {
      assignCodes();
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
    changeField(column, changed);
  });
  required->setCheckable(true);
  required->setChecked(column.Required);
  required->setEnabled(column.Key != NameKey);
  menu->addAction(QStringLiteral("Переименовать…"), this, [this, column] {
    auto title = renameColumnDialog(ctl_->window(), QString::fromStdString(column.Title));
    if (!title) return;
    Field changed = column;
    changed.Title = title->toStdString();
    changeField(column, changed);
  });
  QAction* remove = menu->addAction(QStringLiteral("Удалить колонку…"), this, [this, column] {
    if (!askConfirm(ctl_->window(), QStringLiteral("Удалить колонку?"),
                    QStringLiteral("Колонка «%1» и её значения у всех товаров группы будут удалены.")
                        .arg(QString::fromStdString(column.Title)))) {
      return;
    }
    int64_t group = gid;
    doStep(
        QStringLiteral("удаление колонки «%1»").arg(QString::fromStdString(column.Title)),
        [st = st_, column] { return st->DeleteField(column); }, [st = st_, column] { return st->RestoreField(column); },
        [this, group, key = column.Key](bool forward) {
          if (forward && group == gid && sortKey == key) {
            sortKey.clear();
            desc = false;
            model_->setSort(sortKey, desc);
          }
          followFields(group);
        });
  });
  remove->setEnabled(!column.System);
  menu->addSeparator();
  addExportItems(menu, this);
  menu->popup(globalPos);
  return menu;
}

void Workspace::addFieldDialog() {
  auto field = ui::addFieldDialog(ctl_->window());
  if (!field) return;
  // The column as stored (with its key) is found after adding it, for the undoing.
  auto added = std::make_shared<std::optional<Field>>();
  int64_t group = gid;
  doStep(
      QStringLiteral("новая колонка «%1»").arg(QString::fromStdString(field->Title)),
      [st = st_, group, field = *field, added]() -> Status {
        auto before = st->Fields(group);
        if (!before) return std::unexpected(before.error());
        if (auto done = st->AddField(group, field); !done) return done;
        auto after = st->Fields(group);
        if (!after) return std::unexpected(after.error());
        for (const auto& f : *after) {
          bool old = std::ranges::any_of(*before, [&f](const Field& b) { return b.Key == f.Key; });
          if (!old) *added = f;
        }
        return {};
      },
      [st = st_, added]() -> Status {
        if (!*added) return {};
        return st->DeleteField(**added);
      },
      [this, group](bool) { followFields(group); });
}

void Workspace::changeField(const Field& before, const Field& after) {
  int64_t group = gid;
  doStep(
      QStringLiteral("изменение колонки «%1»").arg(QString::fromStdString(before.Title)),
      [st = st_, after] { return st->UpdateField(after); }, [st = st_, before] { return st->UpdateField(before); },
      [this, group](bool) { followFields(group); });
}

void Workspace::followFields(int64_t group) {
  if (group != gid) {
    followStep(group);  // shows that group with its columns
    return;
  }
  reloadFields();
}

void Workspace::assignCodes() {
  // The products that get a code are those without one now; undoing takes exactly their codes away.
  int64_t group = gid;
  auto given = std::make_shared<std::vector<std::pair<int64_t, AttrValue>>>();
  auto codes = [st = st_, group]() -> Result<std::vector<std::pair<int64_t, AttrValue>>> {
    auto columns = st->Fields(group);
    if (!columns) return std::unexpected(columns.error());
    auto all = st->Find(Query{.GroupID = group, .Limit = std::numeric_limits<int64_t>::max() / 2}, *columns);
    if (!all) return std::unexpected(all.error());
    std::vector<std::pair<int64_t, AttrValue>> out;
    for (const auto& p : all->Page) out.emplace_back(p.ID, p.Value("code"));
    return out;
  };
  auto count = std::make_shared<int64_t>(0);
  bool done = doStep(
      QStringLiteral("присвоение кодов"),
      [st = st_, group, given, codes, count]() -> Status {
        if (!given->empty()) {
          for (const auto& [id, code] : *given) {
            if (auto s = st->SetAttr(id, "code", code); !s) return s;
          }
          return {};
        }
        auto before = codes();
        if (!before) return std::unexpected(before.error());
        auto assigned = st->AssignCodes(group);
        if (!assigned) return std::unexpected(assigned.error());
        *count = *assigned;
        auto after = codes();
        if (!after) return std::unexpected(after.error());
        std::map<int64_t, bool> hadNone;
        for (const auto& [id, code] : *before) hadNone[id] = FormatValue(code).empty();
        for (const auto& [id, code] : *after) {
          if (hadNone[id] && !FormatValue(code).empty()) given->emplace_back(id, code);
        }
        return {};
      },
      [st = st_, given]() -> Status {
        for (const auto& [id, code] : *given) {
          if (auto s = st->SetAttr(id, "code", AttrValue{}); !s) return s;
        }
        return {};
      },
      [this, group](bool) { followStep(group); });
  if (!done) return;
  showInformation(ctl_->window(), QStringLiteral("Коды присвоены"),
                  QStringLiteral("Новые коды получили товаров: %1.\nСледующий свободный код: %2")
                      .arg(fmtInt(*count), QString::fromStdString(st_->NextCode())));
}

}  // namespace vemra::ui
