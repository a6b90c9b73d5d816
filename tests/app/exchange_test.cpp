// Import and export through the real screens: the start screen's card, the preview dialog, the
// progress dialog's cancel button, the column menu and a file dropped onto the window.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QUndoStack>
#include <QtTest>
#include <deque>
#include <iconv.h>

#include "app/app/controller.h"
#include "app/common/background.h"
#include "app/dialogs/message.h"
#include "app/exchange/exchange.h"
#include "app/exchange/import_preview.h"
#include "app/theme/dark_theme.h"
#include "app/workspace/workspace.h"
#include "core/catalogs/catalogs.h"
#include "core/fields/fields.h"
#include "core/sheets/read_sheet.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

namespace {

// The macro has to expand to a string literal, since the compiler joins "/" to it; a variable here
// would not build.
QString fixture(const char* name) { return QStringLiteral(VEMRA_SHEET_FIXTURES "/") + QString::fromUtf8(name); }

// UTF-8 text in a single-byte charset, through the C library's converter.
QByteArray encoded(const QString& text, const char* charset) {
  // A named, writable copy: iconv takes a pointer to non-const input and moves it forward as it
  // reads.
  QByteArray utf8 = text.toUtf8();
  iconv_t cd = iconv_open(charset, "UTF-8");
  // A character takes at least one byte in UTF-8 and exactly one in a single-byte charset, so the
  // output can't outgrow the input; the 16 bytes are spare room.
  QByteArray out(utf8.size() + 16, '\0');
  char* in = utf8.data();
  size_t inLeft = static_cast<size_t>(utf8.size()), outLeft = static_cast<size_t>(out.size());
  char* target = out.data();
  iconv(cd, &in, &inLeft, &target, &outLeft);
  iconv_close(cd);
  // iconv counts outLeft down as it writes, so the difference is the length of the result. "Цена"
  // is 8 bytes in UTF-8: the buffer is 24, 4 are written, 20 are left, and the result is cut to 4.
  out.resize(out.size() - static_cast<qsizetype>(outLeft));
  return out;
}

}  // namespace

