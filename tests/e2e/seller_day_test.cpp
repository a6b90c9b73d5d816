// A seller's day with the real program in a real X window, against the reference cloud server:
// the example catalogue, searching and sorting, a product typed into the draft row, an upload, a
// second installation that downloads, edits and adds, and both in step at the end.
//
// Two installations are two program windows, each with its own directory for catalogues and
// configuration, as on two computers.

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <deque>
#include <set>

#include "app/app/controller.h"
#include "app/cloudui/account.h"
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

namespace {

// The scenario decides when each computer synchronises: the automatic runs would otherwise send the
// shop's pending product whenever the minute turns, before or after the second computer downloads.
constexpr std::chrono::milliseconds kNoAutoSync = std::chrono::hours(24);

// Without a window manager a window is only active when asked to be.
bool activate(QMainWindow& w) {
  // QApplication::focusWidget() looks in the active window, so the scenario calls this before
  // opening a cell and fetching its entry. With two windows in one process, the focus could
  // otherwise be in the other one or nowhere.
  w.activateWindow();
  w.raise();
  return QTest::qWaitForWindowActive(&w);
}

// Members are destroyed in reverse order, so the window goes before the temporary directory is
// deleted. ws() reads through ctl, so ctl must be set first, and the scenario waits for a non-null
// workspace before using it.
struct Installation {
  QTemporaryDir dir;
  QMainWindow window;
  Controller* ctl = nullptr;
  Workspace* ws() const { return ctl->ws(); }
};

// The peak covers the whole process, so both program windows count together. The result is 0 when
// the VmHWM line is not there.
long peakMemoryKB() {
  QFile status(QStringLiteral("/proc/self/status"));
  status.open(QIODevice::ReadOnly);
  // Files under /proc report size 0, which makes a loop on atEnd() stop at once; readAll() reads
  // until no data comes.
  for (const QByteArray& line : status.readAll().split('\n')) {
    // From "VmHWM:  204800 kB", mid(6) drops the label, trimmed() the padding, and the first word
    // gives 204800.
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return 0;
}

}  // namespace

class SellerDayTest : public QObject {
  Q_OBJECT

  std::unique_ptr<CloudServer> server;
  // Filled by the recorder installed in initTestCase; the upload step polls the last title to
  // learn that the transfer ended.
  QList<ShownMessage> messages;
  uitest::LoginAnswerer logins;
  QString screens;
  // Counts on across both windows, so the pictures sort in the order of the story.
  int shot = 0;

  // The short wait lets pending repaints run before the grab. The number is padded to two digits,
  // as in 01-first-start.png. A failed QVERIFY here marks the test failed but returns only from
  // this helper, so the scenario goes on.
  void screenshot(QWidget& w, const QString& name) {
    QTest::qWait(100);
    QDir().mkpath(screens);
    QVERIFY(w.grab().save(QStringLiteral("%1/%2-%3.png").arg(screens).arg(++shot, 2, 10, QLatin1Char('0')).arg(name)));
  }
  // One line per product from UID, name and price, so an edited price shows up as a difference;
  // other attributes are not compared. A multiset ignores the row order of the two windows yet
  // still counts duplicates. The limit is far above the 50003 products expected, so one query
  // returns them all.
  std::multiset<std::string> liveNames(Workspace* ws) {
    auto page = ws->store().Find(Query{.GroupID = ws->currentGroup(), .Limit = 1000000}, ws->fields()).value().Page;
    std::multiset<std::string> out;
    for (const auto& p : page) {
      std::string line = p.UID + " " + p.Name;
      if (const auto* price = p.Attrs.find("price")) line.append(" ").append(std::to_string(std::get<double>(*price)));
      out.insert(line);
    }
    return out;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs in a real X window");
    applyDarkTheme(*qApp);
    screens =
        qEnvironmentVariable("VEMRA_SCREENS_DIR", QCoreApplication::applicationDirPath() + QStringLiteral("/screens")) +
        QStringLiteral("/e2e");
    // Held by the test object, so the server outlives both installations, which are locals of the
    // scenario.
    server = std::make_unique<CloudServer>();
    vemra::uitest::recordMessages(messages);
  }

  // Each step builds on the counts before it: 50000 example products, 50001 after the first draft,
  // 50002 in the shop with the unsent one, and 50003 on both sides once the second computer's
  // addition has travelled too.
  void aSellersDay() {
    QElapsedTimer clock;
    clock.start();
    Installation shop;
    shop.window.resize(1200, 760);
    shop.window.setWindowTitle(QStringLiteral("Вемра"));
    shop.ctl = new Controller(&shop.window, shop.dir.path(), server->baseURL(), kNoAutoSync);
    shop.ctl->start();
    shop.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shop.window));
    qint64 firstWindowMs = clock.elapsed();
    screenshot(shop.window, QStringLiteral("first-start"));

