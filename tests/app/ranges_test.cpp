// The table as a spreadsheet: ranges selected with mouse and keys, copy as tab-separated text and
// HTML, paste into product cells and into the draft row, clearing, and deleting selected rows —
// each change one step of undo.

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QStyleOptionHeader>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMimeData>
#include <QTableView>
#include <QTemporaryDir>
#include <QUndoStack>
#include <QtTest>

#include "app/app/controller.h"
#include "app/dialogs/card_dialog.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/cell_entry.h"
#include "app/workspace/clipboard.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "core/fields/fields.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

// Notes whether a widget of the given name was ever shown, from the moment it is shown.
class ShowWatcher : public QObject {
 public:
  explicit ShowWatcher(QString name) : name_(std::move(name)) { qApp->installEventFilter(this); }
  ~ShowWatcher() override { qApp->removeEventFilter(this); }
  bool seen = false;

 protected:
  bool eventFilter(QObject* obj, QEvent* event) override {
    if (event->type() == QEvent::Show && obj->objectName() == name_) seen = true;
    return false;
  }

 private:
  QString name_;
};

class RangesTest : public QObject, uitest::WindowFixture {
  Q_OBJECT

 private:
  QTableView* table() { return uitest::productTable(ws()); }
  const Product* byName(const std::vector<Product>& all, const std::string& name) {
    for (const auto& p : all) {
      if (p.Name == name) return &p;
    }
    return nullptr;
  }
  void select(int top, int left, int bottom, int right) {
    auto* model = ws()->model();
    table()->selectionModel()->select(QItemSelection(model->index(top, left), model->index(bottom, right)),
                                      QItemSelectionModel::ClearAndSelect);
  }
  void key(int k, Qt::KeyboardModifiers mods = {}) {
    QApplication::setActiveWindow(window);
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : table();
    QTest::keyClick(target, static_cast<Qt::Key>(k), mods);
  }
  void undo() {
    table()->setFocus();
    key(Qt::Key_Z, Qt::ControlModifier);
  }
  void redo() {
    table()->setFocus();
    key(Qt::Key_Y, Qt::ControlModifier);
  }
  QPoint cellCentre(int row, int col) { return table()->visualRect(ws()->model()->index(row, col)).center(); }

 private slots:
  void initTestCase() { startTests(); }
  void init() { openWindow(); }
  void cleanup() { closeWindow(); }

  // Blocks survive tab-separated text whatever their cells hold, and text written by spreadsheets
  // (CRLF lines, quoted cells, a final line break) reads as its cells.
  void tabSeparatedText() {
    const QList<CellBlock> blocks = {
        {{"Духи", "100"}},
        {{"a\tb", "line\nbreak"}, {"\"quoted\"", ""}},
        {{"", "", ""}, {"x", "", "y"}},
        {{"say \"hi\"", "tail\""}},
    };
    for (const auto& block : blocks) QCOMPARE(decodeTsv(encodeTsv(block)), block);

    QCOMPARE(decodeTsv("a\tb\r\nc\td\r\n"), (CellBlock{{"a", "b"}, {"c", "d"}}));
    QCOMPARE(decodeTsv("\"two\r\nlines\"\t5\n"), (CellBlock{{"two\r\nlines", "5"}}));
    QCOMPARE(decodeTsv("one"), (CellBlock{{"one"}}));
    QCOMPARE(decodeTsv("a\t\n\tb"), (CellBlock{{"a", ""}, {"", "b"}}));
    QCOMPARE(decodeTsv("5\" screen\t1"), (CellBlock{{"5\" screen", "1"}}));  // a quote inside a cell is text
    QCOMPARE(decodeTsv("\"unclosed\tx"), (CellBlock{{"\"unclosed", "x"}}));
    QCOMPARE(encodeHtml({{"<b>&", "x"}}).count(QStringLiteral("<td>")), 2);
    QVERIFY(encodeHtml({{"<b>&"}}).contains(QStringLiteral("&lt;b&gt;&amp;")));
  }

