#include "app/exchange/exchange.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <atomic>
#include <memory>
#include <utility>

#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/exchange/import_preview.h"
#include "app/workspace/workspace.h"
#include "core/catalogs/catalogs.h"
#include "core/fields/fields.h"
#include "core/sheets/export.h"
#include "core/sheets/read_sheet.h"

namespace vemra::ui {

std::function<fileAnswer(const fileQuestion&)> fileAnswerer;

Exchange::Exchange(QMainWindow* window, QString catalogsDir, QString lastFolder, QObject* parent)
    : QObject(parent), window_(window), catalogsDir_(std::move(catalogsDir)), lastFolder_(std::move(lastFolder)) {}

Workspace* Exchange::workspace() const { return ws_; }
void Exchange::setWorkspace(Workspace* ws) { ws_ = ws; }

QString Exchange::lastFolder() const {
  if (!lastFolder_.isEmpty() && QFileInfo(lastFolder_).isDir()) return lastFolder_;
  QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

void Exchange::rememberFolder(const QString& file) {
  QString folder = QFileInfo(file).absolutePath();
  if (folder == lastFolder_) return;
  lastFolder_ = folder;
  emit lastFolderChanged(folder.toStdString());
}

namespace {

// The template of the fill step shown last: a file dropped on the start screens makes a catalogue
// of it.
std::string dropPreset = "perfume";

QString openFile(Exchange* ex) {
  fileQuestion q{false, ex->lastFolder(), {}};
  QString path;
  if (fileAnswerer) {
    path = fileAnswerer(q).path;
  } else {
    path = QFileDialog::getOpenFileName(ex->window(), QStringLiteral("Импорт из файла"), ex->lastFolder(),
                                        QStringLiteral("Таблицы (*.xlsx *.csv *.tsv *.txt);;Все файлы (*)"));
  }
  if (!path.isEmpty()) ex->rememberFolder(path);
  return path;
}

// A modal dialog with a determinate bar and a cancel button; cancelling sets `stop`.
struct progressDialog {
  QPointer<QDialog> dialog;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  progressDialog(QWidget* window, const QString& title, const QString& text) {
    dialog = busy(window, title);
    dialog->setObjectName(QStringLiteral("exchangeProgress"));
    dialog->setFixedWidth(380);
    auto* layout = static_cast<QVBoxLayout*>(dialog->layout());
    layout->insertWidget(0, new QLabel(text));
    auto* cancel = new QPushButton(QStringLiteral("Отмена"));
    cancel->setObjectName(QStringLiteral("exchangeCancel"));
    layout->addWidget(cancel, 0, Qt::AlignRight);
    auto flag = stop;
    QObject::connect(cancel, &QPushButton::clicked, dialog, [flag, cancel] {
      *flag = true;
      cancel->setEnabled(false);
      cancel->setText(QStringLiteral("Останавливаю…"));
    });
  }
  // A progress callback for a background task: moves the bar on the UI thread, answers the stop.
  sheets::Progress callback() const {
    QPointer<QDialog> guard = dialog;
    auto flag = stop;
    return [guard, flag](int64_t done, int64_t total) {
      onUiThread(guard, [guard, done, total] {
        auto* bar = guard ? guard->findChild<QProgressBar*>() : nullptr;
        if (!bar || total <= 0) return;
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(std::min<int64_t>(1000, done * 1000 / total)));
      });
      return !*flag;
    };
  }
  void close() {
    if (!dialog) return;
    // Hidden at once: the deletion waits for this event loop, and a preview opened next runs its
    // own loop meanwhile, with the finished progress window still showing behind it.
    dialog->hide();
    dialog->deleteLater();
  }
};

// How the preview reads a text table again in the charset the user picks.
importPreview::Reread rereadIn(const QString& path) {
  std::string file = path.toStdString();
  return [file](const std::string& charset, const sheets::Progress& progress) {
    return sheets::ReadSpreadsheetFile(file, {}, progress, charset);
  };
}

// What the preview of an import into a group needs of the catalogue: the group's products, for a
// new price list to update, and the codes already taken.
struct catalogueState {
  std::vector<Product> products;
  std::unordered_set<std::string> codes;
};

// Reads the file on a background task under a progress dialog, and then, on the same task, what
// else the preview needs of the catalogue; `then` gets both on the UI thread. A failure is shown;
// a cancel is quiet.
void readFile(QWidget* window, const QString& path, std::function<void(sheets::Workbook, catalogueState)> then,
              std::function<catalogueState()> gather = {}) {
  auto progress = std::make_shared<progressDialog>(window, QStringLiteral("Читаю файл…"), QFileInfo(path).fileName());
  auto report = progress->callback();
  std::string file = path.toStdString();
  QPointer<QWidget> shown(window);
  runBackground([shown, window, progress, report, file, gather = std::move(gather), then = std::move(then)] {
    auto book = std::make_shared<Result<sheets::Workbook>>(sheets::ReadSpreadsheetFile(file, {}, report));
    auto gathered = std::make_shared<catalogueState>();
    if (*book && gather) *gathered = gather();
    onUiThread(shown, [window, progress, book, gathered, then] {
      progress->close();
      if (!*book) {
        if (!sheets::isCancelled(book->error())) {
          showError(window, QStringLiteral("Не удалось загрузить файл: ") + userText(book->error()));
        }
        return;
      }
      then(std::move(**book), std::move(*gathered));
    });
  });
}

// Runs `write` on a background task under a progress dialog that counts the rows; `then` gets the
// outcome on the UI thread. `write` gets the dialog's report: a cancel makes it a Cancelled error.
template <class T>
void writeUnderProgress(QWidget* window, size_t rows, std::function<Result<T>(const sheets::Progress&)> write,
                        std::function<void(Result<T>)> then) {
  auto progress = std::make_shared<progressDialog>(window, QStringLiteral("Загружаю товары…"),
                                                   QStringLiteral("Товаров: %1").arg(fmtInt(static_cast<int64_t>(rows))));
  auto report = progress->callback();
  QPointer<QWidget> shown(window);
  runBackground([shown, progress, report, write = std::move(write), then = std::move(then)] {
    auto outcome = std::make_shared<Result<T>>(write(report));
    onUiThread(shown, [progress, outcome, then] {
      progress->close();
      then(std::move(*outcome));
    });
  });
}

// Writes the prepared rows into a group of an open catalogue (a cancel gives a Cancelled error).
void writeRows(QWidget* window, std::shared_ptr<Store> st, int64_t groupID,
               std::shared_ptr<sheets::PreparedImport> prepared, std::function<void(Result<ImportReceipt>)> then) {
  writeUnderProgress<ImportReceipt>(
      window, prepared->rows.size(),
      [st, groupID, prepared](const sheets::Progress& report) {
        return sheets::WriteImport(*st, groupID, *prepared, report);
      },
      std::move(then));
}

std::unordered_set<std::string> liveCodes(Store& st) {
  auto codes = st.LiveCodes();
  if (!codes) return {};
  return {codes->begin(), codes->end()};
}

// A failed or cancelled import; `newCatalog` when it was to make a catalogue, which then does not exist.
void showImportError(QWidget* window, const Error& error, bool newCatalog = false) {
  QString outcome = newCatalog ? QStringLiteral("каталог не создан") : QStringLiteral("каталог не изменился");
  if (sheets::isCancelled(error)) {
    showInformation(window, QStringLiteral("Импорт отменён"), outcome.front().toUpper() + outcome.mid(1) + QLatin1Char('.'));
  } else {
    showError(window, QStringLiteral("Импорт не удался, %1: ").arg(outcome) + userText(error));
  }
}

bool tableOnScreen(Exchange* ex) {
  Workspace* ws = ex->workspace();
  return ws && ws->root() && ws->root()->isVisible();
}

class dropFilter : public QObject {
 public:
  explicit dropFilter(Exchange* ex) : QObject(ex), ex_(ex) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::DragEnter) {
      auto* e = static_cast<QDragEnterEvent*>(event);
      if (droppedFile(e->mimeData()).isEmpty()) return false;
      e->acceptProposedAction();
      return true;
    }
    if (event->type() == QEvent::Drop) {
      auto* e = static_cast<QDropEvent*>(event);
      QString path = droppedFile(e->mimeData());
      if (path.isEmpty()) return false;
      e->acceptProposedAction();
      ex_->rememberFolder(path);
      // After the drop has been handled: the preview is a modal dialog.
      Exchange* ex = ex_;
      runLater(ex, [ex, path] {
        if (tableOnScreen(ex)) importIntoGroup(ex->workspace(), path);
        else importNewCatalogFrom(ex, path, dropPreset);
      });
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  static QString droppedFile(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().isEmpty()) return {};
    QUrl url = data->urls().first();
    return url.isLocalFile() ? url.toLocalFile() : QString();
  }
  Exchange* ex_;
};

}  // namespace