    // The quick example, spreadsheet entry.
    QVERIFY(uitest::tapCardTitled(&shop.window, QStringLiteral("Быстрый пример")));
    QVERIFY(uitest::tapCardTitled(&shop.window, QStringLiteral("Как в Excel")));
    QTRY_VERIFY(shop.ws() != nullptr);
    QVERIFY(uitest::settle(shop.ws()));
    qint64 exampleReadyMs = clock.elapsed();
    QCOMPARE(shop.ws()->foundCount(), 50000);
    screenshot(shop.window, QStringLiteral("example"));

    // Search, sort, filter, page.
    uitest::searchField(shop.ws())->setText(QStringLiteral("aventus"));
    QVERIFY(uitest::settle(shop.ws()));
    QVERIFY(shop.ws()->foundCount() > 0 && shop.ws()->foundCount() < 50000);
    // Emits the header's signal directly, so the column need not be scrolled into view.
    uitest::productTable(shop.ws())->horizontalHeader()->sectionClicked(8);  // the price column
    QVERIFY(uitest::settle(shop.ws()));
    screenshot(shop.window, QStringLiteral("search-sorted"));
    uitest::searchField(shop.ws())->clear();
    uitest::filterColumn(shop.ws())->setCurrentText(QStringLiteral("Бренд"));
    uitest::filterValue(shop.ws())->setText(QStringLiteral("creed"));
    QVERIFY(uitest::settle(shop.ws()));
    QVERIFY(shop.ws()->foundCount() > 0);
    // Pages count from 0, so this is the third page, and the brand filter must leave enough
    // products to fill two before it.
    shop.ws()->goPage(2);
    QVERIFY(uitest::settle(shop.ws()));
    QCOMPARE(shop.ws()->currentPage(), 2);
    screenshot(shop.window, QStringLiteral("filter-page3"));
    for (auto* b : shop.ws()->root()->findChildren<QPushButton*>()) {
      if (b->toolTip() == QStringLiteral("Сбросить поиск и фильтр")) b->click();
    }
    // Together with the click made during the search these are three, which ends the sort cycle.
    // The new product is looked for at page()[0] below, so newest first must be back.
    uitest::productTable(shop.ws())->horizontalHeader()->sectionClicked(8);
    uitest::productTable(shop.ws())->horizontalHeader()->sectionClicked(8);  // back to newest first
    QVERIFY(uitest::settle(shop.ws()));

    // The typical event: a name typed the seller's way, Enter.
    QVERIFY(activate(shop.window));
    // Table row 0 is the draft row, so products start at row 1 and page()[0] is shown in table row
    // 1.
    shop.ws()->editCell(0, 0);
    auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
    QVERIFY(entry);
    typeText(entry, QStringLiteral("шанель блю 100 тестер"));
    screenshot(shop.window, QStringLiteral("draft-typed"));
    QTest::keyClick(entry, Qt::Key_Return);
    QVERIFY(uitest::settle(shop.ws()));
    QCOMPARE(shop.ws()->foundCount(), 50001);
    QCOMPARE(shop.ws()->page()[0].Name, std::string("шанель блю 100 тестер"));
    // The name is stored as typed, while the brand is recognised from it and stored in its
    // catalogue spelling.
    QCOMPARE(std::get<std::string>(*shop.ws()->page()[0].Attrs.find("brand")), std::string("Chanel"));
    QVERIFY(uitest::statusLine(shop.ws())->text().startsWith(QStringLiteral("Найдено: 50 001")));
    screenshot(shop.window, QStringLiteral("product-created"));

    // Upload to the cloud, after logging in.
    logins.loginWith(QString::fromUtf8(CloudServer::kEmail), QString::fromUtf8(CloudServer::kPassword));
    QElapsedTimer transfer;
    transfer.start();
    shop.ws()->cloudAction();
    // The isEmpty() test comes first because last() must not be called on an empty list.
    QTRY_VERIFY(!messages.isEmpty() && messages.last().title == QStringLiteral("Каталог в облаке"));
    qint64 uploadMs = transfer.elapsed();
    QVERIFY(uitest::cloudButton(shop.ws())->text().startsWith(QStringLiteral("Синхронизировано")));
    screenshot(shop.window, QStringLiteral("uploaded"));

