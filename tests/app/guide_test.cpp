// Takes the pictures of the user guide (docs/руководство.md) from the real screens, so the guide
// never shows an old screen, then checks that the guide shows exactly the pictures taken here.
//
// The pictures taken go to $VEMRA_PICTURES_DIR (the build folder in a test run) and must equal
// the guide's own in $VEMRA_GUIDE_DIR/guide/ but for the digits that change from run to run (the
// time a query took, the time of a sync, the server's port). The target guide-pictures runs this
// program with $VEMRA_PICTURES_DIR set to the guide's folder, which takes them anew. One program
// window walks the way a new seller would: the first start, typing products, columns and codes,
// search and filter, a second catalogue, the cloud (against the reference server on loopback),
// the product card.

#include <QComboBox>
#include <QDialog>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableView>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QShortcut>
#include <QtTest>

#include "app/app/catalog_menu.h"
#include "app/app/controller.h"
#include "app/cloudui/account.h"
#include "app/dialogs/card_dialog.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/cell_entry.h"
#include "app/widgets/tap_card.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "support/cloud_server.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;
using testsupport::CloudServer;
using uitest::typeText;

class GuideTest : public QObject {
  Q_OBJECT

  QString guideDir = qEnvironmentVariable("VEMRA_GUIDE_DIR");
  // Where the pictures taken go: the build folder in a test run, so the sources stay as they are;
  // the guide's own folder when the pictures are taken anew (the guide-pictures target).
  QString picturesDir = qEnvironmentVariable("VEMRA_PICTURES_DIR");
  QSet<QString> taken;  // file names of the pictures taken in this run
  std::unique_ptr<CloudServer> server;
  QTemporaryDir home;
  QMainWindow* window = nullptr;
  Controller* ctl = nullptr;
  QList<ShownMessage> messages;

  Workspace* ws() { return ctl->ws(); }
  void picture(QWidget* w, const QString& name) {
    if (w == window && ws()) uitest::productTable(ws())->horizontalScrollBar()->setValue(0);  // the name column in view
    QTest::qWait(50);  // pending layout requests first, as the event loop would
    const QString file = name + QStringLiteral(".png");
    const QImage shot = w->grab().toImage();
    QVERIFY2(shot.save(QDir(picturesDir).filePath(file)), qPrintable(file));
    taken << file;
    if (takingAnew()) return;
    const QString committed = QDir(guideDir).filePath(QStringLiteral("guide/") + file);
    QVERIFY2(sameOutsideTimes(shot, QImage(committed), timeAreas(w)),
             qPrintable(committed + QStringLiteral(" differs from the screen taken now (") +
                        QDir(picturesDir).filePath(file) +
                        QStringLiteral("); if the change is meant, take the pictures anew: "
                                       "cmake --build --preset release --target guide-pictures")));
  }
  bool takingAnew() const {
    return QFileInfo(picturesDir).canonicalFilePath() ==
           QFileInfo(guideDir + QStringLiteral("/guide")).canonicalFilePath();
  }
  // The parts of w, in its own coordinates, whose digits change from run to run: the status
  // line's query time, the cloud button's time of the last sync, the server's address with its port.
  QList<QRect> timeAreas(QWidget* w) {
    QList<QWidget*> moving;
    if (ws()) moving << uitest::statusLine(ws()) << uitest::cloudButton(ws());
    for (auto* entry : w->findChildren<QLineEdit*>()) {
      if (entry->text().contains(QStringLiteral("127.0.0.1:"))) moving << entry;
    }
    QList<QRect> areas;
    for (QWidget* m : moving) {
      if (m && m->isVisible() && (m == w || w->isAncestorOf(m))) areas << QRect(m->mapTo(w, QPoint(0, 0)), m->size());
    }
    return areas;
  }
  static bool sameOutsideTimes(QImage a, QImage b, const QList<QRect>& areas) {
    if (a.isNull() || b.isNull() || a.size() != b.size()) return false;
    a = a.convertToFormat(QImage::Format_ARGB32);
    b = b.convertToFormat(QImage::Format_ARGB32);
    for (QImage* image : {&a, &b}) {
      QPainter painter(image);
      for (const QRect& r : areas) painter.fillRect(r, Qt::magenta);
    }
    return a == b;
  }
  QWidget* step() { return uitest::visibleStep(window); }
  void tapCardTitled(const QString& text) {
    QVERIFY2(uitest::tapCardTitled(window, text), qPrintable("no card " + text + " on the step on screen"));
  }
  int column(const char* key) {
    for (size_t i = 0; i < ws()->fields().size(); ++i) {
      if (ws()->fields()[i].Key == key) return int(i);
    }
    return -1;
  }
  CellEntry* editCell(int row, int col) {
    QApplication::setActiveWindow(window);
    ws()->editCell(row, col);
    return qobject_cast<CellEntry*>(QApplication::focusWidget());
  }
  // Types into a cell and presses Enter.
  void enter(int row, int col, const QString& text) {
    CellEntry* entry = editCell(row, col);
    QVERIFY(entry);
    entry->selectAll();
    typeText(entry, text);
    QTest::keyClick(entry, Qt::Key_Return);
    QVERIFY(uitest::settle(ws()));
  }