void importNewCatalog(Exchange* ex, const std::string& preset) {
  dropPreset = preset;
  QString path = openFile(ex);
  if (!path.isEmpty()) importNewCatalogFrom(ex, path, preset);
}

void importNewCatalogFrom(Exchange* ex, const QString& path, const std::string& preset) {
  QPointer<Exchange> guard(ex);
  QString name = QFileInfo(path).completeBaseName();
  readFile(ex->window(), path, [guard, preset, name, path](sheets::Workbook book, catalogueState) {
    if (!guard) return;
    Exchange* ex = guard;
    importPreview preview(ex->window(), std::move(book), PresetFields(preset), {}, rereadIn(path));
    if (preview.exec() != QDialog::Accepted) return;
    std::string group = preset == "perfume" ? "Парфюм" : "Мои товары";
    std::string catalogName = name.isEmpty() ? group : name.toStdString();
    // The task runs after the preview is gone: it holds the workbook, the sheet's number and the
    // plan of its own.
    auto plan = std::make_shared<const sheets::ImportPlan>(preview.plan());
    writeUnderProgress<FreeCatalog>(
        ex->window(), preview.prepared().rows.size(),
        [dir = ex->catalogsDir().toStdString(), catalogName, group, preset, book = preview.book(),
         sheetNo = preview.sheetIndex(), plan](const sheets::Progress& report) {
          // Built under a name the list does not show, and named only once whole: a failed or
          // cancelled import leaves no half-made catalogue among the others.
          return BuildCatalog(dir, catalogName, [&](Store& st) -> Status {
            auto groupID = st.CreateGroup(group, preset);
            if (!groupID) return std::unexpected(groupID.error());
            auto columns = st.Fields(*groupID);
            if (!columns) return std::unexpected(columns.error());
            // Planned against the template's columns; prepared again against the file's own (their ids).
            auto prepared = sheets::PrepareImport(book->sheets[sheetNo], *plan, *columns, {}, {}, report);
            if (!prepared) return std::unexpected(prepared.error());
            auto written = sheets::WriteImport(st, *groupID, *prepared, report);
            if (!written) return std::unexpected(written.error());
            return {};
          });
        },
        [guard](Result<FreeCatalog> built) {
          if (!guard) return;
          if (!built) {
            showImportError(guard->window(), built.error(), true);
            return;
          }
          emit guard->catalogImported(QString::fromStdString(built->Path));
        });
  });
}

