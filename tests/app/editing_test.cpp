// Editing that never surprises: the table's model under Qt's model tester, Escape, undo and redo
// of every kind of change, the keys of a closed cell, and two windows on one catalogue file.

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QLineEdit>
#include <QMenu>
#include <QMainWindow>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QUndoStack>
#include <QtTest>
#include <sqlite3.h>

#include "app/app/controller.h"
#include "app/dialogs/card_dialog.h"
#include "app/dialogs/learned_brands_dialog.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/cell_entry.h"
#include "app/widgets/tab_button.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "core/fields/fields.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;
using vemra::uitest::typeText;

class EditingTest : public QObject, uitest::WindowFixture {
  Q_OBJECT

 private:
  CellEntry* openEntry() {
    auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
    return entry && uitest::productTable(ws())->isAncestorOf(entry) ? entry : nullptr;
  }
  CellEntry* editCell(int row, int col) {
    ws()->editCell(row, col);
    auto* entry = openEntry();
    if (!entry || entry->row() != row || entry->col() != col) return nullptr;
    return entry;
  }
  AttrValue stored(int64_t id, const char* key) {
    for (const auto& p : everything()) {
      if (p.ID == id) return p.Value(key);
    }
    return {};
  }
  // The keys go to the table, as when no cell is open, in the window active again after a dialog.
  void undo() {
    QApplication::setActiveWindow(window);
    QTest::keyClick(uitest::productTable(ws()), Qt::Key_Z, Qt::ControlModifier);
  }
  void redo(int variant) {
    QApplication::setActiveWindow(window);
    if (variant == 0) QTest::keyClick(uitest::productTable(ws()), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    else QTest::keyClick(uitest::productTable(ws()), Qt::Key_Y, Qt::ControlModifier);
  }
  QStringList tabTexts() {
    QStringList out;
    for (int i = 0; i < uitest::groupTabs(ws())->count(); ++i) {
      if (auto* tab = qobject_cast<TabButton*>(uitest::groupTabs(ws())->itemAt(i)->widget())) out << tab->text();
    }
    return out;
  }
  void clickSave(ProductCard* card) {
    for (auto* b : card->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("Сохранить")) b->click();
    }
  }

 private slots:
  void initTestCase() { startTests(); }
  void init() { openWindow(); }
  void cleanup() { closeWindow(); }

  // Qt's tester checks every answer and signal of the model while the screen goes through pages,
  // groups, columns, edits and both modes.
  void theModelPassesQtsModelTester() {
    openFresh(QStringLiteral("Тестер"));
    QAbstractItemModelTester tester(ws()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (int i = 0; i < 120; ++i) store().Insert(ws()->currentGroup(), "Товар " + std::to_string(i), {});
    settle();
    ws()->goPage(1);
    settle();
    ws()->toggleSort("name");
    settle();
    CellEntry* price = editCell(1, column("price"));
    QVERIFY(price);
    typeText(price, QStringLiteral("15"));
    QTest::keyClick(price, Qt::Key_Return);
    ws()->toggleMode();
    ws()->toggleMode();
    auto other = store().CreateGroup("Парфюм", "perfume");
    QVERIFY(other.has_value());
    ws()->loadGroup(*other);
    settle();
    CellEntry* name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("шанель блю 100 тестер"));
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    undo();
    settle();
    QVERIFY(!QTest::currentTestFailed());
  }

  // Ctrl+Z and Ctrl+Shift+Z with the cursor in the draft row: the catalogue's steps while the draft
  // is empty (right after a product was added from it), the draft's own typing once it holds text.
  void undoAndRedoFromTheDraft() {
    openFresh(QStringLiteral("Черновик"));
    CellEntry* name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("Духи"));
    QTest::keyClick(name, Qt::Key_Return);
    QTRY_COMPARE(everything().size(), size_t(1));
    QTRY_VERIFY((name = openEntry()) && name->row() == 0 && name->col() == 0 && name->text().isEmpty());