  // Ctrl+C puts the selected range on the clipboard as text and as an HTML table, numbers as the
  // table shows them; an open entry that was not typed in does not take the key for itself.
  void copyARange() {
    openFresh(QStringLiteral("Копия"));
    store().Insert(ws()->currentGroup(), "Второй", AttrMap{{"price", 1200.75}, {"code", std::string("2")}});
    store().Insert(ws()->currentGroup(), "Первый", AttrMap{{"price", 100.0}});
    settle();
    ws()->editCell(1, 0);
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()));
    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_Right, Qt::ShiftModifier);
    key(Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(table()->selectionModel()->selectedIndexes().size(), 6);
    key(Qt::Key_C, Qt::ControlModifier);
    const QMimeData* data = QApplication::clipboard()->mimeData();
    QCOMPARE(data->text(), QStringLiteral("Первый\t\t100\nВторой\t2\t1200.75\n"));
    QVERIFY(data->hasHtml());
    QCOMPARE(data->html().count(QStringLiteral("<tr>")), 2);
    QVERIFY(data->html().contains(QStringLiteral("<td>1200.75</td>")));

    // Dragging the mouse over cells selects their range; Ctrl+A everything.
    QTest::mousePress(table()->viewport(), Qt::LeftButton, {}, cellCentre(1, 1));
    QTest::mouseMove(table()->viewport(), cellCentre(2, 2));
    QTest::mouseRelease(table()->viewport(), Qt::LeftButton, {}, cellCentre(2, 2));
    QCOMPARE(table()->selectionModel()->selectedIndexes().size(), 4);
    key(Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("\t100\n2\t1200.75\n"));
    key(Qt::Key_A, Qt::ControlModifier);
    key(Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(decodeTsv(QApplication::clipboard()->text()).size(), 3);  // the draft row, then both products
  }

  // A block pasted into product cells: each value converted by its column's type, misfits named in
  // one message and left as they were, the whole paste one step of undo.
  void pasteIntoCells() {
    openFresh(QStringLiteral("Вставка"));
    int64_t a = store().Insert(ws()->currentGroup(), "Товар А", AttrMap{{"price", 10.0}}).value();
    int64_t b = store().Insert(ws()->currentGroup(), "Товар Б", AttrMap{{"price", 20.0}}).value();
    store().Insert(ws()->currentGroup(), "Чужой", AttrMap{{"code", std::string("777")}});
    settle();
    QCOMPARE(cell(2, 0), QStringLiteral("Товар Б"));
    QCOMPARE(cell(3, 0), QStringLiteral("Товар А"));
    int undoBefore = ws()->undoStack()->count();

    // From the name cell of row 2: two rows of name, code, price.
    QApplication::clipboard()->setText(QStringLiteral("Новое Б\t777\t1 200,5\r\nНовое А\t55\tдорого\r\n"));
    ws()->editCell(2, 0);
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()));
    key(Qt::Key_V, Qt::ControlModifier);

    auto all = everything();
    const Product* pb = byName(all, "Новое Б");
    const Product* pa = byName(all, "Новое А");
    QVERIFY(pb && pa);
    QCOMPARE(pb->ID, b);
    QCOMPARE(pa->ID, a);
    QCOMPARE(pb->Value("price"), AttrValue(1200.5));
    QCOMPARE(pb->Value("code"), AttrValue());  // 777 belongs to another product
    QCOMPARE(pa->Value("code"), AttrValue(std::string("55")));
    QCOMPARE(pa->Value("price"), AttrValue(10.0));  // "дорого" is no number
    QCOMPARE(cell(2, 2), QStringLiteral("1200,5"));  // shown with the decimal comma
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].text.contains(QStringLiteral("дорого")) && messages[0].text.contains(QStringLiteral("777")),
             qPrintable(messages[0].text));
    QCOMPARE(ws()->undoStack()->count(), undoBefore + 1);

    undo();
    all = everything();
    QVERIFY(byName(all, "Товар А") && byName(all, "Товар Б"));
    QCOMPARE(byName(all, "Товар Б")->Value("price"), AttrValue(20.0));
    QCOMPARE(byName(all, "Товар А")->Value("code"), AttrValue());
    redo();
    QCOMPARE(byName(everything(), "Новое А")->Value("code"), AttrValue(std::string("55")));

    // One value into a range fills it; Delete clears a range; Ctrl+X copies and clears.
    QApplication::clipboard()->setText(QStringLiteral("5"));
    select(1, 2, 3, 2);
    table()->setFocus();
    key(Qt::Key_V, Qt::ControlModifier);
    for (const auto& p : everything()) QCOMPARE(p.Value("price"), AttrValue(5.0));
    select(1, 2, 2, 2);
    key(Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("5\n5\n"));
    QCOMPARE(cell(1, 2), QString());
    QCOMPARE(cell(2, 2), QString());
    QCOMPARE(cell(3, 2), QStringLiteral("5"));
    undo();
    QCOMPARE(cell(1, 2), QStringLiteral("5"));
  }

  // Many lines pasted into the draft row become as many products, names read as if typed; code
  // clashes are reported together; a few thousand lines show a progress dialog; one undo takes
  // them all away and redo brings back the same products.
  void pasteLinesIntoTheDraft() {
    openFresh(QStringLiteral("Черновик"));
    int64_t group = store().CreateGroup("Парфюм", "perfume").value();
    ws()->loadGroup(group);
    settle();
    store().Insert(group, "Старый", AttrMap{{"code", std::string("100")}});
    settle();
    QString text;
    const int lines = 2500;
    for (int i = 0; i < lines; ++i) {
      text += QStringLiteral("Chanel Allure %1 EDP 50 мл\t%2\n").arg(i).arg(i == 7 ? 100 : i == 9 ? 5000 : 5000 + i);
    }
    text += QStringLiteral("\t4000000\n");  // no name: no product
    QApplication::clipboard()->setText(text);
    ShowWatcher progress(QStringLiteral("pasteProgress"));  // however quickly the paste ends
    ws()->editCell(0, 0);
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()));
    key(Qt::Key_V, Qt::ControlModifier);
    QVERIFY(progress.seen);
    settle();
    QCOMPARE(ws()->foundCount(), lines + 1);
    auto all = everything();
    const Product* seventh = byName(all, "Chanel Allure 7 EDP 50 мл");
    QVERIFY(seventh);
    QCOMPARE(seventh->Value("volume"), AttrValue(50.0));
    QCOMPARE(seventh->Value("concentration"), AttrValue(std::string("EDP")));
    QCOMPARE(seventh->Value("code"), AttrValue());  // held by "Старый"
    const Product* late = byName(all, "Chanel Allure 2400 EDP 50 мл");  // from the paste's second half
    QVERIFY(late);
    QCOMPARE(late->Value("volume"), AttrValue(50.0));
    QCOMPARE(late->Value("brand"), AttrValue(std::string("Chanel")));
    QCOMPARE(late->Value("code"), AttrValue(std::string("7400")));
    QCOMPARE(byName(all, "Chanel Allure 9 EDP 50 мл")->Value("code"), AttrValue());  // repeats line 0's 5000
    QCOMPARE(byName(all, "Chanel Allure 0 EDP 50 мл")->Value("code"), AttrValue(std::string("5000")));
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].text.contains(QStringLiteral("Старый")) && messages[0].text.contains(QStringLiteral("5000")) &&
                 messages[0].text.contains(QStringLiteral("строка %1: нет названия").arg(lines + 1)),
             qPrintable(messages[0].text));
    QCOMPARE(cell(1, 0), QStringLiteral("Chanel Allure 0 EDP 50 мл"));  // the first line first
    QCOMPARE(ws()->model()->draft().value(QStringLiteral("name")), QString());
    std::vector<int64_t> ids;
    for (const auto& p : all) ids.push_back(p.ID);

    undo();
    settle();
    QCOMPARE(ws()->foundCount(), 1);
    redo();
    settle();
    std::vector<int64_t> back;
    for (const auto& p : everything()) back.push_back(p.ID);
    std::ranges::sort(ids);
    std::ranges::sort(back);
    QCOMPARE(back, ids);
  }

  // A range copied from one group and pasted into the draft of a fresh group gives equal values.
  void clipboardRoundTrip() {
    openFresh(QStringLiteral("Туда-обратно"));
    int64_t from = store().CreateGroup("Откуда", "perfume").value();
    store().Insert(from, "Dior Sauvage EDT 100 мл", AttrMap{{"brand", std::string("Dior")}, {"volume", 100.0},
                                                            {"concentration", std::string("EDT")},
                                                            {"gender", std::string("М")}, {"price", 9900.5},
                                                            {"code", std::string("4601234567890")}});
    store().Insert(from, "Тестер Kilian \"Good Girl\"\tx", AttrMap{{"brand", std::string("Kilian")}, {"tester", true}, {"volume", 7.5},
                                                                 {"price", 1500.0}});
    ws()->loadGroup(from);
    settle();
    int columns = static_cast<int>(ws()->fields().size());
    select(1, 0, 2, columns - 1);
    table()->setFocus();
    key(Qt::Key_C, Qt::ControlModifier);
    auto source = everything();
    // Codes are unique in a catalogue: the copy goes into another catalogue.
    openFresh(QStringLiteral("Туда-обратно 2"));
    int64_t to = store().CreateGroup("Куда", "perfume").value();
    ws()->loadGroup(to);
    settle();
    ws()->editCell(0, 0);
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()));
    key(Qt::Key_V, Qt::ControlModifier);
    settle();
    QCOMPARE(messages.size(), 0);
    auto copied = everything();
    QCOMPARE(copied.size(), source.size());
    for (const auto& p : source) {
      const Product* q = byName(copied, p.Name);
      QVERIFY2(q, p.Name.c_str());
      for (const auto& f : ws()->fields()) {
        QVERIFY2(FormatValue(q->Value(f.Key)) == FormatValue(p.Value(f.Key)), (p.Name + " " + f.Key + ": " + FormatValue(q->Value(f.Key))).c_str());
      }
    }
  }

  // Whole rows selected by their numbers are deleted after one question that names how many; one
  // undo brings the same products back.
  void deleteSelectedRows() {
    openFresh(QStringLiteral("Удаление"));
    for (int i = 0; i < 5; ++i) {
      store().Insert(ws()->currentGroup(), "Товар " + std::to_string(i), AttrMap{{"code", std::to_string(100 + i)}});
    }
    settle();
    auto before = everything();
    auto* rows = table()->verticalHeader();
    auto rowPoint = [&](int row) { return QPoint(rows->width() / 2, rows->sectionViewportPosition(row) + 5); };
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, rowPoint(2));
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, Qt::ShiftModifier, rowPoint(4));
    QCOMPARE(ws()->selectedProductIDs().size(), size_t(3));
    bool answer = false;
    uitest::recordMessages(messages, answer);
    key(Qt::Key_Delete);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].text, QStringLiteral("Удалить 3 товара?"));
    QCOMPARE(everything().size(), size_t(5));  // not confirmed
    answer = true;
    key(Qt::Key_Delete);
    settle();
    QCOMPARE(everything().size(), size_t(2));
    QCOMPARE(ws()->foundCount(), 2);
    undo();
    settle();
    auto back = everything();
    QCOMPARE(back.size(), before.size());
    for (const auto& p : before) {
      const Product* q = byName(back, p.Name);
      QVERIFY(q);
      QCOMPARE(q->ID, p.ID);
      QCOMPARE(q->UID, p.UID);
      QCOMPARE(q->Value("code"), p.Value("code"));
    }
    uitest::recordMessages(messages);
  }

  // A scanner types a code and Enter at once: the product with that code is selected and the
  // cursor stays in the search with the code selected, so the next scan searches again and never
  // types into the product; Enter on the row then opens it (its name cell in the "excel" mode, its
  // card in the "cards" mode). Ctrl+F puts the cursor in the search first.
  void scannerInTheSearch() {
    openFresh(QStringLiteral("Сканер"));
    store().Insert(ws()->currentGroup(), "Духи 4601234567890", {});  // its name holds the code: found second
    int64_t owner = store().Insert(ws()->currentGroup(), "Chanel Bleu", AttrMap{{"code", std::string("4601234567890")}}).value();
    int64_t dior = store().Insert(ws()->currentGroup(), "Dior", AttrMap{{"code", std::string("4601234567891")}}).value();
    store().Insert(ws()->currentGroup(), "Tom Ford", AttrMap{{"code", std::string("00003")}});
    settle();
    QVERIFY(table()->columnWidth(column("code")) >=
            table()->fontMetrics().horizontalAdvance(QStringLiteral("4601234567890")) + 12);
    table()->setFocus();
    key(Qt::Key_F, Qt::ControlModifier);
    QLineEdit* search = uitest::searchField(ws());
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(search));

    QTest::keyClicks(search, QStringLiteral("4601234567890"));
    QTest::keyClick(search, Qt::Key_Return);
    QTRY_COMPARE(ws()->foundCount(), 2);
    QCOMPARE(ws()->page()[0].ID, owner);
    QTest::qWait(300);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(search));  // two found: nothing selected

    // Two scans in a row: each finds its product, the second replaces the first in the search.
    search->clear();
    for (const char* code : {"4601234567891", "00003"}) {
      QTest::keyClicks(search, QString::fromLatin1(code));
      QTest::keyClick(search, Qt::Key_Return);
      QTRY_COMPARE(search->text(), QString::fromLatin1(code));
      QTRY_VERIFY(ws()->foundCount() == 1 && FormatValue(ws()->page()[0].Value("code")) == code);
      QTRY_COMPARE(table()->currentIndex(), ws()->model()->index(1, 0));
      QVERIFY(table()->selectionModel()->isSelected(ws()->model()->index(1, 0)));
      QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(search));
      QCOMPARE(search->selectedText(), QString::fromLatin1(code));
    }
    QCOMPARE(ws()->page()[0].Name, std::string("Tom Ford"));
    auto all = everything();
    QVERIFY(std::any_of(all.begin(), all.end(), [&](const Product& p) { return p.ID == dior && p.Name == "Dior"; }));
    QCOMPARE(ws()->undoStack()->count(), 0);

    // Enter on the selected row opens its name.
    table()->setFocus();
    key(Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()));
    auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
    QCOMPARE(entry->row(), 1);
    QCOMPARE(entry->text(), QStringLiteral("Tom Ford"));
    QTest::keyClick(entry, Qt::Key_Escape);

    ws()->toggleMode();
    search->setFocus();
    search->selectAll();
    QTest::keyClicks(search, QStringLiteral("4601234567891"));
    QTest::keyClick(search, Qt::Key_Return);
    QTRY_COMPARE(ws()->foundCount(), 1);
    QTRY_COMPARE(ws()->page()[0].ID, dior);
    QTRY_COMPARE(table()->currentIndex(), ws()->model()->index(1, 0));
    QVERIFY(!window->findChild<ProductCard*>());
    table()->setFocus();
    key(Qt::Key_Return);
    QTRY_VERIFY(window->findChild<ProductCard*>());
    delete window->findChild<ProductCard*>();
    ws()->toggleMode();
  }

  // A title too long for its column is cut short before its required mark and sort arrow; Enter
  // in a draft without a name makes no product and takes the cursor to the name.
  void narrowTitlesAndANamelessDraft() {
    openFresh(QStringLiteral("Заголовки"));
    int64_t group = store().CreateGroup("Парфюм", "perfume").value();
    ws()->loadGroup(group);
    settle();
    int volume = column("volume");
    ws()->toggleSort("volume");
    ws()->toggleSort("volume");
    settle();
    QCOMPARE(ws()->model()->headerData(volume, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("Объём, мл *  ↓"));
    table()->setColumnWidth(volume, 70);
    QStyleOptionHeader option;
    auto* titles = dynamic_cast<TitleHeader*>(table()->horizontalHeader());
    QVERIFY(titles);
    titles->initStyleOptionForIndex(&option, volume);
    QVERIFY2(option.text.endsWith(QStringLiteral("… *  ↓")), qPrintable(option.text));
    table()->setColumnWidth(volume, 300);
    titles->initStyleOptionForIndex(&option, volume);
    QCOMPARE(option.text, QStringLiteral("Объём, мл *  ↓"));

    ws()->editCell(0, column("price"));
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("500"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()) &&
                qobject_cast<CellEntry*>(QApplication::focusWidget())->col() == 0);
    QCOMPARE(ws()->foundCount(), 0);
    QCOMPARE(ws()->model()->draft().value(QStringLiteral("price")), QStringLiteral("500"));
  }

  // A column's width set by the user comes back when its group is shown again, also after the
  // catalogue is opened anew; another group keeps its own.
  void columnWidthsPerGroup() {
    openFresh(QStringLiteral("Ширины"));
    int64_t first = ws()->currentGroup();
    int64_t second = store().CreateGroup("Вторая", "").value();
    int price = column("price");
    int standard = table()->columnWidth(price);
    table()->setColumnWidth(price, standard + 77);
    QTest::qWait(800);  // the widths are written once the drag rests
    ws()->loadGroup(second);
    settle();
    QCOMPARE(table()->columnWidth(price), standard);
    ws()->loadGroup(first);
    settle();
    QCOMPARE(table()->columnWidth(price), standard + 77);
    ctl->closeCurrent();
    openFresh(QStringLiteral("Ширины"));
    if (ws()->currentGroup() != first) ws()->loadGroup(first);
    settle();
    QCOMPARE(table()->columnWidth(price), standard + 77);
  }

  // In the "cards" mode Enter or Space on a row opens its card.
  void cardsModeKeysOpenTheCard() {
    openFresh(QStringLiteral("Карточки"));
    store().Insert(ws()->currentGroup(), "Духи", {});
    settle();
    ws()->toggleMode();
    for (int k : {int(Qt::Key_Return), int(Qt::Key_Space)}) {
      table()->setFocus();
      table()->setCurrentIndex(ws()->model()->index(1, 0));
      key(k);
      QTRY_VERIFY(window->findChild<ProductCard*>());
      delete window->findChild<ProductCard*>();
    }
    ws()->toggleMode();
  }

  void deleteQuestionNamesTheCount() {
    const std::pair<int, const char*> cases[] = {
        {1, "Удалить 1 товар?"},    {2, "Удалить 2 товара?"},     {4, "Удалить 4 товара?"},
        {5, "Удалить 5 товаров?"},  {11, "Удалить 11 товаров?"},  {14, "Удалить 14 товаров?"},
        {21, "Удалить 21 товар?"},  {22, "Удалить 22 товара?"},   {112, "Удалить 112 товаров?"},
        {101, "Удалить 101 товар?"},
    };
    for (const auto& [n, text] : cases) QCOMPARE(deleteProductsQuestion(n), QString::fromUtf8(text));
  }
};

QTEST_MAIN(RangesTest)
#include "ranges_test.moc"
