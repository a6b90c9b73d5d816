// The workspace's cloud button: its state, uploads, and synchronisations started by the user, at
// open and every minute.

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "app/cloudui/account.h"
#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/dialogs/replaced_edits_dialog.h"
#include "app/workspace/table.h"
#include "app/workspace/edits.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "app/widgets/elided_button.h"
#include "app/workspace/workspace.h"
#include "core/sync/sync.h"

namespace vemra::ui {

// Runs the catalogue's exchange with the cloud and shows its state on one button. User clicks and
// the timer's ticks both end in runSync, which works on a background thread and brings the result
// back to the UI thread. There the fields the button is drawn from are set first, then the button,
// the status note and the table follow. The syncing flag, changed on the UI thread, lets one
// exchange run at a time. A successful exchange also updates the count of replaced edits, whose
// dialog lets the user put an edit back or forget it.
void Workspace::updateCloudBtn() {
  if (!cloudBtn) return;
  // A linked catalogue's button changes its text with every synchronisation: it keeps the room of
  // the usual resting text, the widest of them, so the search and the filter never move. Before
  // the upload it takes only what "В облако" needs, and the search field has the rest.
  bool linked = account_->loggedIn() && st_->IsCloudLinked();
  cloudBtn->setRoomFor(
      linked ? QStringList{QStringLiteral("Синхронизировано 00:00"), QStringLiteral("Нет связи — повторить"),
                           QStringLiteral("Синхронизировать"), QStringLiteral("Синхронизация…")}
             : QStringList{});
  auto show = [this](const QString& text, const char* icon, Importance importance) {
    cloudBtn->setText(text);
    cloudBtn->setIcon(themeIcon(icon));
    setImportance(cloudBtn, importance);
  };
  // The order of these checks is the priority of the messages: after a failed synchronisation with
  // 3 changes waiting, the button offers to retry and doesn't show "Отправить (3)".
  if (syncing) {
    show(QStringLiteral("Синхронизация…"), "viewRefresh", Importance::Medium);
    return;
  }
  if (!linked) {
    show(QStringLiteral("В облако"), "upload", Importance::Medium);
    return;
  }
  if (syncErr) {
    show(QStringLiteral("Нет связи — повторить"), "warning", Importance::Medium);
    return;
  }
  if (int64_t pending = st_->PendingCount(); pending > 0) {
    show(QStringLiteral("Отправить (%1)").arg(fmtInt(pending)), "upload", Importance::Medium);
    return;
  }
  // A repeated count above zero is asked from the store again at each redraw, so it falls as the
  // user fixes codes; a zero stays until the next synchronisation. With 2 left at 14:05 the text
  // reads "Синхронизировано 14:05 · повторяются коды: 2".
  if (lastSync) {
    // Codes given out on two computers while apart: said until the user has made them unique.
    if (repeatedCodes > 0) repeatedCodes = st_->RepeatedCodeCount();
    QString text = QStringLiteral("Синхронизировано ") + lastSync->toString(QStringLiteral("HH:mm"));
    if (repeatedCodes > 0) text += QStringLiteral(" · повторяются коды: %1").arg(fmtInt(repeatedCodes));
    show(text, "confirm", Importance::Low);
    return;
  }
  show(QStringLiteral("Синхронизировать"), "viewRefresh", Importance::Medium);
}

void Workspace::cloudAction() {
  // After the login the same action starts over, so the choice between synchronising and uploading
  // is made with the account signed in.
  if (!account_->loggedIn()) {
    QPointer<Workspace> self(this);
    account_->loginDialog({}, [self] {
      if (self) self->cloudAction();
    });
    return;
  }
  if (st_->IsCloudLinked()) {
    runSync(false, false);
    return;
  }
  QString site = QString::fromStdString(CloudSiteName(account_->cloudBase()));
  if (askConfirm(window(), QStringLiteral("Загрузить в облако?"),
                 QStringLiteral("Каталог «") + catalogName_ + QStringLiteral("» появится на сайте ") + site +
                     QStringLiteral("\nи его можно будет скачать на другом компьютере.\nДальше изменения будут "
                                    "переноситься сами."))) {
    runSync(true, false);
  }
}

void Workspace::runSync(bool upload, bool quiet) {
  auto client = account_->cloud();
  // A request made while another runs is dropped, not queued.
  if (!client || syncing) return;
  syncing = true;
  updateCloudBtn();
  std::string name = catalogName_.toStdString();
  // The background work holds the store by shared ownership, so it can finish even if the
  // workspace is gone by then.
  std::shared_ptr<Store> st = st_;
  QPointer<Workspace> self(this);
  runBackground([self, st, client = *client, name, upload, quiet] {
    auto progress = [self](int64_t n) {
      onUiThread(self, [self, n] {
        // A count delivered after the end must not write over the button's resting text, hence the
        // check of syncing.
        if (self && self->syncing && self->cloudBtn) {
          self->cloudBtn->setText(QStringLiteral("Синхронизация… %1").arg(fmtInt(n)));
        }
      });
    };
    auto [result, status] = upload ? st->UploadToCloud(client, name, progress) : st->Sync(client, progress);
    int64_t replaced = st->OverwrittenCount();
    onUiThread(self, [self, result, status, upload, quiet, replaced] {
      // Cleared before anything else: updateCloudBtn would go on showing a running
      // synchronisation, and the retry below would be turned away by runSync.
      self->syncing = false;
      if (self->retired_) return;  // another catalogue was opened meanwhile
      if (!status) {
        self->syncErr = true;
        self->updateCloudBtn();
        // A quiet failure changes just the button, unless it is an authorisation error, which is
        // passed on even from a timer's tick. The retry keeps the same upload and quiet.
        if (!quiet || IsAuthError(status.error())) {
          self->account_->cloudError(status.error(), [self, upload, quiet] {
            if (self) self->runSync(upload, quiet);
          });
        }
        return;
      }
      // These three are set before the redraw because updateCloudBtn reads them; a syncErr left
      // true would hide the new time.
      self->syncErr = false;
      self->lastSync = QDateTime::currentDateTime();
      self->repeatedCodes = result.RepeatedCodes;
      self->updateCloudBtn();
      self->showReplacedCount(replaced);
      // Said once, in the status line, with the next count.
      QStringList notes;
      if (result.Resent) {
        notes << QStringLiteral("файл отстал от облака или был восстановлен из копии: всё отправлено и получено заново");
      }
      if (result.BroughtBack > 0) {
        notes << QStringLiteral("удалённые группы вернулись (%1): на другом компьютере в них добавили товары")
                     .arg(fmtInt(result.BroughtBack));
      }
      if (result.Overwritten > 0) notes << replacedEditsText(result.Overwritten);
      if (!notes.isEmpty()) self->statusNote = notes.join(QStringLiteral(" · "));
      // Pulled changes may touch learned words, columns and groups, so all are read again. With
      // nothing pulled, the table reloads just to show a waiting note.
      if (result.Pulled > 0) {
        if (self->model_) self->model_->reloadLearnedBrands();  // words learned on another computer
        self->reloadFields();
        self->refreshTabs();
      } else if (!self->statusNote.isEmpty()) {
        self->reload();
      }
      if (upload) {
        showInformation(self->window(), QStringLiteral("Каталог в облаке"),
                        QStringLiteral("Готово. Каталог открывается на сайте в разделе «Мои каталоги»,\nа на другом "
                                       "компьютере — через «Мои каталоги в облаке» в меню каталога."));
      }
    });
  });
}

void Workspace::showReplacedCount(int64_t n) {
  replacedEdits = n;
  if (!replacedBtn) return;
  replacedBtn->setText(replacedEditsText(n));
  replacedBtn->setVisible(n > 0);
  // False refills a dialog already there and never creates one.
  if (replacedDialog) openReplacedEdits(false);
}

// With true, makes the dialog if there is none; in both cases an existing dialog is then filled
// from the store in the background.
void Workspace::openReplacedEdits(bool open) {
  if (open && !replacedDialog) {
    QPointer<Workspace> self(this);
    replacedDialog = new ReplacedEditsDialog(
        window(), [self](const OverwrittenEdit& e) { if (self) self->putBackEdit(e); },
        [self](const OverwrittenEdit& e) {
          if (!self) return;
          if (auto st = self->st_->ForgetOverwritten(e.ID); !st) {
            showError(self->window(), QStringLiteral("Не удалось забыть правку: ") + userText(st.error()));
          }
          self->openReplacedEdits(false);
        });
    replacedDialog->open();
  }
  if (!replacedDialog) return;
  std::shared_ptr<Store> st = st_;
  QPointer<Workspace> self(this);
  runBackground([self, st] {
    auto edits = st->OverwrittenEdits();
    onUiThread(self, [self, edits] {
      // If the list can't be read, the count, the button and the dialog stay as they were.
      if (!edits) return;
      self->replacedEdits = static_cast<int64_t>(edits->size());
      self->replacedBtn->setText(replacedEditsText(self->replacedEdits));
      self->replacedBtn->setVisible(self->replacedEdits > 0);
      if (self->replacedDialog) self->replacedDialog->show(*edits);
    });
  });
}

// Turns the replaced edit into an undoable step. The delta goes from the current value to the kept
// one: with "Red" now and "Blue" kept, doing the step writes "Blue" and undoing it writes "Red".
// The name travels in its own field of the delta, apart from the other values.
void Workspace::putBackEdit(const OverwrittenEdit& edit) {
  ProductDelta delta;
  delta.id = edit.ProductID;
  delta.groupID = edit.GroupID;
  if (edit.Key == NameKey) {
    const std::string* kept = std::get_if<std::string>(&edit.Value);
    const std::string* now = std::get_if<std::string>(&edit.Current);
    delta.name = std::pair{now ? *now : std::string(), kept ? *kept : std::string()};
  } else {
    delta.values.push_back({edit.Key, edit.Current, edit.Value});
  }
  const int64_t id = edit.ID;
  QPointer<Workspace> self(this);
  doStep(
      QStringLiteral("возврат правки в «%1»").arg(QString::fromStdString(edit.ProductName)),
      [st = st_, delta, id]() -> Status {
        // The edit is forgotten only once its value is written, so a failed write leaves it in the
        // list.
        if (auto done = delta.write(*st, true); !done) return done;
        return st->ForgetOverwritten(id);
      },
      [st = st_, delta] { return delta.write(*st, false); },
      [self, group = edit.GroupID](bool) {
        if (!self) return;
        self->followStep(group);
        self->openReplacedEdits(false);
      });
}

void Workspace::startAutoSync() {
  QPointer<Workspace> self(this);
  // Each tick arms the next one, so a second call to startAutoSync would start a second chain
  // beside the first.
  QTimer::singleShot(autoSyncEvery_, this, [self] {
    runLater(self, [self] {
      if (!self || self->retired_) return;  // an old workspace's ticks end here
      // An unlinked or signed-out catalogue skips this tick but keeps the chain going, so
      // synchronising begins by itself once both conditions hold.
      if (self->st_->IsCloudLinked() && self->account_->loggedIn()) self->runSync(false, true);
      self->startAutoSync();
    });
  });
}

}  // namespace vemra::ui