 private slots:
  void initTestCase() {
    QVERIFY2(!guideDir.isEmpty(), "VEMRA_GUIDE_DIR names the folder of the guide");
    if (picturesDir.isEmpty()) picturesDir = QCoreApplication::applicationDirPath() + QStringLiteral("/guide-pictures");
    // A steady text cursor: a blinking one would be caught in either phase.
    QApplication::setCursorFlashTime(0);
    QVERIFY(QDir().mkpath(picturesDir));
    applyDarkTheme(*qApp);
    uitest::recordMessages(messages);
    server = std::make_unique<CloudServer>();
    window = new QMainWindow;
    window->setWindowTitle(QStringLiteral("Вемра"));
    window->resize(1200, 760);
    ctl = new Controller(window, home.path(), server->baseURL(), std::chrono::hours(1));
    ctl->start();
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
  }
  void cleanupTestCase() {
    ctl->closeCurrent();
    delete window;
    server.reset();
  }

  void firstStart() {
    picture(window, QStringLiteral("01-start"));
    tapCardTitled(QStringLiteral("Создать каталог"));
    picture(window, QStringLiteral("02-template"));
    tapCardTitled(QStringLiteral("Парфюм"));
    tapCardTitled(QStringLiteral("Начать с пустой таблицы"));
    picture(window, QStringLiteral("03-mode"));
    tapCardTitled(QStringLiteral("Как в Excel"));
    QVERIFY(ws());
    QVERIFY(uitest::settle(ws()));
    picture(window, QStringLiteral("04-empty-table"));
  }