    // A product typed on a linked catalogue waits to be sent.
    QVERIFY(activate(shop.window));
    shop.ws()->editCell(0, 0);
    entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
    QVERIFY(entry);
    typeText(entry, QStringLiteral("диор саваж 60 мл"));
    QTest::keyClick(entry, Qt::Key_Return);
    QVERIFY(uitest::settle(shop.ws()));
    // With automatic synchronisation off, this product stays in the shop, and the cloud still
    // holds 50001 when the second computer downloads.
    QCOMPARE(uitest::cloudButton(shop.ws())->text(), QStringLiteral("Отправить (1)"));
    screenshot(shop.window, QStringLiteral("pending-one"));

    // The second computer: logs in and downloads from "Мои каталоги в облаке".
    Installation home;
    home.window.resize(1200, 760);
    home.ctl = new Controller(&home.window, home.dir.path(), server->baseURL(), kNoAutoSync);
    home.ctl->start();
    home.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&home.window));
    logins.loginWith(QString::fromUtf8(CloudServer::kEmail), QString::fromUtf8(CloudServer::kPassword));
    transfer.restart();
    home.ctl->account()->cloudCatalogsDialog();
    QDialog* list = nullptr;
    // The lookup is repeated at each poll, so list points to the dialog as soon as it exists.
    QTRY_VERIFY((list = home.window.findChild<QDialog*>("cloudList")) != nullptr);
    screenshot(*list, QStringLiteral("second-cloud-list"));
    for (auto* b : list->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("Скачать")) {
        b->click();
        // One download is enough, and leaving the loop avoids touching the list's buttons after
        // the click has acted.
        break;
      }
    }
    QTRY_VERIFY(home.ws() != nullptr);
    qint64 downloadMs = transfer.elapsed();
    QVERIFY(uitest::settle(home.ws()));
    QCOMPARE(home.ws()->foundCount(), 50001);
    screenshot(home.window, QStringLiteral("second-downloaded"));

    // It edits a price and adds a product, then both synchronise.
    QVERIFY(activate(home.window));
    int price = 8;
    // The price is edited before the new product is added, since an addition takes row 1 and moves
    // the others down.
    auto* priceCell = [&] {
      home.ws()->editCell(1, price);
      return qobject_cast<CellEntry*>(QApplication::focusWidget());
    }();
    QVERIFY(priceCell);
    // Typing then replaces the old price instead of being inserted into it.
    priceCell->selectAll();
    typeText(priceCell, QStringLiteral("12 345"));
    QTest::keyClick(priceCell, Qt::Key_Return);
    home.ws()->editCell(0, 0);
    entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
    QVERIFY(entry);
    typeText(entry, QStringLiteral("крид авентус 50 мл"));
    QTest::keyClick(entry, Qt::Key_Return);
    QVERIFY(uitest::settle(home.ws()));
    // Three rounds are needed. The second computer sends its edit and addition, the shop sends its
    // waiting product and receives those, and the second computer then fetches the shop's product.
    // Without the last round it would stay at 50002.
    home.ws()->cloudAction();
    QTRY_VERIFY(uitest::cloudButton(home.ws())->text().startsWith(QStringLiteral("Синхронизировано")));
    shop.ws()->cloudAction();
    QTRY_VERIFY(uitest::cloudButton(shop.ws())->text().startsWith(QStringLiteral("Синхронизировано")));
    home.ws()->cloudAction();
    QTRY_VERIFY(uitest::cloudButton(home.ws())->text().startsWith(QStringLiteral("Синхронизировано")));
    QVERIFY(uitest::settle(shop.ws()));
    QVERIFY(uitest::settle(home.ws()));
    QCOMPARE(shop.ws()->foundCount(), 50003);
    QCOMPARE(home.ws()->foundCount(), 50003);
    QVERIFY(liveNames(shop.ws()) == liveNames(home.ws()));
    screenshot(shop.window, QStringLiteral("shop-in-step"));
    screenshot(home.window, QStringLiteral("home-in-step"));

    qInfo("start to first window: %lld ms; example ready: %lld ms; upload: %lld ms; download: %lld ms; "
          "peak memory: %ld MB",
          firstWindowMs, exampleReadyMs, uploadMs, downloadMs, peakMemoryKB() / 1024);
  }
};

// The application is created before the test object and destroyed after it, as Qt widgets need.
// The exit code is the number of failed tests, so 0 means success.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  SellerDayTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "seller_day_test.moc"
