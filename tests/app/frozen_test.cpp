// The name column and the draft row stay in view while the table scrolls sideways and down: they
// are shown, edited, sorted and sized where they stay, and the keys cross their edges.

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMainWindow>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTableView>
#include <QtTest>

#include "app/widgets/cell_entry.h"
#include "app/workspace/clipboard.h"
#include "app/workspace/frozen_view.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;
using vemra::uitest::typeText;

class FrozenTest : public QObject, uitest::WindowFixture {
  Q_OBJECT

 private:
  FrozenTable* table() { return window->findChild<FrozenTable*>(); }
  QTableView* part(const char* name) { return window->findChild<QTableView*>(QLatin1String(name)); }
  QModelIndex at(int row, int col) { return table()->model()->index(row, col); }
  // The entry the keys go to, if it is one of the table's.
  CellEntry* openEntry() {
    auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
    return entry && table()->isAncestorOf(entry) ? entry : nullptr;
  }
  bool entryOn(int row, int col) {
    CellEntry* entry = openEntry();
    return entry && entry->row() == row && entry->col() == col && entry->isVisible();
  }
  // Whether the cell is on screen in this view: inside its viewport and not covered by another
  // widget (the view at the cell's centre is this one).
  bool shownIn(QTableView* view, int row, int col) {
    QRect rect = view->visualRect(at(row, col));
    if (rect.isEmpty() || !view->viewport()->rect().contains(rect.center())) return false;
    QPoint centre = window->mapFromGlobal(view->viewport()->mapToGlobal(rect.center()));
    QWidget* top = window->childAt(centre);
    return top && (top == view->viewport() || view->viewport()->isAncestorOf(top));
  }
  void fill(int n) {
    for (int i = 0; i < n; ++i) {
      store().Insert(ws()->currentGroup(), "Товар " + std::to_string(100 + i), AttrMap{{"price", double(i + 1)}});
    }
    settle();
  }
  void press(int key, Qt::KeyboardModifiers mods = {}) {
    QApplication::setActiveWindow(window);
    QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), mods);
  }

 private slots:
  void initTestCase() { startTests(); }
  void init() { openWindow(); }
  void cleanup() { closeWindow(); }

  // Scrolled to the far right, the names are still on screen at the left edge, take a click and a
  // new name there, and their title sorts and sizes the table's column.
  void theNameColumnStaysWhenScrolledRight() {
    openFresh(QStringLiteral("Сбоку"));
    fill(3);
    table()->setColumnWidth(column("code"), 900);
    table()->setColumnWidth(column("price"), 900);
    QScrollBar* across = table()->horizontalScrollBar();
    QTRY_VERIFY(across->maximum() > 0);  // the range follows the widths once laid out
    across->setValue(across->maximum());
    QTest::qWait(50);
    QVERIFY(table()->visualRect(at(1, 0)).right() < 0);  // the table's own name cells are gone left

    QTableView* names = part("frozenNames");
    QVERIFY(names);
    for (int row = 1; row <= 3; ++row) QVERIFY2(shownIn(names, row, 0), qPrintable(QString::number(row)));
    QVERIFY(shownIn(part("frozenCorner"), 0, 0));  // the draft's name, the first draft cell in view

    QTest::mouseClick(names->viewport(), Qt::LeftButton, {}, names->visualRect(at(2, 0)).center());
    QTRY_VERIFY(entryOn(2, 0));
    QVERIFY(names->isAncestorOf(openEntry()));
    openEntry()->selectAll();
    typeText(openEntry(), QStringLiteral("Новое имя"));
    QTest::keyClick(openEntry(), Qt::Key_Return);
    settle();
    bool renamed = false;
    for (const auto& p : everything()) renamed = renamed || p.Name == "Новое имя";
    QVERIFY(renamed);
    QCOMPARE(across->value(), across->maximum());  // editing the name did not scroll the table back

    // The frozen title sorts as the table's does, and its width is the table's.
    QHeaderView* title = names->horizontalHeader();
    QTest::mouseClick(title->viewport(), Qt::LeftButton, {}, QPoint(title->sectionSize(0) / 2, title->height() / 2));
    settle();
    QCOMPARE(cell(1, 0), QStringLiteral("Новое имя"));  // А… before Т…
    QCOMPARE(cell(3, 0), QStringLiteral("Товар 102"));
    title->resizeSection(0, 260);
    QCOMPARE(table()->columnWidth(0), 260);
    table()->setColumnWidth(0, 240);
    QCOMPARE(names->columnWidth(0), 240);
    QCOMPARE(names->width(), 240);
  }

  // Scrolled to the bottom of the page, the draft row stays on top with its row number: a price
  // and a name typed there make the product.
  void theDraftRowStaysOnTopWhenScrolledDown() {
    openFresh(QStringLiteral("Вниз"));
    fill(60);
    QScrollBar* down = table()->verticalScrollBar();
    QTRY_VERIFY(down->maximum() > 0);
    down->setValue(down->maximum());
    QTest::qWait(50);
    QVERIFY(table()->visualRect(at(0, 1)).bottom() < 0);  // the table's own draft row is gone up

    QTableView* draft = part("frozenDraft");
    QTableView* names = part("frozenNames");
    QVERIFY(shownIn(draft, 0, column("price")));
    QVERIFY(shownIn(part("frozenCorner"), 0, 0));
    QVERIFY(draft->verticalHeader()->isVisible());
    // The frozen names keep to the rows beside them.
    QCOMPARE(names->verticalScrollBar()->value(), down->value());
    int last = table()->model()->rowCount() - 1;
    QCOMPARE(names->visualRect(at(last, 0)).top(), table()->visualRect(at(last, 1)).top());
    QVERIFY(shownIn(names, last, 0));

    QTest::mouseClick(draft->viewport(), Qt::LeftButton, {}, draft->visualRect(at(0, column("price"))).center());
    QTRY_VERIFY(entryOn(0, column("price")));
    typeText(openEntry(), QStringLiteral("150"));
    QTableView* corner = part("frozenCorner");
    QTest::mouseClick(corner->viewport(), Qt::LeftButton, {}, corner->visualRect(at(0, 0)).center());
    QTRY_VERIFY(entryOn(0, 0));
    typeText(openEntry(), QStringLiteral("Снизу"));
    QTest::keyClick(openEntry(), Qt::Key_Return);
    settle();
    bool made = false;
    for (const auto& p : everything()) made = made || (p.Name == "Снизу" && p.Value("price") == AttrValue(150.0));
    QVERIFY(made);
  }

  // The views share one selection: a drag from a frozen name into the table's cells selects the
  // range between them, and every view shows it.
  void aDragCrossesTheFrozenEdge() {
    openFresh(QStringLiteral("Выбор"));
    fill(3);
    QTableView* names = part("frozenNames");
    QCOMPARE(names->selectionModel(), table()->selectionModel());
    QPoint from = names->visualRect(at(1, 0)).center();
    QPoint to = names->viewport()->mapFromGlobal(
        table()->viewport()->mapToGlobal(table()->visualRect(at(2, column("price"))).center()));
    QTest::mousePress(names->viewport(), Qt::LeftButton, {}, from);
    QTest::mouseMove(names->viewport(), to);
    QTest::mouseRelease(names->viewport(), Qt::LeftButton, {}, to);
    QCOMPARE(table()->selectionModel()->selectedIndexes().size(), 2 * (column("price") + 1));
    QVERIFY(table()->selectionModel()->isSelected(at(2, 0)));
    QVERIFY(table()->selectionModel()->isSelected(at(1, column("price"))));
  }

  // A range grows from a frozen name as from any cell, whatever cell of the other columns was
  // clicked before: Shift+click and Shift+arrows select the rectangle with the names in it, open
  // no entry, and the copy holds the names.
  void rangesGrowFromAFrozenName() {
    openFresh(QStringLiteral("Диапазон"));
    fill(4);
    QTableView* names = part("frozenNames");
    int code = column("code"), price = column("price");
    auto clickIn = [this](QTableView* view, int row, int col, Qt::KeyboardModifiers mods = {}) {
      QTest::mouseClick(view->viewport(), Qt::LeftButton, mods, view->visualRect(this->at(row, col)).center());
    };
    auto selectedRect = [this] {
      QRect r;
      for (const QModelIndex& i : table()->selectionModel()->selectedIndexes()) r |= QRect(i.column(), i.row(), 1, 1);
      return std::pair(r, table()->selectionModel()->selectedIndexes().size());
    };
    auto copied = [this] {
      QApplication::setActiveWindow(window);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
      return decodeTsv(QApplication::clipboard()->text());
    };

    clickIn(table(), 3, price);  // a cell of the other columns first
    QTRY_VERIFY(entryOn(3, price));
    clickIn(names, 1, 0);
    QTRY_VERIFY(entryOn(1, 0));
    clickIn(table(), 2, code, Qt::ShiftModifier);
    QTest::qWait(50);
    QCOMPARE(selectedRect(), std::pair(QRect(0, 1, code + 1, 2), qsizetype(2 * (code + 1))));
    QVERIFY(!openEntry());
    QCOMPARE(table()->currentIndex(), at(2, code));
    CellBlock block = copied();
    QCOMPARE(block.size(), 2);
    QCOMPARE(block[0][0], cell(1, 0));
    QCOMPARE(block[1][0], cell(2, 0));
    QCOMPARE(block[1][code], cell(2, code));

    // Shift+click back onto a name, from the same start; a Shift+drag goes on from it too.
    clickIn(names, 4, 0, Qt::ShiftModifier);
    QCOMPARE(selectedRect().first, QRect(0, 1, 1, 4));
    QVERIFY(!openEntry());
    QTest::mousePress(table()->viewport(), Qt::LeftButton, Qt::ShiftModifier, table()->visualRect(at(3, code)).center());
    QTest::mouseMove(table()->viewport(), table()->visualRect(at(3, price)).center());
    QTest::mouseRelease(table()->viewport(), Qt::LeftButton, Qt::ShiftModifier, table()->visualRect(at(3, price)).center());
    QCOMPARE(selectedRect().first, QRect(0, 1, price + 1, 3));
    QVERIFY(!openEntry());

    // From a name cell with its entry open, Shift+Right and Shift+Down, after a click elsewhere.
    clickIn(table(), 4, price);
    QTRY_VERIFY(entryOn(4, price));
    clickIn(names, 2, 0);
    QTRY_VERIFY(entryOn(2, 0));
    press(Qt::Key_Right, Qt::ShiftModifier);
    press(Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(selectedRect(), std::pair(QRect(0, 2, 2, 2), qsizetype(4)));
    QVERIFY(!openEntry());
    block = copied();
    QCOMPARE(block, (CellBlock{{cell(2, 0), cell(2, 1)}, {cell(3, 0), cell(3, 1)}}));
    // Shift+Left back onto the names keeps the start.
    press(Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(selectedRect().first, QRect(0, 2, 1, 2));

    // A plain click starts a new range: the typing then goes into that cell.
    clickIn(table(), 1, price);
    QTRY_VERIFY(entryOn(1, price));
    QCOMPARE(selectedRect().second, 1);
  }

  // Sideways scrolling stops where a column starts right at the frozen name's edge, whether by the
  // wheel, the scroll bar's arrows, a drag of its handle or the keys; at its far end too.
  void sidewaysScrollingStopsOnColumnEdges() {
    openFresh(QStringLiteral("Поколонно"));
    for (const char* title : {"Полка", "Поставщик", "Цвет", "Склад", "Заметка"}) {
      Field extra;
      extra.Title = title;
      extra.Type = "text";
      QVERIFY(store().AddField(ws()->currentGroup(), extra).has_value());
    }
    ws()->reloadFields();
    fill(3);
    int columns = static_cast<int>(ws()->fields().size());
    for (int c = 1; c < columns; ++c) table()->setColumnWidth(c, 150 + 23 * c);  // uneven, wider together than the window
    QScrollBar* across = table()->horizontalScrollBar();
    QTRY_VERIFY(across->maximum() > 0);
    int nameEdge = table()->columnWidth(0);
    // The column that starts at the name's edge, or -1 when a column lies half under the name.
    auto columnAtEdge = [&] {
      for (int c = 1; c <= columns; ++c) {
        if (table()->visualRect(at(1, c)).left() == nameEdge) return c;
      }
      return -1;
    };
    auto wheel = [&](int delta) {
      QPoint centre = table()->viewport()->rect().center();
      QWheelEvent turn(centre, table()->viewport()->mapToGlobal(centre), QPoint(), QPoint(delta, 0), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(table()->viewport(), &turn);
    };

    int previous = columnAtEdge();
    QCOMPARE(previous, 1);
    while (across->value() < across->maximum()) {  // the wheel, a notch at a time, to the far end
      wheel(-120);
      int now = columnAtEdge();
      QVERIFY2(now > previous, qPrintable(QStringLiteral("value %1").arg(across->value())));
      previous = now;
    }
    QCOMPARE(part("frozenDraft")->horizontalScrollBar()->value(), across->value());  // the draft row keeps up
    across->triggerAction(QAbstractSlider::SliderSingleStepSub);  // the bar's arrow back
    QCOMPARE(columnAtEdge(), previous - 1);
    across->triggerAction(QAbstractSlider::SliderPageStepSub);
    QVERIFY(columnAtEdge() > 0 && columnAtEdge() < previous - 1);

    // A drag of the handle stops at the nearest column's start.
    across->setSliderDown(true);
    int codeStart = table()->horizontalHeader()->sectionPosition(2) - nameEdge;
    across->setSliderPosition(codeStart + 10);
    QCOMPARE(across->value(), codeStart);
    across->setSliderPosition(codeStart + table()->columnWidth(2) - 10);
    QCOMPARE(columnAtEdge(), 3);
    across->setSliderDown(false);

    // Tab through the columns: the cell reached is in view, and no column is half hidden.
    ws()->editCell(1, 1);
    QTRY_VERIFY(entryOn(1, 1));
    for (int c = 2; c < columns; ++c) {
      press(Qt::Key_Tab);
      QTRY_VERIFY(entryOn(1, c));
      QVERIFY2(columnAtEdge() > 0 && shownIn(table(), 1, c), qPrintable(QString::number(c)));
    }
  }

  // The keys cross the frozen edges: Tab from a frozen name to the code beside it, which is then
  // in view right of the name; Shift+Tab back; Up from the first product into the draft and Down
  // out of it. A cell reached from below is never left under the draft.
  void keysCrossTheFrozenEdges() {
    openFresh(QStringLiteral("Клавиши"));
    fill(40);
    int code = column("code");
    table()->setColumnWidth(code, 900);
    table()->setColumnWidth(column("price"), 900);
    QTRY_VERIFY(table()->horizontalScrollBar()->maximum() > 0);
    table()->horizontalScrollBar()->setValue(table()->horizontalScrollBar()->maximum());
    table()->verticalScrollBar()->setValue(table()->verticalScrollBar()->maximum());

    ws()->editCell(3, 0);
    QTRY_VERIFY(entryOn(3, 0));
    QVERIFY(part("frozenNames")->isAncestorOf(openEntry()));
    press(Qt::Key_Tab);
    QTRY_VERIFY(entryOn(3, code));
    QVERIFY(table()->viewport()->isAncestorOf(openEntry()));
    QVERIFY(shownIn(table(), 3, code));
    QVERIFY(table()->visualRect(at(3, code)).left() >= table()->columnWidth(0));
    QVERIFY(table()->visualRect(at(3, code)).top() >= table()->rowHeight(0));
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    QTRY_VERIFY(entryOn(3, 0));

    ws()->editCell(2, code);
    QTRY_VERIFY(entryOn(2, code));
    press(Qt::Key_Up);
    QTRY_VERIFY(entryOn(1, code));
    QVERIFY(shownIn(table(), 1, code));
    press(Qt::Key_Up);
    QTRY_VERIFY(entryOn(0, code));
    QVERIFY(part("frozenDraft")->isAncestorOf(openEntry()));
    press(Qt::Key_Down);
    QTRY_VERIFY(entryOn(1, code));
    QVERIFY(shownIn(table(), 1, code));
  }
};

QTEST_MAIN(FrozenTest)
#include "frozen_test.moc"