  void typingProducts() {
    CellEntry* name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("шанель блю 100 тестер"));
    QCOMPARE(ws()->model()->draft().value(QStringLiteral("brand")), QStringLiteral("Chanel"));
    picture(window, QStringLiteral("05-draft"));
    QTest::keyClick(name, Qt::Key_Return);
    QVERIFY(uitest::settle(ws()));
    for (const char* typed : {"диор саваж 100 мл", "крид авентус 50", "том форд табак ваниль 100 тестер",
                              "диор жадор отливант 5"}) {
      enter(0, 0, QString::fromUtf8(typed));
    }
    const int price = column("price");
    const char* prices[] = {"1 200", "14 900", "24 500", "9 800", "11 500"};
    for (int row = 1; row <= 5; ++row) enter(row, price, QString::fromUtf8(prices[row - 1]));
    QCOMPARE(ws()->foundCount(), 5);
    picture(window, QStringLiteral("06-products"));
  }

  void columnsAndCodes() {
    const Field code = ws()->fields()[column("code")];
    QMenu* menu = ws()->columnMenu(window->mapToGlobal(QPoint(300, 120)), code);
    picture(menu, QStringLiteral("07-column-menu"));
    const auto before = messages.size();
    uitest::menuAction(menu, QStringLiteral("Присвоить коды товарам без кода"))->trigger();
    QTRY_VERIFY(messages.size() > before);
    QCOMPARE(messages.last().title, QStringLiteral("Коды присвоены"));
    QVERIFY(uitest::settle(ws()));
    picture(window, QStringLiteral("08-codes"));

    uitest::answerNextDialog([this](QDialog* d) {
      d->findChild<QLineEdit*>("title")->setText(QStringLiteral("Поставщик"));
      picture(d, QStringLiteral("09-new-column"));
    });
    ws()->addFieldDialog();
    QCOMPARE(ws()->fields().back().Title, std::string("Поставщик"));
  }

  void searchAndFilter() {
    uitest::searchField(ws())->setText(QStringLiteral("диор"));
    QVERIFY(uitest::settle(ws()));
    QCOMPARE(ws()->foundCount(), 2);
    picture(window, QStringLiteral("10-search"));
    uitest::searchField(ws())->clear();
    uitest::filterColumn(ws())->setCurrentText(QStringLiteral("Бренд"));
    uitest::filterValue(ws())->setText(QStringLiteral("Chanel"));
    QVERIFY(uitest::settle(ws()));
    QCOMPARE(ws()->foundCount(), 1);
    picture(window, QStringLiteral("11-filter"));
    uitest::filterValue(ws())->clear();
    QVERIFY(uitest::settle(ws()));
  }

  void severalCatalogues() {
    const QString perfume = ctl->path();
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath(QStringLiteral("Косметика.db"))));
    QVERIFY(!ctl->open(perfume));
    QVERIFY(uitest::settle(ws()));
    QMenu* menu = catalogMenu(ctl, true, window->mapToGlobal(QPoint(10, 60)));
    picture(menu, QStringLiteral("12-catalogue-menu"));
    QMenu* switchTo = menu->actions()[0]->menu();
    switchTo->popup(window->mapToGlobal(QPoint(200, 60)));
    QVERIFY(uitest::menuAction(switchTo, QStringLiteral("Косметика")));
    picture(switchTo, QStringLiteral("13-switch-catalogue"));
    switchTo->close();
    menu->close();
  }

  void theCloud() {
    bool loginShot = false;
    uitest::LoginAnswerer logins;
    logins.answers.push_back([&](QDialog* d) {
      d->findChild<QLineEdit*>("email")->setText(QString::fromUtf8(CloudServer::kEmail));
      d->findChild<QLineEdit*>("password")->setText(QStringLiteral("пароль"));
      picture(d, QStringLiteral("14-login"));
      loginShot = true;
      d->findChild<QLineEdit*>("password")->setText(QString::fromUtf8(CloudServer::kPassword));
      d->accept();
    });
    bool loggedIn = false;
    ctl->account()->loginDialog({}, [&] { loggedIn = true; });
    QTRY_VERIFY(loggedIn);
    QVERIFY(loginShot);
    QCOMPARE(uitest::cloudButton(ws())->text(), QStringLiteral("В облако"));
    ws()->cloudAction();  // the upload, confirmed by the answerer
    QTRY_VERIFY(uitest::cloudButton(ws())->text().startsWith(QStringLiteral("Синхронизировано ")));
    picture(window, QStringLiteral("15-synced"));
    enter(0, 0, QStringLiteral("киллиан гуд герл 50"));
    QCOMPARE(uitest::cloudButton(ws())->text(), QStringLiteral("Отправить (1)"));
    picture(window, QStringLiteral("16-pending"));
  }

  void theCard() {
    ProductCard* card = ws()->cardDialog(std::nullopt);
    typeText(card->nameEntry(), QStringLiteral("шанель шанс 100 тестер"));
    picture(card, QStringLiteral("17-card"));
    card->close();
  }

  void theGuideShowsExactlyThePicturesTakenHere() {
    QFile guide(QDir(guideDir).filePath(QStringLiteral("руководство.md")));
    QVERIFY(guide.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(guide.readAll());
    QSet<QString> shown;
    static const QRegularExpression link(QStringLiteral(R"(!\[[^\]]*\]\(guide/([^)]+)\))"));
    for (const auto& m : link.globalMatch(text)) shown << m.captured(1);
    QSet<QString> inFolder;
    for (QDirIterator it(QDir(guideDir).filePath(QStringLiteral("guide")), {QStringLiteral("*")}, QDir::Files); it.hasNext();) {
      inFolder << QFileInfo(it.next()).fileName();
    }
    QCOMPARE(shown, taken);     // the guide shows each picture, and only pictures taken here
    QCOMPARE(inFolder, taken);  // the guide's folder has each, and nothing old lies beside them
  }

  // Every shortcut of the program's actions is in the guide's table of keys.
  void theTableOfKeysListsEveryShortcut() {
    QFile guide(QDir(guideDir).filePath(QStringLiteral("руководство.md")));
    QVERIFY(guide.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(guide.readAll());
    const qsizetype at = text.indexOf(QStringLiteral("\n## Клавиши\n"));
    QVERIFY2(at >= 0, "the guide has a table of keys");
    const QString keysTable = text.mid(at);
    QStringList shortcuts;
    for (auto* action : window->findChildren<QAction*>()) {
      for (const QKeySequence& key : action->shortcuts()) shortcuts << key.toString(QKeySequence::PortableText);
    }
    for (auto* shortcut : window->findChildren<QShortcut*>()) {
      shortcuts << shortcut->key().toString(QKeySequence::PortableText);
    }
    QVERIFY(shortcuts.size() >= 4);  // undo, redo, search, price tags at least
    for (const QString& key : shortcuts) {
      QVERIFY2(keysTable.contains(key), qPrintable(key + QStringLiteral(" is missing from the guide's table of keys")));
    }
  }
};

QTEST_MAIN(GuideTest)
#include "guide_test.moc"