// Each test gets its own window, controller and temporary folder from init(), and cleanup() takes
// them down. Dialogs run their own event loops, so a test arranges the answer first (fileAnswerer
// for file questions, acceptNextPreview for the preview) and only then starts the action. To hold
// work at a known point, a test swaps runBackground or runPlanning for a queue and runs the tasks
// by hand.
class ExchangeTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir;
  // Made in init() and deleted in cleanup(); both pointers are valid only between the two.
  QMainWindow* window = nullptr;
  Controller* ctl = nullptr;
  // The recorder is given this list once for the whole run, so init() empties the same list for
  // each test.
  QList<ShownMessage> messages;
  // Copied when the test object is built, before a test can swap the hook, so it is the real
  // runner that cleanup() puts back.
  std::function<void(std::function<void()>)> realBackground = runBackground;
  QString previewSummary;  // the preview's summary line when it was accepted (after the check's choices)

  // Accepts the next preview dialog as soon as it shows and has planned its rows (it runs its own
  // event loop).
  void acceptNextPreview(std::function<void(importPreview*)> check = {}) {
    // Must be called before the action that opens the dialog, because that action may not return
    // until the dialog is closed. The timer goes on firing inside the dialog's own loop, looks
    // every 20 ms, and answers one preview per call.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer, check] {
      auto* preview = window->findChild<importPreview*>();
      // A preview that is hidden or still planning is left for the next tick; clicking before the
      // rows are planned would meet a disabled button.
      if (!preview || !preview->isVisible() || !preview->planned()) return;
      // Stopped before the check runs: the check may wait with QTRY_ macros, which turn the event
      // loop, and a live timer would then start answering the same preview a second time.
      // deleteLater is used because this code runs inside the timer's own signal.
      timer->stop();
      timer->deleteLater();
      if (check) check(preview);
      QTRY_VERIFY(preview->planned());  // after the check's choices
      // Read before the click, because the click ends the dialog and its labels may go with it.
      previewSummary = preview->findChild<QLabel*>(QStringLiteral("importSummary"))->text();
      preview->findChild<QPushButton*>(QStringLiteral("importOk"))->click();
    });
    timer->start(20);
  }
  // Looks through everything recorded since the list was last cleared, so a test that waits for
  // the same title twice has to clear the list in between, or the second wait passes on the first
  // message.
  bool messageTitled(const QString& title) {
    return std::any_of(messages.begin(), messages.end(), [&](const ShownMessage& m) { return m.title == title; });
  }
  void openNewCatalog() {
    // The catalogue is made through the core, with no dialogs. Its own handle is closed and the
    // file is then opened by path through the controller, the way the application holds it.
    auto created = CreateCatalog(ctl->dir().toStdString(), "Магазин", "Парфюм", "perfume");
    QVERIFY(created.has_value());
    (void)created->Opened->Close();
    // open() gives back something that tests false on success. A failing QVERIFY leaves only this
    // helper, not the test that called it.
    QVERIFY(!ctl->open(QString::fromStdString(created->Path)));
    QVERIFY(uitest::settle(ctl->ws()));
  }

 private slots:
  // Runs once before all the tests; what is set here stays for the whole run.
  void initTestCase() {
    applyDarkTheme(*qApp);
    uitest::recordMessages(messages);
  }
  void init() {
    messages.clear();
    // Replacing the pointer destroys the previous test's folder with its files; by then cleanup()
    // has already closed the catalogue that lived in it.
    dir = std::make_unique<QTemporaryDir>();
    window = new QMainWindow;
    window->resize(1200, 760);
    ctl = new Controller(window, dir->path());
    ctl->start();
    window->show();
    QApplication::setActiveWindow(window);
  }
  // Qt Test calls this after a failed test too. The hooks are reset first because they may hold
  // lambdas that refer to locals of the finished test, such as its task queue; closing the
  // catalogue could otherwise call into them. The window goes last, after the catalogue is closed.
  void cleanup() {
    fileAnswerer = {};
    runBackground = realBackground;
    ctl->closeCurrent();
    delete window;
  }

  void theStartCardMakesACatalogueFromAFile() {
    // Only a question about opening gets the fixture; a question about saving gets an empty
    // answer, so an unexpected save dialog would not pick up the fixture's path.
    fileAnswerer = [](const fileQuestion& q) {
      return q.save ? fileAnswer{} : fileAnswer{fixture("price_list_libreoffice.xlsx"), 0};
    };
    QVERIFY(uitest::tapCardTitled(window, QStringLiteral("Создать каталог")));
    QVERIFY(uitest::tapCardTitled(window, QStringLiteral("Парфюм")));
    acceptNextPreview([](importPreview* preview) {
      // Two sheets to choose from; the name column goes to "Название".
      QVERIFY(preview->findChild<QComboBox*>(QStringLiteral("sheetSel"))->isVisibleTo(preview));
      QCOMPARE(preview->findChild<QComboBox*>(QStringLiteral("targetSel_0"))->currentText(), QStringLiteral("Название"));
      uitest::shoot(preview, QStringLiteral("import-preview"));
    });
    // This tap leads to the file question and then the preview, so both answers are set up above
    // it.
    QVERIFY(uitest::tapCardTitled(window, QStringLiteral("Загрузить из Excel")));
    // ws() is tested first because there is no workspace until the new catalogue is open. The 3
    // found are the 3 products that the preview's summary promised.
    QTRY_VERIFY(ctl->ws() && ctl->ws()->foundCount() == 3);
    // The catalogue takes the file's name without its extension.
    QCOMPARE(ctl->catalogName(), QStringLiteral("price_list_libreoffice"));
    QCOMPARE(previewSummary, QStringLiteral("Товаров: 3 · не подходят к своим колонкам: 1 · новых колонок: 3"));
    QVERIFY(messages.isEmpty());
  }

  // A catalogue made from a file is out of the list until its import is written whole: a cancelled
  // import leaves no catalogue and no file behind; the next try appears complete and opens.
  void aNewCatalogueAppearsOnlyWhenItsImportIsWhole() {
    // Hidden files are listed as well, so a temporary file left behind under a dotted name would
    // also fail the comparison below.
    QDir catalogs(ctl->dir());
    QStringList filesBefore = catalogs.entryList(QDir::Files | QDir::Hidden);
    auto listed = [this] {
      QStringList names;
      auto all = ListCatalogs(ctl->dir().toStdString());
      for (const auto& c : all.value()) names << QString::fromStdString(c.Name);
      return names;
    };
    // Tasks go into this queue instead of starting, so the test decides when each one runs, and
    // runs it on its own thread.
    std::deque<std::function<void()>> tasks;
    runBackground = [&tasks](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    auto runNext = [&tasks] {
      // Taken off the queue before it runs, so that a task which queues another leaves a size that
      // counts only the tasks still waiting.
      auto fn = std::move(tasks.front());
      tasks.pop_front();
      fn();
    };

    acceptNextPreview();
    importNewCatalogFrom(ctl->exchange(), fixture("price_cp1251_semicolon.csv"), "perfume");
    runNext();  // the read; the preview is accepted in its own loop
    // The read has been popped, so the queue is empty until the accepted preview queues the write;
    // that takes turns of the event loop, hence the wait.
    QTRY_COMPARE(tasks.size(), 1u);  // the write waits
    QVERIFY(listed().isEmpty());
    window->findChild<QDialog*>(QStringLiteral("exchangeProgress"))
        ->findChild<QPushButton*>(QStringLiteral("exchangeCancel"))
        ->click();
    // The cancel was pressed before the write began, but the queued task still runs, as it would
    // on a real thread; it has to notice the cancel and end without leaving a file.
    runNext();
    QTRY_VERIFY(messageTitled(QStringLiteral("Импорт отменён")));
    QCOMPARE(messages.last().text, QStringLiteral("Каталог не создан."));
    QVERIFY(listed().isEmpty());
    QCOMPARE(catalogs.entryList(QDir::Files | QDir::Hidden), filesBefore);
    QVERIFY(!ctl->store());

    // The same file again: the cancelled try must not have used up the name, which is why the name
    // is compared below without any suffix.
    acceptNextPreview();
    importNewCatalogFrom(ctl->exchange(), fixture("price_cp1251_semicolon.csv"), "perfume");
    runNext();
    QTRY_COMPARE(tasks.size(), 1u);
    QVERIFY(listed().isEmpty());
    runNext();
    runBackground = realBackground;  // the table's queries
    QTRY_VERIFY(ctl->ws() && ctl->ws()->foundCount() == 4);
    QCOMPARE(listed(), QStringList{QStringLiteral("price_cp1251_semicolon")});
    QCOMPARE(ctl->catalogName(), QStringLiteral("price_cp1251_semicolon"));
  }

  // The write is stopped through the progress dialog's button: nothing lands; the next try lands.
  void aCancelledImportLeavesTheGroupAsItWas() {
    openNewCatalog();
    Workspace* ws = ctl->ws();
    // An import can bring columns as well as products, so the count of columns is kept to show
    // that neither was left behind.
    size_t columnsBefore = ws->fields().size();
    std::deque<std::function<void()>> tasks;
    runBackground = [&tasks](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    auto runNext = [&tasks] {
      auto fn = std::move(tasks.front());
      tasks.pop_front();
      fn();
    };

    acceptNextPreview();
    importIntoGroup(ws, fixture("price_cp1251_semicolon.csv"));
    // No wait here: the read is queued before importIntoGroup returns. The write below does need
    // one, since it comes only after the preview has been accepted.
    QCOMPARE(tasks.size(), 1u);
    runNext();  // the read; the preview is accepted in its own loop
    QTRY_COMPARE(tasks.size(), 1u);  // the write waits
    auto* progress = window->findChild<QDialog*>(QStringLiteral("exchangeProgress"));
    QVERIFY(progress);
    progress->findChild<QPushButton*>(QStringLiteral("exchangeCancel"))->click();
    runNext();
    QTRY_VERIFY(messageTitled(QStringLiteral("Импорт отменён")));
    runBackground = realBackground;  // the table's queries
    // The real runner has to be back by now. With the queue still in place the table's queries
    // would sit in it unrun, and settling would wait for rows that never come.
    QVERIFY(uitest::settle(ws));
    QCOMPARE(ws->foundCount(), 0);
    QCOMPARE(ws->fields().size(), columnsBefore);

    runBackground = [&tasks](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    acceptNextPreview();
    importIntoGroup(ws, fixture("price_cp1251_semicolon.csv"));
    runNext();
    QTRY_COMPARE(tasks.size(), 1u);
    runNext();
    QTRY_VERIFY(messageTitled(QStringLiteral("Импорт завершён")));
    runBackground = realBackground;
    QVERIFY(uitest::settle(ws));
    QCOMPARE(ws->foundCount(), 4);
    // The readable Cyrillic name also shows that the file's bytes were decoded with the right
    // charset.
    QCOMPARE(QString::fromStdString(ws->page()[0].Name), QStringLiteral("Шанель Шанс 100 мл"));
  }

  // An import into the open group is one step of undo: undone, its products, its new column and
  // the options it taught a select column go; redone, the same rows come back.
  void anImportIsUndoneAndRedoneAsOneStep() {
    openNewCatalog();
    Workspace* ws = ctl->ws();
    // A product that the import didn't bring: undo has to take away the two imported ones and
    // leave this one, so the count goes 1, 3, 1.
    QVERIFY(ws->store().Insert(ws->currentGroup(), "Был до импорта", {}).has_value());
    QVERIFY(uitest::settle(ws));
    QString file = dir->filePath(QStringLiteral("приход.csv"));
    {
      QFile out(file);
      QVERIFY(out.open(QIODevice::WriteOnly));
      // "Склад" matches no column of the group and becomes a new one. The two values under "Пол"
      // add one option between them, so one of them is taken as an option already there.
      out.write(QStringLiteral("Название;Склад;Пол\nДиор Саваж;полка 1;Детский\nШанель Шанс;полка 2;ж\n").toUtf8());
    }
    auto optionsOfGender = [ws] {
      for (const Field& f : ws->fields()) {
        if (f.Key == "gender") return f.Options.size();
      }
      // The type is spelled out because both returns of the lambda must deduce to the same one; a
      // plain 0 would be an int.
      return size_t(0);
    };
    auto titles = [ws] {
      QStringList out;
      for (const Field& f : ws->fields()) out << QString::fromStdString(f.Title);
      return out;
    };
    // The UID is part of each entry, so redo has to bring back the very same products in the same
    // order, not new ones with equal names.
    auto names = [ws] {
      QStringList out;
      for (const Product& p : ws->page()) out << QString::fromStdString(p.Name + " " + p.UID);
      return out;
    };
    QStringList titlesBefore = titles();
    size_t optionsBefore = optionsOfGender();
    acceptNextPreview();
    importIntoGroup(ws, file);
    QTRY_VERIFY(messageTitled(QStringLiteral("Импорт завершён")));
    QVERIFY(uitest::settle(ws));
    QCOMPARE(ws->foundCount(), 3);
    QStringList imported = names();
    QVERIFY(titles().contains(QStringLiteral("Склад")));
    QCOMPARE(optionsOfGender(), optionsBefore + 1);
    QCOMPARE(ws->undoStack()->undoText(), QStringLiteral("импорт «приход.csv»"));

    QApplication::setActiveWindow(window);
    // Undo goes through the keyboard, which checks the shortcut as well; the window is made active
    // first so that the key can reach it. Redo below is called on the stack directly.
    QTest::keyClick(uitest::productTable(ws), Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(uitest::settle(ws));
    QCOMPARE(ws->foundCount(), 1);
    QCOMPARE(QString::fromStdString(ws->page()[0].Name), QStringLiteral("Был до импорта"));
    // The whole list is compared, so the order of the columns must be restored too, not just their
    // number.
    QCOMPARE(titles(), titlesBefore);
    QCOMPARE(optionsOfGender(), optionsBefore);

    ws->undoStack()->redo();
    QVERIFY(uitest::settle(ws));
    QCOMPARE(names(), imported);
    QVERIFY(titles().contains(QStringLiteral("Склад")));
    QCOMPARE(optionsOfGender(), optionsBefore + 1);
  }

  // The preview names the charset it read a text table in; another one picked re-reads the table
  // at once, and the one picked is the one imported.
  void theCharsetIsShownAndCanBeChanged() {
    openNewCatalog();
    QString text = QStringLiteral("Наименование;Цена\n");
    // The rows run from "30 мл" with price 1000 to "59 мл" with price 1029, so the names differ
    // and the first row can be recognised in the preview.
    for (int i = 0; i < 30; ++i) {
      text += QStringLiteral("Туалетная вода Ланвин, свежий цветочный аромат %1 мл;%2\n").arg(30 + i).arg(1000 + i);
    }
    QString file = dir->filePath(QStringLiteral("koi8.csv"));
    {
      QFile out(file);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(encoded(text, "KOI8-R"));
    }
    QStringList shownNames;
    // The check runs while the import below is under way, so it may hold a reference to this local
    // list.
    acceptNextPreview([&shownNames](importPreview* preview) {
      auto* charset = preview->findChild<QComboBox*>(QStringLiteral("charsetSel"));
      auto* table = preview->findChild<QTableWidget*>(QStringLiteral("previewTable"));
      QVERIFY(charset->isVisibleTo(preview));
      QCOMPARE(charset->currentText(), QStringLiteral("Кодировка: KOI8-R"));
      // Row 0 of the preview table is not a product; the first one stands on row 1.
      shownNames << table->item(1, 0)->text();
      charset->setCurrentIndex(charset->findData(QStringLiteral("windows-1251")));
      QTRY_VERIFY(preview->planned());
      shownNames << table->item(1, 0)->text();
      charset->setCurrentIndex(charset->findData(QStringLiteral("UTF-8")));  // not UTF-8: refused, kept
      QTRY_VERIFY(preview->planned());
      // The refused choice falls back to the last charset that could read the file, not to the one
      // detected at first. The error it raised is looked for after the import.
      QCOMPARE(charset->currentData().toString(), QStringLiteral("windows-1251"));
      charset->setCurrentIndex(charset->findData(QStringLiteral("KOI8-R")));
      QTRY_VERIFY(preview->planned());
      shownNames << table->item(1, 0)->text();
      uitest::shoot(preview, QStringLiteral("import-preview-charset"));
    });
    importIntoGroup(ctl->ws(), file);
    QTRY_VERIFY(messageTitled(QStringLiteral("Импорт завершён")));
    // A failed check leaves the lambda early, so three names also prove that it ran through to the
    // end.
    QCOMPARE(shownNames.size(), 3);
    QCOMPARE(shownNames[0], QStringLiteral("Туалетная вода Ланвин, свежий цветочный аромат 30 мл"));
    // windows-1251 reads the same bytes without an error but as other letters, so only the text
    // shows that the table was read again.
    QVERIFY(shownNames[1] != shownNames[0]);
    QCOMPARE(shownNames[2], shownNames[0]);
    QVERIFY(std::any_of(messages.begin(), messages.end(), [](const ShownMessage& m) {
      return m.kind == MessageKind::Error && m.text.contains(QStringLiteral("UTF-8"));
    }));
    QVERIFY(uitest::settle(ctl->ws()));
    QCOMPARE(ctl->ws()->foundCount(), 30);
    QCOMPARE(QString::fromStdString(ctl->ws()->page()[0].Name), shownNames[0]);
  }

  // A folder that is gone is told at once, before any row is gathered; a stopped export says so.
  void aWrongFolderAndACancelledExportAreTold() {
    openNewCatalog();
    Workspace* ws = ctl->ws();
    QVERIFY(ws->store().Insert(ws->currentGroup(), "Alpha", {}).has_value());
    QVERIFY(uitest::settle(ws));
    std::deque<std::function<void()>> tasks;
    runBackground = [&tasks](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    // The folder "нет" is never made, so the path is well formed but can't be written to.
    QString gone = dir->filePath(QStringLiteral("нет/выгрузка.xlsx"));
    fileAnswerer = [&](const fileQuestion&) { return fileAnswer{gone, 0}; };
    exportDialog(ctl->exchange(), ws, false);
    // An empty queue shows that the folder is checked before a task for the export is started.
    QVERIFY(tasks.empty());
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].kind, MessageKind::Error);
    QCOMPARE(messages[0].text, QStringLiteral("Не удалось сохранить файл: папки «%1» нет: выберите другую папку")
                                   .arg(dir->filePath(QStringLiteral("нет"))));

    // Emptied so that the refusal above doesn't mix with the messages of the second export.
    messages.clear();
    QString target = dir->filePath(QStringLiteral("выгрузка.xlsx"));
    fileAnswerer = [&](const fileQuestion&) { return fileAnswer{target, 0}; };
    exportDialog(ctl->exchange(), ws, false);
    QCOMPARE(tasks.size(), 1u);
    auto* progress = window->findChild<QDialog*>(QStringLiteral("exchangeProgress"));
    QVERIFY(progress);
    // Pressed while the export is still queued, so the task finds itself cancelled from the start
    // when it is run by hand below.
    progress->findChild<QPushButton*>(QStringLiteral("exchangeCancel"))->click();
    auto fn = std::move(tasks.front());
    tasks.pop_front();
    fn();
    QTRY_VERIFY(messageTitled(QStringLiteral("Экспорт отменён")));
    // Checked after the task has run and ended, so a file made and left behind would be caught.
    QVERIFY(!QFile::exists(target));
    runBackground = realBackground;
  }

  // A workbook as price lists come: a hidden sheet of workings first, a list with sections,
  // totals and a hidden row. The list is preselected; each kind of row left out is counted, and
  // its switch lets it in.
  void rowsThatAreNoProductsHaveSwitches() {
    using sheets::Cell;
    // The workbook is built in memory and handed straight to the preview, so the file readers take
    // no part in this test.
    sheets::Workbook book;
    sheets::Sheet workings;
    workings.name = "Расчёт";
    workings.hidden = true;
    workings.rows = {{Cell::ofText("курс"), Cell::ofNumber(92.5)}};
    sheets::Sheet list;
    list.name = "Прайс";
    auto product = [](const char* name, double price) { return sheets::Row{Cell::ofText(name), Cell::ofNumber(price)}; };
    // Seven rows: the header, two section titles, three products of which one is hidden, and a
    // total (7300 + 1 + 8200 = 15501). With all switches on, two products are left.
    list.rows = {{Cell::ofText("Наименование"), Cell::ofText("Цена")},
                 {Cell::ofText("Мужская парфюмерия")},
                 product("Диор Саваж 100 мл", 7300),
                 product("Снятый с продажи", 1),
                 {Cell::ofText("Женская парфюмерия")},
                 product("Шанель Шанс 100 мл", 8200),
                 {Cell::ofText("Итого"), Cell::ofNumber(15501)}};
    // Marks go by row index, so the fourth one hides "Снятый с продажи". The list is shorter than
    // the rows; those past its end are not hidden.
    list.rowMarks = {0, 0, 0, sheets::Sheet::HiddenRow};
    book.sheets = {workings, list};
    importPreview preview(window, book, PresetFields("perfume"), {});
    preview.show();
    QTRY_VERIFY(preview.planned());
    auto* sheetSel = preview.findChild<QComboBox*>(QStringLiteral("sheetSel"));
    // The hidden sheet stands first in the workbook, so index 1 shows that it was passed over.
    QCOMPARE(sheetSel->currentIndex(), 1);
    QCOMPARE(sheetSel->itemText(0), QStringLiteral("Лист: Расчёт (скрытый)"));
    // The boxes are named by the number of their RowKind, so these names shift if the enum's order
    // changes.
    auto box = [&](sheets::RowKind k) {
      return preview.findChild<QCheckBox*>(QStringLiteral("leaveOut_%1").arg(static_cast<int>(k)));
    };
    QCOMPARE(preview.prepared().rows.size(), 2u);
    QCOMPARE(box(sheets::RowKind::Section)->text(),
             QStringLiteral("Разделы не загружать (2): их названия — в колонку «Раздел»"));
    QVERIFY(box(sheets::RowKind::Section)->isVisibleTo(&preview));
    QCOMPARE(box(sheets::RowKind::Total)->text(), QStringLiteral("Итоги не загружать (1)"));
    QCOMPARE(box(sheets::RowKind::Hidden)->text(), QStringLiteral("Скрытые строки и колонки не загружать (1)"));
    // The box exists even when the file has no such rows; it is just not shown. isVisibleTo asks
    // whether the widget would show along with the preview, whatever the state of the window
    // around it.
    QVERIFY(!box(sheets::RowKind::RepeatedHeader)->isVisibleTo(&preview));
    QVERIFY(!box(sheets::RowKind::SecondHeader)->isVisibleTo(&preview));
    auto* table = preview.findChild<QTableWidget*>(QStringLiteral("previewTable"));
    QStringList titles;
    for (int c = 0; c < table->columnCount(); ++c) titles << table->horizontalHeaderItem(c)->text();
    QCOMPARE(titles, (QStringList{QStringLiteral("Наименование"), QStringLiteral("Цена"), QStringLiteral("Раздел")}));
    // The second product stands on row 2, and its last column holds the nearest section title
    // above it.
    QCOMPARE(table->item(2, 2)->text(), QStringLiteral("Женская парфюмерия"));
    QCOMPARE(preview.prepared().newColumns.size(), 1u);
    QCOMPARE(preview.prepared().newColumns[0].Title, std::string("Раздел"));
    uitest::shoot(&preview, QStringLiteral("import-preview-rows"));

    // The switches go off one by one and the rows add up: the hidden product makes 3, the total
    // makes 4, the two section titles make 6.
    box(sheets::RowKind::Hidden)->setChecked(false);
    QTRY_VERIFY(preview.planned());
    QCOMPARE(preview.prepared().rows.size(), 3u);
    QVERIFY(box(sheets::RowKind::Hidden)->isVisibleTo(&preview));  // to be switched back
    box(sheets::RowKind::Total)->setChecked(false);
    QTRY_VERIFY(preview.planned());
    QCOMPARE(preview.prepared().rows.size(), 4u);
    box(sheets::RowKind::Section)->setChecked(false);
    QTRY_VERIFY(preview.planned());
    QCOMPARE(preview.prepared().rows.size(), 6u);
    // Sections are now rows of their own, so the "Раздел" column made from them goes away and two
    // columns remain.
    QVERIFY(preview.prepared().newColumns.empty());
    QCOMPARE(table->columnCount(), 2);
    QCOMPARE(table->rowCount(), 1 + 6);  // the rows let in are shown
    QCOMPARE(table->item(6, 0)->text(), QStringLiteral("Итого"));
  }

  // A column of percents is named with its choice: as seen (15), or as fractions (0.15); a column
  // of money is named with what lands of it.
  void percentsAreShownWithTheirChoice() {
    using sheets::Cell;
    sheets::Workbook book;
    sheets::Sheet list;
    list.name = "Прайс";
    // A percent cell is given the number as a reader sees it: 15 stands for 15 %, not 0.15.
    list.rows = {{Cell::ofText("Наименование"), Cell::ofText("Скидка"), Cell::ofText("Цена")},
                 {Cell::ofText("Диор Саваж"), Cell::ofPercent(15), Cell::ofCurrency(7300)},
                 {Cell::ofText("Шанель Шанс"), Cell::ofPercent(7.5), Cell::ofCurrency(8200)}};
    book.sheets = {list};
    importPreview preview(window, book, PresetFields("perfume"), {});
    preview.show();
    QTRY_VERIFY(preview.planned());
    auto* choice = preview.findChild<QComboBox*>(QStringLiteral("percentSel_1"));
    QVERIFY(choice && choice->isVisibleTo(&preview));
    QCOMPARE(choice->currentText(), QStringLiteral("«Скидка» в процентах: 15 % → 15"));
    auto* table = preview.findChild<QTableWidget*>(QStringLiteral("previewTable"));
    QCOMPARE(table->item(1, 1)->text(), QStringLiteral("15"));
    // The second choice divides by 100: 15 becomes 0.15 and 7.5 becomes 0.075. The choice applies
    // to the whole column, so both rows are checked.
    choice->setCurrentIndex(1);
    QTRY_VERIFY(preview.planned());
    QCOMPARE(table->item(1, 1)->text(), QStringLiteral("0.15"));
    QCOMPARE(table->item(2, 1)->text(), QStringLiteral("0.075"));
    // The number in the object's name is the column's index; a column without percents gets no
    // choice at all.
    QVERIFY(!preview.findChild<QComboBox*>(QStringLiteral("percentSel_0")));
    auto* money = preview.findChild<QLabel*>(QStringLiteral("currencyNote_2"));
    QVERIFY(money && money->isVisibleTo(&preview));
    // The 1 500 in the note is an example, not a value of this list; the cell checked next holds
    // the real 7300.
    QCOMPARE(money->text(), QStringLiteral("«Цена» в деньгах: 1 500 ₽ → 1500"));
    QCOMPARE(table->item(1, 2)->text(), QStringLiteral("7300"));
    uitest::shoot(&preview, QStringLiteral("import-preview-percents"));
  }

  // The preview shows at once and plans its rows off the window's thread: while a run is held
  // back the choices still answer, each change starts a new run whose rows are the ones shown, an
  // older run's are never shown; closing the dialog stops the run under way.
  void thePreviewAnswersWhilePlanningAndStopsWhenClosed() {
    using sheets::Cell;
    sheets::Workbook book;
    sheets::Sheet list;
    list.name = "Прайс";
    list.rows.push_back({Cell::ofText("Наименование"), Cell::ofText("Цена")});
    // More rows than a run goes through before it first asks whether to go on.
    for (int i = 1; i <= 10000; ++i) {
      // Each hundredth row has text for a price, which makes 100 misfits among the 10,000 rows.
      list.rows.push_back({Cell::ofText("Товар " + std::to_string(i)), i % 100 ? Cell::ofNumber(i) : Cell::ofText("по запросу")});
    }
    book.sheets = {list};
    // Declared outside the block that holds the preview, so a run can outlive the dialog that
    // started it.
    std::deque<std::function<void()>> held;
    auto realPlanning = runPlanning;
    runPlanning = [&held](std::function<void()> fn) { held.push_back(std::move(fn)); };
    auto runHeld = [&held] {
      auto fn = std::move(held.front());
      held.pop_front();
      fn();
    };
    {
      importPreview preview(window, book, PresetFields("perfume"), {});
      preview.show();
      auto* ok = preview.findChild<QPushButton*>(QStringLiteral("importOk"));
      auto* summary = preview.findChild<QLabel*>(QStringLiteral("importSummary"));
      auto* misfits = preview.findChild<QComboBox*>(QStringLiteral("misfitSel"));
      // Showing the dialog has queued exactly one run, and nothing is planned until the test lets
      // it go.
      QCOMPARE(held.size(), 1u);
      QVERIFY(!preview.planned());
      QVERIFY(!ok->isEnabled());
      QVERIFY(preview.findChild<QProgressBar*>(QStringLiteral("planProgress"))->isVisibleTo(&preview));
      QCOMPARE(summary->text(), QStringLiteral("Разбираю строки файла…"));
      uitest::shoot(&preview, QStringLiteral("import-preview-planning"));

      // A choice while the first run is held: a second run, the first stopped.
      misfits->setCurrentIndex(1);
      QCOMPARE(misfits->currentIndex(), 1);
      QCOMPARE(held.size(), 2u);
      // Runs leave the queue oldest first, so this is the one that the new choice has replaced.
      runHeld();
      // Delivers whatever the run sent to the dialog. Without it the next checks could pass merely
      // because a stale result had not arrived yet.
      QCoreApplication::processEvents();
      QVERIFY(!preview.planned());
      QVERIFY(preview.prepared().rows.empty());
      runHeld();
      QTRY_VERIFY(preview.planned());
      QVERIFY(ok->isEnabled());
      QCOMPARE(preview.plan().misfits, sheets::MisfitRule::Skip);
      // Skipping a misfit drops the value, not the product: all 10,000 rows stay and the 100 are
      // only counted.
      QCOMPARE(preview.prepared().rows.size(), 10000u);
      QCOMPARE(preview.prepared().misfits, 100);
      QVERIFY(preview.prepared().newColumns.empty());  // no "(текст)" column: misfits are left out
      QCOMPARE(summary->text(), QStringLiteral("Товаров: 10 000 · не подходят к своим колонкам: 100"));

      // Another choice, then the dialog closed: the run comes back stopped, its rows unshown.
      misfits->setCurrentIndex(0);
      QCOMPARE(held.size(), 1u);
      preview.findChild<QPushButton*>(QStringLiteral("importCancel"))->click();
      QVERIFY(!preview.isVisible());
      runHeld();
      QCoreApplication::processEvents();
      // The choice cleared the planned state and the stopped run must not set it again; the
      // prepared rows are still those of the last run that finished.
      QVERIFY(!preview.planned());
      QCOMPARE(preview.prepared().misfits, 100);
      QVERIFY(preview.prepared().newColumns.empty());

      // A run held while the dialog goes: it ends on its own, touching nothing.
      misfits->setCurrentIndex(1);
    }
    // The dialog was destroyed at the end of the block with this run still queued. Running it now
    // must not reach into the dialog.
    QCOMPARE(held.size(), 1u);
    runHeld();
    QCoreApplication::processEvents();
    // cleanup() doesn't reset this hook, so it is put back here; the lambda in it refers to a
    // queue local to this test.
    runPlanning = realPlanning;
  }

  // A supplier's new list updates the prices of the products it names and adds the others, as
  // one step of undo.
  void aNewPriceListUpdatesTheGroup() {
    openNewCatalog();
    Workspace* ws = ctl->ws();
    // These two products meet the file's rows in different ways: the price here goes from 100 to
    // 150, while the next one already has the file's 200 and stays unchanged.
    QVERIFY(ws->store().Insert(ws->currentGroup(), "Диор Саваж", AttrMap{{"code", std::string("1")}, {"price", 100.0}}).has_value());
    QVERIFY(ws->store().Insert(ws->currentGroup(), "Шанель Шанс", AttrMap{{"code", std::string("2")}, {"price", 200.0}}).has_value());
    QVERIFY(uitest::settle(ws));
    QString file = dir->filePath(QStringLiteral("новые цены.csv"));
    {
      QFile out(file);
      QVERIFY(out.open(QIODevice::WriteOnly));
      // The row with code 7 matches no product of the group, so the three rows give one update,
      // one unchanged and one added.
      out.write(QStringLiteral("Код;Наименование;Цена\n1;Диор Саваж;150\n2;Шанель Шанс;200\n7;Свеча ароматическая;90\n").toUtf8());
    }
    acceptNextPreview([](importPreview* preview) {
      auto* mode = preview->findChild<QComboBox*>(QStringLiteral("modeSel"));
      QVERIFY(mode->isVisibleTo(preview));
      // Switches the preview from adding rows to updating products. The plan is made anew, so the
      // table may be read only after the wait below.
      mode->setCurrentIndex(1);
      QVERIFY(preview->findChild<QCheckBox*>(QStringLiteral("addUnmatched"))->isVisibleTo(preview));
      // The product that changes comes first, its changed price as before and after; then the
      // row added. The unchanged product is not shown.
      QTRY_VERIFY(preview->planned());
      auto* table = preview->findChild<QTableWidget*>(QStringLiteral("previewTable"));
      QCOMPARE(table->rowCount(), 1 + 2);
      QStringList first, second;
      for (int c = 0; c < table->columnCount(); ++c) first << table->item(1, c)->text(), second << table->item(2, c)->text();
      QCOMPARE(first, (QStringList{QStringLiteral("1"), QStringLiteral("Диор Саваж"), QStringLiteral("100 → 150")}));
      QCOMPARE(second, (QStringList{QStringLiteral("7"), QStringLiteral("Свеча ароматическая"), QStringLiteral("90")}));
      QVERIFY(table->item(1, 2)->font().bold());  // the price that changes stands out
      QVERIFY(!table->item(1, 1)->font().bold());
      uitest::shoot(preview, QStringLiteral("import-preview-update"));
    });
    importIntoGroup(ws, file);
    QTRY_VERIFY(messageTitled(QStringLiteral("Импорт завершён")));
    QCOMPARE(previewSummary, QStringLiteral("Обновятся: 1 · без изменений: 1 · добавятся: 1"));
    QVERIFY(std::any_of(messages.begin(), messages.end(), [](const ShownMessage& m) {
      // The message counts what was written, so the unchanged product isn't in it, though the
      // preview's summary named it.
      return m.text == QStringLiteral("Обновлено товаров: 1 · добавлено: 1");
    }));
    QVERIFY(uitest::settle(ws));
    QCOMPARE(ws->foundCount(), 3);
    // A product that isn't on the page gives "нет", which makes the comparison fail with a
    // readable value.
    auto priceOf = [ws](const char* name) {
      for (const Product& p : ws->page()) {
        if (p.Name == name) return FormatValue(p.Value("price"));
      }
      return std::string("нет");
    };
    QCOMPARE(priceOf("Диор Саваж"), std::string("150"));
    QCOMPARE(ws->undoStack()->undoText(), QStringLiteral("обновление из «новые цены.csv»"));
    ws->undoStack()->undo();
    QVERIFY(uitest::settle(ws));
    // One undo takes back both halves of the update: the added product goes and the old price
    // returns.
    QCOMPARE(ws->foundCount(), 2);
    QCOMPARE(priceOf("Диор Саваж"), std::string("100"));
    ws->undoStack()->redo();
    QVERIFY(uitest::settle(ws));
    QCOMPARE(ws->foundCount(), 3);
    QCOMPARE(priceOf("Диор Саваж"), std::string("150"));
  }

  void aDroppedFileIsImportedIntoTheOpenGroup() {
    openNewCatalog();
    // Set before the drop, since handling the drop may open the preview at once.
    acceptNextPreview();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(fixture("price_utf16.csv"))});
    // The events are sent to the window directly, so no real drag is needed. The enter event comes
    // first, as in a real drag, where a window that refuses it gets no drop.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    QTRY_VERIFY(messageTitled(QStringLiteral("Импорт завершён")));
    QVERIFY(uitest::settle(ctl->ws()));
    QCOMPARE(ctl->ws()->foundCount(), 4);
  }

  void theColumnMenuExportsTheGroupAndWhatTheSearchShows() {
    openNewCatalog();
    Workspace* ws = ctl->ws();
    QVERIFY(ws->store().Insert(ws->currentGroup(), "Alpha", AttrMap{{"price", 1.5}}).has_value());
    QVERIFY(ws->store().Insert(ws->currentGroup(), "Beta", {}).has_value());
    QVERIFY(uitest::settle(ws));
    // Given without an extension, so the export itself has to add ".csv" for the file kind chosen
    // in the answer.
    QString target = dir->filePath(QStringLiteral("выгрузка"));
    QString asked;
    fileAnswerer = [&](const fileQuestion& q) {
      asked = q.proposedName;
      return fileAnswer{target, 1};  // CSV with semicolons
    };

    // The menu is handed back to the test, which finds the actions by their text and triggers them
    // itself.
    QMenu* menu = ws->columnMenu(QPoint(100, 100), ws->fields()[0]);
    QAction* group = nullptr;
    QAction* shown = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->text() == QStringLiteral("Экспорт группы…")) group = a;
      if (a->text() == QStringLiteral("Экспорт найденного…")) shown = a;
    }
    QVERIFY(group && shown);
    QVERIFY(!shown->isEnabled());  // nothing is searched
    group->trigger();
    menu->close();
    // The proposed name is the group's name with the extension of the first file kind, whatever
    // kind is picked afterwards.
    QCOMPARE(asked, QStringLiteral("Парфюм.xlsx"));
    // The file's appearance alone doesn't say that the export has ended, so the progress dialog
    // has to be gone too.
    QTRY_VERIFY(QFile::exists(target + ".csv") && !window->findChild<QDialog*>(QStringLiteral("exchangeProgress")));
    std::string bytes = testingRead(target + ".csv");
    QVERIFY(bytes.starts_with("\xEF\xBB\xBF"));  // spreadsheets take the file for UTF-8 by it
    // Drops the three bytes of the mark checked above, so the text begins with the header row.
    QString all = QString::fromStdString(bytes.substr(3));
    QVERIFY2(all.startsWith(QStringLiteral("Название;Код;")), qPrintable(all.left(80)));
    // The semicolons in a row are the empty columns between the name and the price. The price 1.5
    // is written with a decimal comma, which can stand in a cell because the separator is a
    // semicolon.
    QVERIFY(all.contains(QStringLiteral("Alpha;;;;;;;;1,5")));
    QVERIFY(all.contains(QStringLiteral("Beta")));

    // The action for what is found must be enabled by this text right away; the test doesn't wait
    // for the table before opening the menu.
    uitest::searchField(ws)->setText(QStringLiteral("alp"));
    // The next dialog opens in the folder of the last file, after a restart too.
    QString askedFolder;
    fileAnswerer = [&](const fileQuestion& q) {
      askedFolder = q.folder;
      return fileAnswer{target + "-найдено.xlsx", 0};
    };
    // A new menu is asked for, so the action has to be found in it again; the earlier pointer
    // belongs to the first menu.
    menu = ws->columnMenu(QPoint(100, 100), ws->fields()[0]);
    for (QAction* a : menu->actions()) {
      if (a->text() == QStringLiteral("Экспорт найденного…")) shown = a;
    }
    QVERIFY(shown->isEnabled());
    shown->trigger();
    menu->close();
    QTRY_VERIFY(QFile::exists(target + "-найдено.xlsx") && !window->findChild<QDialog*>(QStringLiteral("exchangeProgress")));
    auto book = sheets::ReadSpreadsheetFile((target + "-найдено.xlsx").toStdString());
    QVERIFY(book.has_value());
    QCOMPARE(book->sheets[0].rows.size(), 2u);  // the header and Alpha
    QCOMPARE(askedFolder, QFileInfo(target).absolutePath());
    finishInOrder();  // the configuration is saved off the window's thread
    // Read back from the file on disk, not from the running controller, as a new start of the
    // application would read it.
    QCOMPARE(LoadConfig(dir->filePath(QStringLiteral("vemra.json")).toStdString()).LastFolder,
             QFileInfo(target).absolutePath().toStdString());
    // An export that succeeds shows no message, unlike an import; only a failure or a cancel would
    // leave one here.
    QVERIFY(messages.isEmpty());
  }

 private:
  static std::string testingRead(const QString& path) {
    QFile f(path);
    // A file that can't be opened gives an empty string, so the check of its first bytes fails
    // plainly. It is read without text mode, so the bytes come as they are on disk.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
  }
};

// Supplies main() with the application object and runs the private slots as tests. The moc output
// is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(ExchangeTest)
#include "exchange_test.moc"