    QTest::keyClick(name, Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(everything().size(), size_t(0));
    QTRY_VERIFY((name = openEntry()) != nullptr);
    QTest::keyClick(name, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE(everything().size(), size_t(1));

    QTRY_VERIFY((name = openEntry()) && name->row() == 0);
    typeText(name, QStringLiteral("Вода"));
    QTest::keyClick(name, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(name->text(), QString());
    QTest::qWait(100);
    QCOMPARE(everything().size(), size_t(1));  // only the typing was undone
  }

  // A word typed into a number column is kept as text and shown as text: to the left, muted, with
  // a tool tip, and the status line says so once; numbers stand to the right.
  void aWordInANumberColumnIsShownAsText() {
    openFresh(QStringLiteral("Не число"));
    int64_t id = store().Insert(ws()->currentGroup(), "Духи", AttrMap{{"price", 100.0}}).value();
    store().Insert(ws()->currentGroup(), "Вода", AttrMap{{"price", 250.0}});
    settle();
    int price = column("price");
    auto* model = ws()->model();
    QCOMPARE(model->data(model->index(2, price), Qt::TextAlignmentRole).value<Qt::Alignment>(),
             Qt::AlignRight | Qt::AlignVCenter);
    CellEntry* entry = editCell(2, price);
    QVERIFY(entry);
    entry->selectAll();
    typeText(entry, QStringLiteral("договорная"));
    QTest::keyClick(entry, Qt::Key_Return);
    QTRY_COMPARE(stored(id, "price"), AttrValue(std::string("договорная")));
    QTRY_VERIFY(uitest::statusLine(ws())->text().contains(QStringLiteral("«договорная» в колонке «Цена» — не число")));
    QModelIndex word = model->index(2, price);
    QCOMPARE(model->data(word, Qt::DisplayRole).toString(), QStringLiteral("договорная"));
    QVERIFY(!(model->data(word, Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight));
    QCOMPARE(model->data(word, Qt::ToolTipRole).toString(), QStringLiteral("Не число"));
    QVERIFY(model->data(word, Qt::ForegroundRole).isValid());
    QVERIFY(!model->data(model->index(1, price), Qt::ToolTipRole).isValid());
    settle();  // the next count says it no more
    QVERIFY(!uitest::statusLine(ws())->text().contains(QStringLiteral("не число")));
  }

  // Escape gives up what was typed: the stored value comes back and nothing is written.
  void escapeCancelsAnOpenCell() {
    openFresh(QStringLiteral("Отмена"));
    int64_t id = store().Insert(ws()->currentGroup(), "Духи", AttrMap{{"price", 12500.0}}).value();
    settle();
    int price = column("price");
    QString shown = cell(1, price);
    CellEntry* entry = editCell(1, price);
    QVERIFY(entry);
    entry->selectAll();
    typeText(entry, QStringLiteral("9"));
    QTest::keyClick(entry, Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());
    QCOMPARE(stored(id, "price"), AttrValue(12500.0));
    QCOMPARE(cell(1, price), shown);
    QCOMPARE(ws()->undoStack()->count(), 0);

    // In the draft row, the name typed and given up takes what it filled with it.
    auto perfume = store().CreateGroup("Парфюм", "perfume");
    ws()->loadGroup(*perfume);
    settle();
    CellEntry* name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("шанель 100"));
    QCOMPARE(cell(0, column("volume")), QStringLiteral("100"));
    QTest::keyClick(name, Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());
    QCOMPARE(cell(0, 0), QString());
    QCOMPARE(cell(0, column("volume")), QString());
    QCOMPARE(everything().size(), size_t(0));
  }

  // A cell edit is undone and redone by each of the keys, with the table following.
  void undoAndRedoOfACellEdit_data() {
    QTest::addColumn<int>("redoKeys");
    QTest::newRow("Ctrl+Shift+Z") << 0;
    QTest::newRow("Ctrl+Y") << 1;
  }
  void undoAndRedoOfACellEdit() {
    QFETCH(int, redoKeys);
    openFresh(QStringLiteral("Правка %1").arg(redoKeys));
    int64_t id = store().Insert(ws()->currentGroup(), "Духи", AttrMap{{"price", 100.0}}).value();
    settle();
    int price = column("price");
    CellEntry* entry = editCell(1, price);
    QVERIFY(entry);
    entry->selectAll();
    typeText(entry, QStringLiteral("250"));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(stored(id, "price"), AttrValue(250.0));
    uitest::productTable(ws())->setFocus();
    QTRY_VERIFY(!openEntry());

    undo();
    QCOMPARE(stored(id, "price"), AttrValue(100.0));
    QTRY_COMPARE(cell(1, price), QStringLiteral("100"));
    redo(redoKeys);
    QCOMPARE(stored(id, "price"), AttrValue(250.0));
    QTRY_COMPARE(cell(1, price), QStringLiteral("250"));
    undo();
    QCOMPARE(stored(id, "price"), AttrValue(100.0));
  }

  // Numbers show with the decimal comma in the table, the draft row, the card and the status
  // line; a shown number edited unchanged stays the same number, and both separators are typed.
  void numbersShowADecimalComma() {
    openFresh(QStringLiteral("Запятая"));
    auto perfume = store().CreateGroup("Парфюм", "perfume");
    ws()->loadGroup(*perfume);
    settle();
    int64_t id = store().Insert(*perfume, "Духи", AttrMap{{"price", 410.5}, {"volume", 100.0}}).value();
    settle();
    int price = column("price");
    QCOMPARE(cell(1, price), QStringLiteral("410,5"));
    QCOMPARE(cell(1, column("volume")), QStringLiteral("100"));
    QTRY_VERIFY2(uitest::statusLine(ws())->text().contains(QRegularExpression(QStringLiteral("запрос \\d+,\\d мс"))),
                 qPrintable(uitest::statusLine(ws())->text()));

    CellEntry* entry = editCell(1, price);
    QVERIFY(entry);
    QCOMPARE(entry->text(), QStringLiteral("410,5"));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(stored(id, "price"), AttrValue(410.5));
    for (const auto& [typed, want] : {std::pair{"99,9", 99.9}, std::pair{"12.25", 12.25}}) {
      uitest::productTable(ws())->setFocus();
      QTRY_VERIFY(!openEntry());
      entry = editCell(1, price);
      QVERIFY(entry);
      entry->selectAll();
      typeText(entry, QString::fromUtf8(typed));
      QTest::keyClick(entry, Qt::Key_Return);
      QCOMPARE(stored(id, "price"), AttrValue(want));
    }
    QTRY_COMPARE(cell(1, price), QStringLiteral("12,25"));

    uitest::productTable(ws())->setFocus();
    QTRY_VERIFY(!openEntry());
    CellEntry* name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("Kilian 50,5ml"));
    QCOMPARE(cell(0, column("volume")), QStringLiteral("50,5"));
    QTest::keyClick(name, Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());

    ProductCard* card = ws()->cardDialog(ws()->page()[0]);
    QStringList texts;
    for (auto* e : card->findChildren<QLineEdit*>()) texts << e->text();
    QVERIFY2(texts.contains(QStringLiteral("12,25")), qPrintable(texts.join(QLatin1Char('|'))));
    card->nameEntry()->setText(QStringLiteral("Духи новые"));
    clickSave(card);
    settle();
    QCOMPARE(stored(id, "price"), AttrValue(12.25));
    QCOMPARE(stored(id, "volume"), AttrValue(100.0));
  }

  // A brand typed for a name the dictionary does not know teaches its word: the next name with it
  // fills the brand, a typed cell is never overridden, and the brand column's dialog forgets it.
  void theTableLearnsTheShopsBrandWords() {
    openFresh(QStringLiteral("Слова"));
    auto perfume = store().CreateGroup("Парфюм", "perfume");
    ws()->loadGroup(*perfume);
    settle();
    int64_t id = store().Insert(*perfume, "ноунейм эрос 100", AttrMap{{"volume", 100.0}}).value();
    settle();
    int brand = column("brand");
    QCOMPARE(cell(1, brand), QString());
    CellEntry* entry = editCell(1, brand);
    QVERIFY(entry);
    typeText(entry, QStringLiteral("Noname"));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(stored(id, "brand"), AttrValue(std::string("Noname")));
    auto words = store().LearnedBrandWords().value();
    QCOMPARE(words.size(), size_t(1));
    QCOMPARE(words[0].alias, std::string("ноунейм"));

    uitest::productTable(ws())->setFocus();
    QTRY_VERIFY(!openEntry());
    CellEntry* name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("Ноунейм дилан блю 50 мл"));
    QCOMPARE(cell(0, brand), QStringLiteral("Noname"));
    QTest::keyClick(name, Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());

    // A brand typed into the draft's cell stays, whatever the name holds.
    CellEntry* typedBrand = editCell(0, brand);
    QVERIFY(typedBrand);
    typeText(typedBrand, QStringLiteral("Своё"));
    QTest::keyClick(typedBrand, Qt::Key_Tab);
    uitest::productTable(ws())->setFocus();
    QTRY_VERIFY(!openEntry());
    name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("ноунейм эрос"));
    QCOMPARE(cell(0, brand), QStringLiteral("Своё"));
    QTest::keyClick(name, Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());

