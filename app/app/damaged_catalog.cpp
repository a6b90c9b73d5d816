// A catalogue file found damaged after it was opened: the user is told and may save what can
// still be read into a new catalogue. The damaged file itself is never written to again.

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include "app/app/controller.h"
#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/message.h"

namespace vemra::ui {

void Controller::checkForDamage() {
  std::shared_ptr<Store> st = st_;
  if (!st) return;
  QPointer<Controller> self(this);
  QString path = path_;
  runWhenIdle([self, st, path](std::stop_token stop) {
    auto damage = st->FindDamage(stop);  // an error here (the catalogue closed meanwhile) tells nothing
    if (!damage || damage->empty()) return;
    onUiThread(self, [self, st, path] {
      if (!self || self->st_ != st) return;  // another catalogue is open by now
      self->offerRescue(path);
    });
  });
}

void Controller::offerRescue(const QString& damagedPath) {
  QString name = catalogName();
  bool save = askConfirm(w_, QStringLiteral("Каталог повреждён"),
                         QStringLiteral("Файл каталога «%1» повреждён: часть товаров может не показываться "
                                        "или пропасть.\n\nСохранить всё, что удаётся прочитать, в новый каталог? "
                                        "Повреждённый файл останется как есть.")
                             .arg(name));
  if (!save || path_ != damagedPath) return;
  closeCurrent();  // nothing more is written into the damaged file

  QPointer<QDialog> wait = busy(w_, QStringLiteral("Сохраняю каталог…"));
  QPointer<Controller> self(this);
  runBackground([self, wait, damaged = damagedPath.toStdString(), dir = dir_.toStdString(),
                 newName = (name + QStringLiteral(" (восстановлен)")).toStdString(), name] {
    auto rescued = RescueCatalog(damaged, dir, newName);
    onUiThread(self, [self, wait, rescued = std::move(rescued), name] {
      if (wait) wait->deleteLater();
      if (!self) return;
      if (!rescued) {
        showError(self->w_, userText(rescued.error()));
        self->showStart();
        return;
      }
      showInformation(self->w_, QStringLiteral("Каталог сохранён"),
                      QStringLiteral("В новый каталог «%1» сохранено товаров: %2. Повреждённый каталог «%3» "
                                     "не изменён; его можно удалить в меню каталогов.")
                          .arg(QString::fromStdString(rescued->Name), fmtInt(rescued->Products), name));
      self->open(QString::fromStdString(rescued->Path));
    });
  });
}

}  // namespace vemra::ui