void importIntoGroup(Workspace* ws, const QString& path) {
  QPointer<Workspace> guard(ws);
  QWidget* window = ws->root()->window();
  // Gathered with the read, off the window's thread.
  auto gather = [st = ws->sharedStore(), group = ws->currentGroup(), columns = ws->fields()] {
    catalogueState state;
    if (auto existing = sheets::ExportRows(*st, Query{.GroupID = group}, columns)) state.products = std::move(*existing);
    state.codes = liveCodes(*st);
    return state;
  };
  readFile(window, path, [guard, window, path](sheets::Workbook book, catalogueState state) {
    if (!guard) return;
    Workspace* ws = guard;
    std::shared_ptr<Store> st = ws->sharedStore();
    importPreview preview(window, std::move(book), ws->fields(), std::move(state.codes), rereadIn(path),
                          std::move(state.products));
    if (preview.exec() != QDialog::Accepted || !guard) return;
    auto prepared = std::make_shared<sheets::PreparedImport>(preview.takePrepared());
    QString file = QFileInfo(path).fileName();
    writeRows(window, st, ws->currentGroup(), prepared, [guard, window, st, file](Result<ImportReceipt> done) {
      if (!done) {
        showImportError(window, done.error());
        return;
      }
      if (!guard) return;
      // One step of undo: the import is written already, so the step's first doing writes nothing.
      auto receipt = std::make_shared<ImportReceipt>(*done);
      auto written = std::make_shared<bool>(true);
      bool updated = !done->Updated.empty();
      guard->doStep(
          updated ? QStringLiteral("обновление из «%1»").arg(file) : QStringLiteral("импорт «%1»").arg(file),
          [st, receipt, written]() -> Status {
            if (std::exchange(*written, false)) return {};
            return st->RedoImport(*receipt);
          },
          [st, receipt] { return st->UndoImport(*receipt); },
          [guard, group = receipt->GroupID](bool) {
            if (!guard) return;
            if (group != guard->currentGroup()) {
              guard->followStep(group);
              return;
            }
            guard->reloadFields();
            guard->refreshTabs();
            guard->reload();
          });
      QString added = fmtInt(static_cast<int64_t>(done->ProductIDs.size()));
      showInformation(window, QStringLiteral("Импорт завершён"),
                      updated ? QStringLiteral("Обновлено товаров: %1 · добавлено: %2")
                                    .arg(fmtInt(static_cast<int64_t>(done->Updated.size())), added)
                              : QStringLiteral("Загружено товаров: %1").arg(added));
    });
  }, gather);
}