    // The brand column's menu opens the list; forgetting the word stops the filling.
    QMenu* menu = ws()->columnMenu(QPoint(0, 0), ws()->fields()[static_cast<size_t>(brand)]);
    QStringList items;
    for (auto* action : menu->actions()) items << action->text();
    menu->close();
    QVERIFY2(items.contains(QStringLiteral("Выученные бренды…")), qPrintable(items.join(QLatin1Char('|'))));
    LearnedBrandsDialog* dialog = ws()->learnedBrandsDialog();
    auto* list = dialog->findChild<QListWidget*>(QStringLiteral("learnedBrandsList"));
    QVERIFY(list);
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text(), QStringLiteral("ноунейм  →  Noname"));
    list->setCurrentRow(0);
    dialog->findChild<QPushButton*>(QStringLiteral("forgetBrandWord"))->click();
    QCOMPARE(store().LearnedBrandWords().value().size(), size_t(0));
    dialog->reject();
    ws()->model()->resetDraft();
    name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("ноунейм эрос"));
    QCOMPARE(cell(0, brand), QString());
    QTest::keyClick(name, Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());
  }

  // Creating from the draft, saving a card and deleting from it are each one step back and forth;
  // a product brought back is the same product.
  void undoAndRedoOfProducts() {
    openFresh(QStringLiteral("Товары"));
    CellEntry* name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("Новый"));
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    QCOMPARE(everything().size(), size_t(1));
    int64_t id = everything()[0].ID;
    uitest::productTable(ws())->setFocus();
    undo();
    settle();
    QCOMPARE(everything().size(), size_t(0));
    QCOMPARE(ws()->page().size(), size_t(0));
    redo(0);
    settle();
    QCOMPARE(everything().size(), size_t(1));
    QCOMPARE(everything()[0].ID, id);
    QCOMPARE(cell(1, 0), QStringLiteral("Новый"));

    ProductCard* card = ws()->cardDialog(ws()->page()[0]);
    card->nameEntry()->setText(QStringLiteral("Переименованный"));
    clickSave(card);
    settle();
    QCOMPARE(everything()[0].Name, std::string("Переименованный"));
    undo();
    settle();
    QCOMPARE(everything()[0].Name, std::string("Новый"));
    QCOMPARE(cell(1, 0), QStringLiteral("Новый"));
    redo(1);
    settle();
    QCOMPARE(everything()[0].Name, std::string("Переименованный"));

    QVERIFY(ws()->deleteProduct(ws()->page()[0]));
    settle();
    QCOMPARE(everything().size(), size_t(0));
    undo();
    settle();
    QCOMPARE(everything().size(), size_t(1));
    QCOMPARE(everything()[0].ID, id);
    QCOMPARE(ws()->foundCount(), 1);
    // Back to the start of the session: the product was never made.
    while (ws()->undoStack()->canUndo()) undo();
    settle();
    QCOMPARE(everything().size(), size_t(0));
  }

  // Undoing an edit made in another group shows that group again.
  void undoShowsTheGroupOfTheChange() {
    openFresh(QStringLiteral("Группы"));
    int64_t first = ws()->currentGroup();
    int64_t id = store().Insert(first, "Духи", AttrMap{{"price", 100.0}}).value();
    settle();
    CellEntry* entry = editCell(1, column("price"));
    entry->selectAll();
    typeText(entry, QStringLiteral("300"));
    QTest::keyClick(entry, Qt::Key_Return);
    uitest::productTable(ws())->setFocus();
    auto second = store().CreateGroup("Вторая", "");
    ws()->loadGroup(*second);
    settle();
    undo();
    settle();
    QCOMPARE(ws()->currentGroup(), first);
    QCOMPARE(stored(id, "price"), AttrValue(100.0));
    QCOMPARE(cell(1, column("price")), QStringLiteral("100"));
  }

  // A closed cell: Delete clears it (one step of undo), F2 opens it, a click on a title sorts and
  // opens nothing.
  void theKeysOfAClosedCell() {
    openFresh(QStringLiteral("Клавиши"));
    int64_t id = store().Insert(ws()->currentGroup(), "Духи", AttrMap{{"price", 100.0}}).value();
    settle();
    int price = column("price");
    CellEntry* entry = editCell(1, price);
    QVERIFY(entry);
    QTest::keyClick(entry, Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());
    QCOMPARE(uitest::productTable(ws())->currentIndex(), ws()->model()->index(1, price));

    QTest::keyClick(uitest::productTable(ws()), Qt::Key_Delete);
    QCOMPARE(stored(id, "price"), AttrValue());
    QCOMPARE(cell(1, price), QString());
    QVERIFY(!openEntry());
    undo();
    QCOMPARE(stored(id, "price"), AttrValue(100.0));
    QTest::keyClick(uitest::productTable(ws()), Qt::Key_Backspace);
    QCOMPARE(stored(id, "price"), AttrValue());
    undo();

    QTest::keyClick(uitest::productTable(ws()), Qt::Key_F2);
    QTRY_VERIFY(openEntry());
    QCOMPARE(openEntry()->row(), 1);
    QTest::keyClick(openEntry(), Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());
    QTest::keyClick(uitest::productTable(ws()), Qt::Key_Return);
    QTRY_VERIFY(openEntry());
    QTest::keyClick(openEntry(), Qt::Key_Escape);
    QTRY_VERIFY(!openEntry());

    auto* header = uitest::productTable(ws())->horizontalHeader();
    QPoint title(header->sectionViewportPosition(0) + 10, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
    settle();
    QCOMPARE(ws()->sortColumn(), std::string("name"));
    QVERIFY(!openEntry());
    QCOMPARE(ws()->model()->draft().size(), 0);
  }

  // A column made required, a group renamed and codes given out are each one step back and forth;
  // undoing the codes takes away exactly the codes given, and the table's menu names the steps.
  void undoAndRedoOfColumnsGroupsAndCodes() {
    openFresh(QStringLiteral("Колонки"));
    int64_t plain = store().Insert(ws()->currentGroup(), "Без кода", {}).value();
    int64_t coded = store().Insert(ws()->currentGroup(), "С кодом", AttrMap{{"code", std::string("00005")}}).value();
    settle();
    int code = column("code");
    auto header = [this, code] { return ws()->model()->headerData(code, Qt::Horizontal, Qt::DisplayRole).toString(); };
    QCOMPARE(header(), QStringLiteral("Код"));
    QMenu* menu = ws()->columnMenu(QPoint(10, 10), ws()->fields()[static_cast<size_t>(code)]);
    uitest::menuAction(menu, QStringLiteral("Обязательное поле"))->trigger();
    menu->close();
    QCOMPARE(header(), QStringLiteral("Код *"));
    undo();
    QCOMPARE(header(), QStringLiteral("Код"));
    redo(0);
    QCOMPARE(header(), QStringLiteral("Код *"));

    messages.clear();
    ws()->assignCodes();
    QTRY_VERIFY(messages.size() == 1);
    QCOMPARE(messages[0].title, QStringLiteral("Коды присвоены"));
    QVERIFY(!FormatValue(stored(plain, "code")).empty());
    AttrValue given = stored(plain, "code");
    undo();
    QCOMPARE(stored(plain, "code"), AttrValue());
    QCOMPARE(stored(coded, "code"), AttrValue(std::string("00005")));
    redo(1);
    QCOMPARE(stored(plain, "code"), given);

    uitest::answerNextDialog([](QDialog* dialog) { dialog->findChild<QLineEdit*>()->setText(QStringLiteral("Другое")); });
    ws()->groupMenu(store().Groups().value()[0], QPoint(10, 10));
    auto* groupMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QVERIFY(groupMenu);
    groupMenu->actions()[0]->trigger();
    QString old = QString::fromStdString(store().Groups().value()[0].Name);
    QCOMPARE(old, QStringLiteral("Другое"));

    emit uitest::productTable(ws())->customContextMenuRequested(QPoint(20, 60));
    auto* tableMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QVERIFY(tableMenu);
    QCOMPARE(tableMenu->objectName(), QStringLiteral("tableMenu"));
    QCOMPARE(uitest::menuTexts(tableMenu).value(0), QStringLiteral("Отменить переименование группы «Мои товары»"));
    uitest::menuAction(tableMenu, QStringLiteral("Отменить переименование группы «Мои товары»"))->trigger();
    tableMenu->close();
    QCOMPARE(store().Groups().value()[0].Name, std::string("Мои товары"));
  }

  // A group made and a group deleted are each one step back and forth, the tabs and the table
  // following; a deleted group comes back with its products (same rows and codes). The last group
  // of the catalogue is never taken away by an undo.
  void undoAndRedoOfGroups() {
    openFresh(QStringLiteral("Вкладки"));
    int64_t first = ws()->currentGroup();
    uitest::answerNextDialog([](QDialog* dialog) { dialog->findChild<QLineEdit*>()->setText(QStringLiteral("Новая")); });
    ws()->newGroupDialog();
    int64_t made = ws()->currentGroup();
    QVERIFY(made != first);
    const QStringList both = {QStringLiteral("Мои товары  ·  0"), QStringLiteral("Новая  ·  0")};
    QCOMPARE(tabTexts(), both);
    undo();
    QCOMPARE(ws()->currentGroup(), first);
    QCOMPARE(tabTexts(), QStringList{QStringLiteral("Мои товары  ·  0")});
    redo(0);
    QCOMPARE(ws()->currentGroup(), made);
    QCOMPARE(tabTexts(), both);

    int64_t id = store().Insert(made, "Духи", AttrMap{{"code", std::string("00042")}}).value();
    settle();
    std::string uid = ws()->page()[0].UID;
    ws()->deleteGroup(made);
    QCOMPARE(ws()->currentGroup(), first);
    QCOMPARE(tabTexts(), QStringList{QStringLiteral("Мои товары  ·  0")});
    undo();
    QCOMPARE(ws()->currentGroup(), made);
    QCOMPARE(tabTexts().value(1), QStringLiteral("Новая  ·  1"));
    settle();
    QCOMPARE(ws()->foundCount(), 1);
    QCOMPARE(ws()->page()[0].ID, id);
    QCOMPARE(ws()->page()[0].UID, uid);
    QCOMPARE(ws()->page()[0].Value("code"), AttrValue(std::string("00042")));
    redo(1);
    QCOMPARE(ws()->currentGroup(), first);
    undo();
    QCOMPARE(ws()->currentGroup(), made);

    // Another program deletes the first group: undoing the creation of the only one left is refused
    // with a message, and the group stays.
    auto other = Open(QDir(ctl->dir()).filePath(QStringLiteral("Вкладки.db")).toStdString());
    QVERIFY(other.has_value());
    QVERIFY((*other)->DeleteGroup(first).has_value());
    (void)(*other)->Close();
    messages.clear();
    undo();  // the deletion's undo (the group is live already)
    undo();  // the creation's
    QCOMPARE(messages.size(), 1);
    QVERIFY(messages[0].text.contains(QStringLiteral("хотя бы одна группа")));
    QCOMPARE(store().Groups().value().size(), size_t(1));
    QCOMPARE(ws()->currentGroup(), made);
  }

  // A deleted column comes back with its values, its position and the table following.
  void undoAndRedoOfAColumnDeletion() {
    openFresh(QStringLiteral("Колонка"));
    Field shelf;
    shelf.Title = "Полка";
    shelf.Type = "text";
    QVERIFY(store().AddField(ws()->currentGroup(), shelf).has_value());
    ws()->reloadFields();
    int at = static_cast<int>(ws()->fields().size()) - 1;
    std::string key = ws()->fields()[static_cast<size_t>(at)].Key;
    store().Insert(ws()->currentGroup(), "Крем", AttrMap{{key, std::string("верх")}}).value();
    settle();
    QCOMPARE(cell(1, at), QStringLiteral("верх"));
    QMenu* menu = ws()->columnMenu(QPoint(10, 10), ws()->fields()[static_cast<size_t>(at)]);
    uitest::menuAction(menu, QStringLiteral("Удалить колонку…"))->trigger();
    menu->close();
    QCOMPARE(column(key.c_str()), -1);
    undo();
    QCOMPARE(column(key.c_str()), at);
    settle();
    QCOMPARE(cell(1, at), QStringLiteral("верх"));
    redo(0);
    QCOMPARE(column(key.c_str()), -1);
    undo();
    settle();
    QCOMPARE(cell(1, column(key.c_str())), QStringLiteral("верх"));
  }

  // Another program's commits to the same file are noticed: its new product and its price show.
  void anotherProgramsChangesShow() {
    openFresh(QStringLiteral("Чужие"));
    int64_t id = store().Insert(ws()->currentGroup(), "Духи", AttrMap{{"price", 100.0}}).value();
    settle();
    auto other = Open(QDir(ctl->dir()).filePath(QStringLiteral("Чужие.db")).toStdString());
    QVERIFY(other.has_value());
    QVERIFY((*other)->SetAttr(id, "price", 999.0).has_value());
    QVERIFY((*other)->Insert(ws()->currentGroup(), "Новинка", {}).has_value());
    // The program looks at the file once a second.
    QVERIFY2(uitest::waitUntil([&] { return ws()->foundCount() == 2; }),
             uitest::gaveUp("another program's new product to show after a few of the program's looks at the file"));
    QTRY_COMPARE(cell(2, column("price")), QStringLiteral("999"));
    (void)(*other)->Close();
  }

  // A card save is one transaction: when its later part is refused, the name changed first is
  // not kept either, and no step of undo is made.
  void aCardSaveThatFailsChangesNothing() {
    openFresh(QStringLiteral("Сбой"));
    const std::string path = QDir(ctl->dir()).filePath(QStringLiteral("Сбой.db")).toStdString();
    int64_t id = store().Insert(ws()->currentGroup(), "Духи", AttrMap{{"price", 100.0}}).value();
    settle();
    // The file refuses a price of 13, as a full disk would refuse the write.
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db,
                          "CREATE TRIGGER refuse13 BEFORE UPDATE OF attrs ON products "
                          "WHEN json_extract(NEW.attrs, '$.price') = 13 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(db);
    ProductCard* card = ws()->cardDialog(ws()->page()[0]);
    card->nameEntry()->setText(QStringLiteral("Духи новые"));
    for (const auto& b : card->bindings()) {
      if (b.f.Key != "price") continue;
      auto* entry = qobject_cast<QLineEdit*>(b.input);
      QVERIFY(entry);
      entry->selectAll();
      typeText(entry, QStringLiteral("13"));
    }
    clickSave(card);
    QTRY_VERIFY(!messages.isEmpty());
    QVERIFY(messages.last().text.contains(QStringLiteral("refused")));
    auto again = Open(path);
    QVERIFY(again.has_value());
    auto rows = (*again)->Find(Query{.GroupID = ws()->currentGroup(), .Limit = 10}, ws()->fields()).value().Page;
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows[0].ID, id);
    QCOMPARE(rows[0].Name, std::string("Духи"));
    QCOMPARE(rows[0].Value("price"), AttrValue(100.0));
    QCOMPARE(ws()->undoStack()->count(), 0);
    (void)(*again)->Close();
  }

  // Two windows on one file: a card saved in one writes only what was changed in it, so a price
  // set by the other meanwhile stays.
  void aCardSaveWritesOnlyWhatChanged() {
    openFresh(QStringLiteral("Двое"));
    int64_t id = store().Insert(ws()->currentGroup(), "Духи", AttrMap{{"price", 100.0}}).value();
    settle();
    ProductCard* card = ws()->cardDialog(ws()->page()[0]);
    auto other = Open(QDir(ctl->dir()).filePath(QStringLiteral("Двое.db")).toStdString());
    QVERIFY(other.has_value());
    QVERIFY((*other)->SetAttr(id, "price", 999.0).has_value());
    card->nameEntry()->setText(QStringLiteral("Духи новые"));
    clickSave(card);
    settle();
    auto again = Open(QDir(ctl->dir()).filePath(QStringLiteral("Двое.db")).toStdString());
    auto rows = (*again)->Find(Query{.GroupID = ws()->currentGroup(), .Limit = 10}, ws()->fields()).value().Page;
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows[0].Name, std::string("Духи новые"));
    QCOMPARE(rows[0].Value("price"), AttrValue(999.0));
    (void)(*other)->Close();
    (void)(*again)->Close();
  }
};

QTEST_MAIN(EditingTest)
#include "editing_test.moc"
