// The program in a real X window on a 1366×768 screen: the window fits the screen and keeps its
// place, typing into the table as fast as real hands do, with a Russian keyboard layout, stores
// exactly what was typed, ranges grow from the frozen names, and the wheel scrolls by columns. xdotool clicks and types through the X server, so the keys reach
// the program as a user's do, queued while the view opens its cell entry.

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QMainWindow>
#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include "app/app/controller.h"
#include "app/widgets/cell_entry.h"
#include "app/workspace/frozen_view.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "core/catalogs/catalogs.h"
#include "core/fields/fields.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

class RealWindowTest : public QObject, uitest::WindowFixture {
  Q_OBJECT

 private:
  // Runs xdotool's commands in order, as fast as xdotool goes, while the window goes on handling
  // events. A "type" command runs on its own: xdotool takes everything after it as its text.
  static bool xdotool(const QStringList& commands) {
    QList<QStringList> runs{{}};
    for (const QString& command : commands) {
      QStringList words = command.split(QLatin1Char(' '));
      if (words.first() == QStringLiteral("type")) {
        runs << QStringList{words.mid(0, 3) << words.mid(3).join(QLatin1Char(' '))} << QStringList{};
      } else {
        runs.last() << words;
      }
    }
    for (const QStringList& args : runs) {
      if (args.isEmpty()) continue;
      QProcess p;
      p.start(QStringLiteral("xdotool"), args);
      if (!p.waitForStarted(10000)) return false;
      if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000)) {
        qWarning() << "xdotool hangs:" << args;
        return false;
      }
      if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return false;
    }
    return true;
  }
  // The centre of a cell on the screen, in whichever view shows it.
  QPoint cellCentre(int row, int col) {
    auto* table = qobject_cast<FrozenTable*>(uitest::productTable(ws()));
    QModelIndex index = ws()->model()->index(row, col);
    QTableView* view = table->viewOf(index);
    return view->viewport()->mapToGlobal(view->visualRect(index).center());
  }
  static QStringList clickAt(QPoint at) {
    return {QStringLiteral("mousemove %1 %2").arg(at.x()).arg(at.y()), QStringLiteral("click 1")};
  }
  static QStringList typing(const QString& text) { return {QStringLiteral("type --delay 40 ") + text}; }
  static QStringList pause(double seconds) { return {QStringLiteral("sleep %1").arg(seconds)}; }
  static QStringList key(const char* name) { return {QStringLiteral("key ") + QString::fromLatin1(name)}; }
  QString stored(int64_t id, const char* key) {
    for (const auto& p : everything()) {
      if (p.ID == id) return QString::fromStdString(FormatValue(p.Value(key)));
    }
    return QStringLiteral("<missing>");
  }
  bool activate() {
    window->activateWindow();
    window->raise();
    return QTest::qWaitForWindowActive(window);
  }

 private slots:
  void initTestCase() {
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs in a real X window");
    startTests();
    // The seller's keyboard: Latin and Russian layouts, as set up on a Russian desktop.
    QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us,ru")});
  }
  void init() {
    openWindow();
    window->move(0, 0);
    openFresh(QStringLiteral("Клавиши"));
    auto perfume = store().CreateGroup("Парфюм", "perfume");
    QVERIFY(perfume.has_value());
    ws()->loadGroup(*perfume);
    settle();
    QVERIFY(activate());
  }
  void cleanup() { closeWindow(); }

  // The window opens inside the screen's free area with its tabs in view, and opens again where it
  // was left on the same screen.
  void theWindowFitsASmallScreenAndKeepsItsPlace() {
    QTemporaryDir home;
    std::map<std::string, WindowPlace> places;
    {
      QMainWindow first;
      auto* ctl = new Controller(&first, home.path());
      ctl->placeWindow();
      ctl->start();
      first.show();
      QVERIFY(QTest::qWaitForWindowExposed(&first));
      QVERIFY(!ctl->open(QDir(home.path()).filePath(QStringLiteral("Окно.db"))));
      QVERIFY(uitest::settle(ctl->ws()));
      const QRect area = first.screen()->availableGeometry();
      QVERIFY2(area.contains(first.frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                   .arg(first.frameGeometry().x())
                                                                   .arg(first.frameGeometry().y())
                                                                   .arg(first.frameGeometry().width())
                                                                   .arg(first.frameGeometry().height())));
      QWidget* tabs = ctl->ws()->root()->findChild<QWidget*>(QStringLiteral("groupTabs"));
      QRect tabsOnScreen(tabs->mapToGlobal(QPoint(0, 0)), tabs->size());
      QVERIFY(tabs->isVisible() && area.contains(tabsOnScreen.bottomLeft()));
      QVERIFY(uitest::shoot(&first, QStringLiteral("window-1366x768")));

      first.setWindowState(Qt::WindowNoState);
      first.setGeometry(QRect(40, 30, 1150, 650));
      QTRY_COMPARE_WITH_TIMEOUT(first.geometry().size(), QSize(1150, 650), 10000);
      ctl->rememberWindowPlace();
      ctl->closeCurrent();
      places = ctl->cfg().Windows;
      QCOMPARE(places.size(), size_t(1));
      QCOMPARE(LoadConfig(QDir(home.path()).filePath(QStringLiteral("vemra.json")).toStdString()).Windows, places);
    }
    QMainWindow second;
    auto* ctl = new Controller(&second, home.path());
    ctl->placeWindow();
    QCOMPARE(second.geometry().size(), QSize(1150, 650));
    QCOMPARE(second.geometry().topLeft(), QPoint(places.begin()->second.X, places.begin()->second.Y));
    ctl->closeCurrent();
  }

  // A click and the typing that follows it, at the speeds of real hands, store exactly what was
  // typed: on the current cell (after Enter and Escape) and on a cell that is only selected.
  void clickAndTypeStoresExactlyWhatWasTyped_data() {
    QTest::addColumn<bool>("current");
    QTest::addColumn<double>("wait");
    QTest::addColumn<QString>("typed");
    for (bool current : {true, false}) {
      for (double wait : {0.0, 0.1, 0.2, 0.6}) {
        QString name = QStringLiteral("%1 cell, %2 s").arg(current ? "current" : "other").arg(wait);
        QTest::newRow(name.toUtf8()) << current << wait << QStringLiteral("Диор");
      }
    }
    QTest::newRow("latin on the current cell") << true << 0.2 << QStringLiteral("Dior");
  }
  void clickAndTypeStoresExactlyWhatWasTyped() {
    QFETCH(bool, current);
    QFETCH(double, wait);
    QFETCH(QString, typed);
    int64_t first = store().Insert(ws()->currentGroup(), "Первый", {}).value();
    int64_t second = store().Insert(ws()->currentGroup(), "Второй", AttrMap{{"brand", std::string("Chanel")}}).value();
    settle();
    int brand = column("brand");
    // Rows: 1 the newest (second), 2 the first.
    QCOMPARE(ws()->page()[0].ID, second);

    // The brand of the first product typed, Enter, Escape: the cursor is on the second row's brand.
    QVERIFY(xdotool(clickAt(cellCentre(2, brand)) + pause(0.7) + typing(QStringLiteral("ЗАПОРТИЛ")) + key("Return") +
                    pause(0.3) + key("Escape")));
    QTRY_COMPARE_WITH_TIMEOUT(stored(first, "brand"), QStringLiteral("ЗАПОРТИЛ"), 20000);
    QTest::qWait(300);

    // Now a click on a brand cell and the typing right after it.
    int row = current ? 2 : 1;
    int64_t id = current ? first : second;
    if (current) {
      QTRY_COMPARE(uitest::productTable(ws())->currentIndex(), ws()->model()->index(2, brand));
    }
    QVERIFY(xdotool(clickAt(cellCentre(row, brand)) + (wait > 0 ? pause(wait) : QStringList()) +
                    typing(typed) + key("Return")));
    QTRY_COMPARE_WITH_TIMEOUT(stored(id, "brand"), typed, 20000);
    QTest::qWait(700);  // past the double-click time, which must not reopen the cell
    QCOMPARE(stored(id, "brand"), typed);
  }

  // Right after Enter moved the cursor down, a click on a cell of another column and quick typing.
  void typingIntoAnotherColumnRightAfterEnter() {
    int64_t first = store().Insert(ws()->currentGroup(), "Первый", {}).value();
    int64_t second = store().Insert(ws()->currentGroup(), "Второй", {}).value();
    settle();
    int brand = column("brand"), volume = column("volume");
    QVERIFY(xdotool(clickAt(cellCentre(1, brand)) + pause(0.7) + typing(QStringLiteral("Лалик")) + key("Return") +
                    clickAt(cellCentre(2, volume)) + typing(QStringLiteral("100")) + key("Return")));
    QTRY_COMPARE_WITH_TIMEOUT(stored(second, "brand"), QStringLiteral("Лалик"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(stored(first, "volume"), QStringLiteral("100"), 20000);
    QCOMPARE(stored(first, "brand"), QString());
  }

  // A range from a frozen name, made with the mouse and the keys through the X server, after a
  // cell of the other columns was clicked: the names are in it and in the copy, and no cell opens.
  void aRangeGrowsFromAName() {
    for (const char* name : {"Третий", "Второй", "Первый"}) {
      store().Insert(ws()->currentGroup(), name, AttrMap{{"brand", std::string("Бренд ") + name}});
    }
    settle();
    int brand = column("brand");
    auto* table = uitest::productTable(ws());
    auto openEntry = [table] {
      auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
      return entry && table->isAncestorOf(entry) ? entry : nullptr;
    };
    auto selectedCount = [table] { return table->selectionModel()->selectedIndexes().size(); };
    auto firstCells = [](const QString& text) {
      QStringList out;
      for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) out << line.section(QLatin1Char('\t'), 0, 0);
      return out;
    };

    QVERIFY(xdotool(clickAt(cellCentre(3, brand)) + pause(0.3) + clickAt(cellCentre(1, 0)) + pause(0.3) +
                    QStringList{QStringLiteral("keydown shift")} + clickAt(cellCentre(2, brand)) +
                    QStringList{QStringLiteral("keyup shift")} + pause(0.3)));
    QTRY_COMPARE_WITH_TIMEOUT(selectedCount(), 2 * (brand + 1), 20000);
    QVERIFY(table->selectionModel()->isSelected(ws()->model()->index(1, 0)));
    QVERIFY(!table->selectionModel()->isSelected(ws()->model()->index(3, brand)));
    QVERIFY(!openEntry());
    QVERIFY(xdotool(key("ctrl+c") + pause(0.2)));
    QTRY_COMPARE_WITH_TIMEOUT(firstCells(QApplication::clipboard()->text()), (QStringList{QStringLiteral("Первый"), QStringLiteral("Второй")}), 20000);

    QVERIFY(xdotool(clickAt(cellCentre(3, brand)) + pause(0.3) + clickAt(cellCentre(2, 0)) + pause(0.3) +
                    key("shift+Right") + key("shift+Down") + pause(0.3) + key("ctrl+c") + pause(0.2)));
    QTRY_COMPARE_WITH_TIMEOUT(selectedCount(), 4, 20000);
    QVERIFY(!openEntry());
    QTRY_COMPARE_WITH_TIMEOUT(firstCells(QApplication::clipboard()->text()), (QStringList{QStringLiteral("Второй"), QStringLiteral("Третий")}), 20000);
  }

  // The wheel turned sideways over the table stops each time where a column starts right at the
  // frozen name's edge, to the far end and back.
  void theSidewaysWheelStopsOnColumnEdges() {
    store().Insert(ws()->currentGroup(), "Dior Sauvage EDT 100 мл", {});
    settle();
    auto* table = uitest::productTable(ws());
    int columns = static_cast<int>(ws()->fields().size());
    for (int c = 1; c < columns; ++c) table->setColumnWidth(c, 160 + 17 * (c % 4));
    QScrollBar* across = table->horizontalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(across->maximum() > 0, 20000);
    auto columnAtEdge = [&] {
      for (int c = 1; c <= columns; ++c) {
        if (table->visualRect(ws()->model()->index(1, c)).left() == table->columnWidth(0)) return c;
      }
      return -1;
    };
    QPoint middle = table->viewport()->mapToGlobal(table->viewport()->rect().center());
    QVERIFY(xdotool({QStringLiteral("mousemove %1 %2").arg(middle.x()).arg(middle.y())}));
    int previous = columnAtEdge();
    QCOMPARE(previous, 1);
    for (int turn = 0; turn < 3 * columns && across->value() < across->maximum(); ++turn) {
      QVERIFY(xdotool({QStringLiteral("click 7")}));  // the wheel's sideways notch to the right
      QTRY_VERIFY_WITH_TIMEOUT(columnAtEdge() > previous, 20000);
      previous = columnAtEdge();
    }
    QCOMPARE(across->value(), across->maximum());
    QVERIFY(uitest::shoot(window, QStringLiteral("scrolled-to-the-right")));
    QVERIFY(xdotool({QStringLiteral("click 6")}));
    QTRY_VERIFY_WITH_TIMEOUT(columnAtEdge() > 0 && columnAtEdge() < previous, 20000);
  }
};

QTEST_MAIN(RealWindowTest)
#include "real_window_test.moc"