void exportDialog(Exchange* ex, Workspace* ws, bool shownOnly) {
  QMainWindow* window = ex->window();
  QString groupName;
  if (auto groups = ws->store().Groups()) {
    for (const Group& g : *groups) {
      if (g.ID == ws->currentGroup()) groupName = QString::fromStdString(g.Name);
    }
  }
  QString proposed = (groupName.isEmpty() ? QStringLiteral("Товары") : groupName) + QStringLiteral(".xlsx");
  const QStringList filters = {QStringLiteral("Excel (*.xlsx)"), QStringLiteral("CSV, точка с запятой (*.csv)"),
                               QStringLiteral("CSV, запятая (*.csv)")};
  fileQuestion q{true, ex->lastFolder(), proposed};
  fileAnswer answer;
  if (fileAnswerer) {
    answer = fileAnswerer(q);
  } else {
    QString chosen;
    answer.path = QFileDialog::getSaveFileName(window, QStringLiteral("Экспорт в файл"),
                                               QDir(ex->lastFolder()).filePath(proposed), filters.join(QStringLiteral(";;")),
                                               &chosen);
    answer.filter = std::max<int>(0, static_cast<int>(filters.indexOf(chosen)));
  }
  if (answer.path.isEmpty()) return;
  ex->rememberFolder(answer.path);

  sheets::ExportOptions options;
  options.sheetName = groupName.isEmpty() ? "Товары" : groupName.toStdString();
  if (answer.filter > 0 || answer.path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) {
    options.format = sheets::ExportFormat::Csv;
    options.separator = answer.filter == 2 ? ',' : ';';
  }
  QString path = answer.path;
  QString suffix = options.format == sheets::ExportFormat::Csv ? QStringLiteral(".csv") : QStringLiteral(".xlsx");
  if (!path.endsWith(suffix, Qt::CaseInsensitive)) path += suffix;

  Query query{.GroupID = ws->currentGroup(), .SortKey = ws->sortColumn(), .Desc = ws->sortDescending()};
  if (shownOnly) {
    query.Search = ws->searchText().toStdString();
    query.FilterKey = ws->filterColumn();
    query.FilterVal = ws->filterText().toStdString();
  }
  // A folder that is gone or takes no files is told before any row is gathered.
  if (auto ok = sheets::CheckExportTarget(path.toStdString()); !ok) {
    showError(window, QStringLiteral("Не удалось сохранить файл: ") + userText(ok.error()));
    return;
  }
  std::shared_ptr<Store> st = ws->sharedStore();
  std::vector<Field> columns = ws->fields();
  auto progress = std::make_shared<progressDialog>(window, QStringLiteral("Сохраняю файл…"), QFileInfo(path).fileName());
  auto report = progress->callback();
  std::string file = path.toStdString();
  QPointer<QMainWindow> shown(window);
  runBackground([shown, window, progress, report, st, query, columns, file, options] {
    Status written = [&]() -> Status {
      auto rows = sheets::ExportRows(*st, query, columns);
      if (!rows) return std::unexpected(rows.error());
      return sheets::WriteProducts(file, columns, *rows, options, report);
    }();
    auto result = std::make_shared<Status>(std::move(written));
    onUiThread(shown, [window, progress, result] {
      progress->close();
      if (!*result && sheets::isCancelled(result->error())) {
        showInformation(window, QStringLiteral("Экспорт отменён"), QStringLiteral("Файл не записан."));
      } else if (!*result) {
        showError(window, QStringLiteral("Не удалось сохранить файл: ") + userText(result->error()));
      }
    });
  });
}

void addExchangeItems(QMenu* menu, Exchange* ex) {
  QPointer<Exchange> guard(ex);
  menu->addAction(QStringLiteral("Импорт из файла…"), ex, [guard] {
    if (!guard || !guard->workspace()) return;
    QString path = openFile(guard);
    if (!path.isEmpty() && guard->workspace()) importIntoGroup(guard->workspace(), path);
  });
  QMenu* exportMenu = menu->addMenu(QStringLiteral("Экспорт в файл"));
  Workspace* ws = ex->workspace();
  if (ws) ws->addExportItems(exportMenu);
  exportMenu->setEnabled(ws != nullptr);
}

void acceptFileDrops(Exchange* ex) {
  ex->window()->setAcceptDrops(true);
  ex->window()->installEventFilter(new dropFilter(ex));
}

}  // namespace vemra::ui
