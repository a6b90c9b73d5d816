// The column menu of the table header and the new-column dialog.

#include <QDialog>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/column_dialogs.h"
#include "app/dialogs/learned_brands_dialog.h"
#include "app/dialogs/message.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "core/fields/fields.h"
#include "core/parse/parser.h"

namespace vemra::ui {

// Builds the header menu for one column and opens it at the given screen position. Entries that
// change or delete the column go through doStep and can be undone; the sort entries only set the
// order and reload.
QMenu* Workspace::columnMenu(QPoint globalPos, const Field& column) {
  auto* menu = new QMenu(window());
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (column.Key == "code") {
    menu->addAction(QStringLiteral("Присвоить коды товарам без кода"), this, [this] {
      assignCodes();
    });
    menu->addSeparator();
  }
  if (column.Parser == parser_name::Brand) {
    menu->addAction(QStringLiteral("Выученные бренды…"), this, [this] { learnedBrandsDialog(); });
    menu->addSeparator();
  }
  // The actions run after this method has returned, so they hold copies of the key or the whole
  // column; the reference passed in may no longer be valid by then.
  std::string key = column.Key;
  menu->addAction(QStringLiteral("Сортировать по возрастанию"), this, [this, key] {
    sortKey = key;
    desc = false;
    // A new order puts other products on each page, so the list starts again from the first one.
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
    // Passes the column as it was and as it will be, so that undo can write the old one back.
    changeField(column, changed);
  });
  required->setCheckable(true);
  required->setChecked(column.Required);
  required->setEnabled(column.Key != NameKey);
  menu->addAction(QStringLiteral("Переименовать…"), this, [this, column] {
    auto title = renameColumnDialog(window(), QString::fromStdString(column.Title));
    if (!title) return;
    Field changed = column;
    changed.Title = title->toStdString();
    changeField(column, changed);
  });
  QAction* remove = menu->addAction(QStringLiteral("Удалить колонку…"), this, [this, column] {
    if (!askConfirm(window(), QStringLiteral("Удалить колонку?"),
                    QStringLiteral("Колонка «%1» и её значения у всех товаров группы будут удалены.")
                        .arg(QString::fromStdString(column.Title)))) {
      return;
    }
    // Noted now, because the step may be undone or redone while another group is on screen.
    int64_t group = gid;
    doStep(
        QStringLiteral("удаление колонки «%1»").arg(QString::fromStdString(column.Title)),
        [st = st_, column] { return st->DeleteField(column); }, [st = st_, column] { return st->RestoreField(column); },
        [this, group, key = column.Key](bool forward) {
          // Only a redo removes the column. If the table is still sorted by it, the sort is
          // dropped before followFields refreshes the screen, so nothing is ordered by a column
          // that is gone. An undo brings the column back but not the sort.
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
  addExportItems(menu);
  addTagsItem(menu);
  // popup returns at once, unlike exec, so the caller gets a menu that is still open and that
  // deletes itself on closing.
  menu->popup(globalPos);
  return menu;
}

LearnedBrandsDialog* Workspace::learnedBrandsDialog() {
  // The callbacks may run after the page model is gone: the guarded pointer is null then, the list
  // comes out empty and forgetting a word does nothing.
  QPointer<PageModel> model(model_);
  auto* dialog = new LearnedBrandsDialog(
      window(),
      [model] {
        const LearnedBrands* learned = model ? model->learnedBrands() : nullptr;
        return learned ? learned->words() : std::vector<LearnedBrands::Word>{};
      },
      [model](const std::string& alias) {
        if (model) model->forgetBrand(alias);
      });
  dialog->open();
  return dialog;
}

void Workspace::addExportItems(QMenu* menu) {
  menu->addAction(QStringLiteral("Экспорт группы…"), this, [this] { emit exportRequested(false); });
  QAction* shown = menu->addAction(QStringLiteral("Экспорт найденного…"), this, [this] { emit exportRequested(true); });
  // Enabled only when something narrows the list: a search that is not blank, or a filter with
  // both a column and a value that is not blank.
  shown->setEnabled(!search.trimmed().isEmpty() || (!filterKey.empty() && !filterVal.trimmed().isEmpty()));
}

void Workspace::addFieldDialog() {
  auto field = ui::addFieldDialog(window());
  if (!field) return;
  // The column as stored (with its key) is found after adding it, for the undoing.
  auto added = std::make_shared<std::optional<Field>>();
  int64_t group = gid;
  doStep(
      QStringLiteral("новая колонка «%1»").arg(QString::fromStdString(field->Title)),
      [st = st_, group, field = *field, added]() -> Status {
        // The new column is recognised by comparing keys before and after: with "name" and "code"
        // before, and "name", "code" and "x" after, "x" is the one kept. Each redo fills the
        // shared slot again, so the next undo deletes the column which that redo made.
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
        // With no new column recognised there is nothing to delete, and the undo counts as done.
        if (!*added) return {};
        return st->DeleteField(**added);
      },
      [this, group](bool) { followFields(group); });
}

// Both sides of the step hold the whole column by value, so undo and redo do not depend on the
// menu or dialog that started the change.
void Workspace::changeField(const Field& before, const Field& after) {
  int64_t group = gid;
  doStep(
      QStringLiteral("изменение колонки «%1»").arg(QString::fromStdString(before.Title)),
      [st = st_, after] { return st->UpdateField(after); }, [st = st_, before] { return st->UpdateField(before); },
      [this, group](bool) { followFields(group); });
}

// Brings the screen in line after a column step, whichever group is shown: a step of another group
// goes through followStep, one of the current group only needs its columns read again.
void Workspace::followFields(int64_t group) {
  if (group != gid) {
    followStep(group);  // shows that group with its columns
    return;
  }
  reloadFields();
}

// The callback gets the codes given out, and runs only once the assigning has succeeded and its
// undo step has been recorded; on a failure it is not called.
void Workspace::assignCodes(std::function<void(const GivenCodes&)> then) {
  // Given out on a background task under a wait dialog that counts them (a million products take
  // seconds); the codes given, and only they, then become one step of undo.
  QPointer<QDialog> wait = busy(window(), QStringLiteral("Присваиваю коды…"));
  std::shared_ptr<Store> st = st_;
  QPointer<Workspace> self(this);
  int64_t group = gid;
  runBackground([self, wait, st, group, then] {
    // Shared, because the background task fills it and every later undo and redo of the step reads
    // it.
    auto given = std::make_shared<std::vector<std::pair<int64_t, std::string>>>();
    auto assigned = st->AssignCodes(
        group,
        [wait](int64_t n) {
          onUiThread(wait, [wait, n] { wait->setWindowTitle(QStringLiteral("Присваиваю коды… %1").arg(fmtInt(n))); });
        },
        given.get());
    std::string next = assigned ? st->NextCode() : std::string();
    onUiThread(self, [self, wait, st, group, assigned, next, given, then] {
      // Comes before the error check, so the wait dialog goes away after a failure too; the
      // pointer is null if the dialog is already gone.
      if (wait) wait->deleteLater();
      if (!assigned) {
        showError(self->window(), QString::fromStdString(Explain(assigned.error())));
        return;
      }
      // One batch each way; the first redo finds the codes already written.
      auto writes = [st, given](bool giving) -> Status {
        std::vector<ProductWrite> batch;
        batch.reserve(given->size());
        for (const auto& [id, code] : *given) {
          // Giving writes each product's own code back, undoing writes an empty value in its
          // place.
          batch.push_back({.ID = id, .Values = {{"code", giving ? AttrValue(code) : AttrValue{}}}});
        }
        return st->WriteProducts(batch);
      };
      // Makes the first run of the step write nothing: it takes true out of the flag and leaves
      // false, so a redo after an undo does write the batch. The flag is shared so that copies of
      // the function see the same state.
      auto written = std::make_shared<bool>(true);
      Workspace* ws = self;
      bool done = ws->doStep(
          QStringLiteral("присвоение кодов"),
          [writes, written]() -> Status { return std::exchange(*written, false) ? Status{} : writes(true); },
          [writes]() -> Status { return writes(false); }, [ws, group](bool) { ws->followStep(group); });
      if (!done) return;
      showInformation(ws->window(), QStringLiteral("Коды присвоены"),
                      QStringLiteral("Новые коды получили товаров: %1.\nСледующий свободный код: %2")
                          .arg(fmtInt(*assigned), QString::fromStdString(next)));
      if (then) then(*given);
    });
  });
}

}  // namespace vemra::ui
