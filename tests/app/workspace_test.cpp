// The workspace driven like a user would: real widgets on the offscreen platform, a real
// catalogue file in a temporary directory.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/app/controller.h"
#include "app/common/background.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/cell_entry.h"
#include "app/widgets/tab_button.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;
using vemra::uitest::typeText;

class WorkspaceTest : public QObject, uitest::WindowFixture {
  Q_OBJECT

 private:
  // Opens the editor of a cell and gives it.
  CellEntry* editCell(int row, int col) {
    ws()->editCell(row, col);
    auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
    if (!entry || entry->row() != row || entry->col() != col) return nullptr;
    return entry;
  }
  void shoot(const QString& name) { QVERIFY(uitest::shoot(window, name)); }

 private slots:
  void initTestCase() { startTests(); }
  void init() { openWindow(); }
  void cleanup() { closeWindow(); }

  void emptyGroupShowsTheEmptyState() {
    openFresh(QStringLiteral("Пустой"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Пустой"));
    QVERIFY(uitest::statusLine(ws())->text().startsWith(QStringLiteral("Найдено: 0 · запрос ")));
    QCOMPARE(uitest::pageLabel(ws())->text(), QStringLiteral("Стр. 1 из 1"));
    QVERIFY(uitest::emptyHint(ws())->isVisible());
    QCOMPARE(ws()->model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Название *"));
    QCOMPARE(ws()->model()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Цена, ₽ *"));
    QCOMPARE(ws()->model()->headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("+ колонка"));
    QCOMPARE(ws()->model()->data(ws()->model()->index(0, 0), PageModel::PlaceholderRole).toString(),
             QStringLiteral("Начните здесь: название товара…"));
    shoot(QStringLiteral("workspace-empty"));
  }

  // A large group shows its first page read from the file at once, with "…" in the status line
  // while its cache is read; then the same page comes from the cache and the "…" goes.
  void aLargeGroupShowsItsFirstPageWhileItsCacheIsRead() {
    openFresh(QStringLiteral("Большой"));
    auto created = ws()->store().CreateGroup("Пример", "example");
    QVERIFY(created.has_value());
    QVERIFY(ws()->store().SeedExample(*created, Store::loadedInBackgroundFrom + 100, nullptr).has_value());
    QSignalSpy shown(ws(), &Workspace::pageShown);
    ws()->loadGroup(*created);
    QVERIFY(QTest::qWaitFor([&] { return shown.count() >= 1; }, 180000));
    QString status = uitest::statusLine(ws())->text();
    QVERIFY2(status.startsWith(QStringLiteral("Найдено: 20 100 · ")), qPrintable(status));
    QVERIFY2(status.endsWith(QStringLiteral(" · …")), qPrintable(status));
    QString firstName = cell(1, 0);  // under the row for a new product
    QVERIFY(!firstName.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!uitest::statusLine(ws())->text().endsWith(QStringLiteral("…")), 180000);
    QVERIFY(uitest::statusLine(ws())->text().startsWith(QStringLiteral("Найдено: 20 100 · ")));
    QCOMPARE(cell(1, 0), firstName);
  }

  void typingANameFillsTheDraftAndEnterCreatesTheProduct() {
    openFresh(QStringLiteral("Парфюм"));
    auto created = ws()->store().CreateGroup("Парфюм", "perfume");
    QVERIFY(created.has_value());
    ws()->loadGroup(*created);
    settle();

    CellEntry* name = editCell(0, 0);
    QVERIFY(name);
    typeText(name, QStringLiteral("шанель блю 100 тестер"));
    QCOMPARE(cell(0, column("brand")), QStringLiteral("Chanel"));
    QCOMPARE(cell(0, column("volume")), QStringLiteral("100"));
    QCOMPARE(cell(0, column("tester")), QStringLiteral("да"));
    QCOMPARE(everything().size(), size_t(0));  // nothing is written before Enter

    QTest::keyClick(name, Qt::Key_Return);
    settle();
    auto stored = everything();
    QCOMPARE(stored.size(), size_t(1));
    QCOMPARE(stored[0].Name, std::string("шанель блю 100 тестер"));
    QCOMPARE(std::get<std::string>(*stored[0].Attrs.find("brand")), std::string("Chanel"));
    QCOMPARE(cell(1, 0), QStringLiteral("шанель блю 100 тестер"));
    QVERIFY(uitest::statusLine(ws())->text().startsWith(QStringLiteral("Найдено: 1 · ")));
    QVERIFY(uitest::statusLine(ws())->text().endsWith(QStringLiteral("на странице не заполнено: 1")));  // no price
    auto tabs = ws()->root()->findChildren<TabButton*>();
    bool counted = false;
    for (auto* t : tabs) counted |= t->text() == QStringLiteral("Парфюм  ·  1");
    QVERIFY(counted);
    QTRY_VERIFY(ws()->model()->draft().value(QStringLiteral("name")).isEmpty());
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()) != nullptr);
    auto* again = qobject_cast<CellEntry*>(QApplication::focusWidget());
    QCOMPARE(again->row(), 0);
    QCOMPARE(again->text(), QString());  // the name cell is empty for the next product

    // A brand typed by hand survives later name edits.
    CellEntry* brand = editCell(0, column("brand"));
    typeText(brand, QStringLiteral("Dior"));
    name = editCell(0, 0);  // leaving the brand cell commits it
    typeText(name, QStringLiteral("шанель 50"));
    QCOMPARE(cell(0, column("brand")), QStringLiteral("Dior"));
    QCOMPARE(cell(0, column("volume")), QStringLiteral("50"));
    shoot(QStringLiteral("workspace-draft"));
  }

  void editingCellsStoresByColumnType() {
    openFresh(QStringLiteral("Правка"));
    auto& st = ws()->store();
    st.Insert(ws()->currentGroup(), "Первый", AttrMap{{"code", std::string("00001")}});
    st.Insert(ws()->currentGroup(), "Второй", AttrMap{{"code", std::string("00002")}});
    settle();
    int price = column("price"), code = column("code");

    CellEntry* entry = editCell(1, price);
    typeText(entry, QStringLiteral("1 500,5"));
    QTest::keyClick(entry, Qt::Key_Return);  // commits, and the focus moves down
    QTRY_VERIFY(qobject_cast<CellEntry*>(QApplication::focusWidget()) &&
                qobject_cast<CellEntry*>(QApplication::focusWidget())->row() == 2);
    auto stored = everything();
    QCOMPARE(std::get<double>(*stored[0].Attrs.find("price")), 1500.5);

    // A code that another product holds is refused.
    messages.clear();
    entry = editCell(1, code);
    entry->selectAll();
    typeText(entry, QStringLiteral("00001"));
    uitest::productTable(ws())->setFocus();
    QTRY_COMPARE(messages.size(), 1);
    QCOMPARE(messages[0].title, QStringLiteral("Код занят"));
    QVERIFY(messages[0].text.startsWith(QStringLiteral("Код «00001» уже есть у товара «Первый».")));
    QCOMPARE(std::get<std::string>(*everything()[0].Attrs.find("code")), std::string("00002"));
    QTRY_COMPARE(cell(1, code), QStringLiteral("00002"));
  }

  // A rename in the name cell only fills parser columns that are empty: what was typed by hand stays.
  void renamingAProductKeepsItsHandTypedColumns() {
    openFresh(QStringLiteral("Переименование"));
    auto created = ws()->store().CreateGroup("Парфюм", "perfume");
    QVERIFY(created.has_value());
    ws()->loadGroup(*created);
    ws()->store().Insert(ws()->currentGroup(), "Товар", AttrMap{{"brand", std::string("Dior")}, {"volume", 30.0}});
    settle();

    CellEntry* name = editCell(1, 0);
    QVERIFY(name);
    name->selectAll();
    typeText(name, QStringLiteral("шанель блю 100 тестер"));
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    auto stored = everything();
    QCOMPARE(stored.size(), size_t(1));
    QCOMPARE(stored[0].Name, std::string("шанель блю 100 тестер"));
    QCOMPARE(stored[0].Value("brand"), AttrValue(std::string("Dior")));  // typed by hand
    QCOMPARE(stored[0].Value("volume"), AttrValue(30.0));                // typed by hand
    QCOMPARE(stored[0].Value("tester"), AttrValue(true));                // was empty: filled
  }

  // A draft whose code another product holds stores nothing, says so, and keeps what was typed.
  void aDraftWithATakenCodeIsRefused() {
    openFresh(QStringLiteral("Коды"));
    ws()->store().Insert(ws()->currentGroup(), "Первый", AttrMap{{"code", std::string("00007")}});
    settle();
    int code = column("code");
    QVERIFY(code > 0);
    CellEntry* entry = editCell(0, code);
    QVERIFY(entry);
    typeText(entry, QStringLiteral("00007"));
    entry = editCell(0, 0);  // leaving the code cell commits it to the draft
    QVERIFY(entry);
    typeText(entry, QStringLiteral("Второй"));
    messages.clear();
    QTest::keyClick(entry, Qt::Key_Return);
    QTRY_COMPARE(messages.size(), 1);
    QCOMPARE(messages[0].title, QStringLiteral("Код занят"));
    QVERIFY(messages[0].text.startsWith(QStringLiteral("Код «00007» уже есть у товара «Первый».")));
    settle();
    QCOMPARE(everything().size(), size_t(1));
    QCOMPARE(ws()->model()->draft().value(QStringLiteral("name")), QStringLiteral("Второй"));
  }

  // When the data shrinks under the page on show, the page falls back to the last one there is.
  void thePageFollowsTheDataWhenItShrinks() {
    openFresh(QStringLiteral("Сжатие"));
    std::vector<int64_t> ids;
    for (int i = 0; i < 250; ++i) ids.push_back(ws()->store().Insert(ws()->currentGroup(), "Товар " + std::to_string(i), {}).value());
    settle();
    ws()->goPage(2);
    settle();
    QCOMPARE(uitest::pageLabel(ws())->text(), QStringLiteral("Стр. 3 из 3"));
    for (size_t i = 0; i < 160; ++i) QVERIFY(ws()->store().Delete(ids[i]).has_value());
    settle();
    QCOMPARE(ws()->foundCount(), 90);
    QCOMPARE(uitest::pageLabel(ws())->text(), QStringLiteral("Стр. 1 из 1"));
    QCOMPARE(ws()->page().size(), size_t(90));
    QCOMPARE(cell(1, 0), QStringLiteral("Товар 249"));
  }

  void searchFilterSortAndPaging() {
    openFresh(QStringLiteral("Много"));
    auto& st = ws()->store();
    for (int i = 0; i < 250; ++i) {
      st.Insert(ws()->currentGroup(), (i % 2 ? "Chanel " : "Dior ") + std::to_string(i), AttrMap{{"price", double(i)}});
    }
    settle();
    QCOMPARE(uitest::pageLabel(ws())->text(), QStringLiteral("Стр. 1 из 3"));
    QCOMPARE(ws()->model()->headerData(1, Qt::Vertical, Qt::DisplayRole).toString(), QStringLiteral("1"));
    ws()->goPage(2);
    settle();
    QCOMPARE(uitest::pageLabel(ws())->text(), QStringLiteral("Стр. 3 из 3"));
    QCOMPARE(ws()->model()->headerData(1, Qt::Vertical, Qt::DisplayRole).toString(), QStringLiteral("201"));
    QCOMPARE(ws()->page().size(), size_t(50));

    uitest::searchField(ws())->setText(QStringLiteral("chanel"));
    settle();
    QCOMPARE(ws()->currentPage(), 0);
    QCOMPARE(ws()->foundCount(), 125);

    uitest::filterColumn(ws())->setCurrentText(QStringLiteral("Цена"));
    uitest::filterValue(ws())->setText(QStringLiteral("7"));
    settle();
    QCOMPARE(ws()->foundCount(), 1);
    QCOMPARE(cell(1, 0), QStringLiteral("Chanel 7"));

    // The clear button empties all three and one query follows.
    for (auto* b : ws()->root()->findChildren<QPushButton*>()) {
      if (b->toolTip() == QStringLiteral("Сбросить поиск и фильтр")) b->click();
    }
    QCOMPARE(uitest::filterColumn(ws())->currentIndex(), -1);
    settle();
    QCOMPARE(ws()->foundCount(), 250);

    // Sorting cycles ascending, descending, none.
    int price = column("price");
    uitest::productTable(ws())->horizontalHeader()->sectionClicked(price);
    settle();
    QCOMPARE(cell(1, 0), QStringLiteral("Dior 0"));
    QCOMPARE(ws()->model()->headerData(price, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("Цена, ₽ *  ↑"));
    uitest::productTable(ws())->horizontalHeader()->sectionClicked(price);
    settle();
    QCOMPARE(cell(1, 0), QStringLiteral("Chanel 249"));
    uitest::productTable(ws())->horizontalHeader()->sectionClicked(price);
    settle();
    QCOMPARE(ws()->sortColumn(), std::string());
    QCOMPARE(cell(1, 0), QStringLiteral("Chanel 249"));  // newest first again

    // Page size 50: stored, page 1, five pages.
    uitest::pageSizeBox(ws())->setCurrentText(QStringLiteral("50"));
    settle();
    QCOMPARE(ctl->cfg().PageSize, 50);
    QCOMPARE(uitest::pageLabel(ws())->text(), QStringLiteral("Стр. 1 из 5"));
  }

  // Opening a catalogue asks for its first page once: a second, identical query of the whole group
  // a moment later would take the processor from whatever the user starts meanwhile.
  void openingAsksForThePageOnce() {
    openFresh(QStringLiteral("Один запрос"));
    ws()->store().Insert(ws()->currentGroup(), "Один", {});
    QString path = ctl->path();
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath(QStringLiteral("Другой.db"))));
    QVERIFY(!ctl->open(path));
    QSignalSpy shown(ws(), &Workspace::pageShown);
    QVERIFY2(uitest::waitUntil([&] { return shown.count() >= 1; }), uitest::gaveUp("the page to be shown"));
    QTest::qWait(600);  // well past the search's debounce
    QCOMPARE(shown.count(), 1);
    QCOMPARE(ws()->foundCount(), 1);
  }

  void aStaleResultIsDropped() {
    openFresh(QStringLiteral("Гонка"));
    ws()->store().Insert(ws()->currentGroup(), "Один", {});
    settle();
    // Hold the background tasks and run them newest first.
    std::vector<std::function<void()>> held;
    auto saved = runBackground;
    runBackground = [&](std::function<void()> fn) { held.push_back(std::move(fn)); };
    // Each search as typed, its pause over before the next.
    uitest::searchField(ws())->setText(QStringLiteral("нет такого"));
    QTRY_COMPARE(held.size(), size_t(1));
    uitest::searchField(ws())->clear();
    QTRY_COMPARE(held.size(), size_t(2));
    runBackground = saved;
    held[1]();
    QTRY_COMPARE(ws()->foundCount(), 1);
    held[0]();
    QTest::qWait(50);
    QCOMPARE(ws()->foundCount(), 1);  // the older query's answer is dropped
  }

  void groupsAndTheLastGroupRule() {
    openFresh(QStringLiteral("Группы"));
    messages.clear();
    ws()->deleteGroup(ws()->currentGroup());
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].title, QStringLiteral("Последняя группа"));

    // New group through its dialog: blank name and the perfume template.
    uitest::answerNextDialog(
        [](QDialog* dialog) { dialog->findChild<QComboBox*>()->setCurrentText(QStringLiteral("Парфюм")); });
    ws()->newGroupDialog();
    settle();
    QCOMPARE(ws()->fields().size(), size_t(9));
    QCOMPARE(ws()->store().Groups().value().size(), size_t(2));
    int64_t perfume = ws()->currentGroup();

    // Rename through the group menu's dialog.
    uitest::answerNextDialog(
        [](QDialog* dialog) { dialog->findChild<QLineEdit*>()->setText(QStringLiteral("  Ароматы ")); });
    auto g = ws()->store().Groups().value()[1];
    ws()->groupMenu(g, QPoint(10, 10));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QVERIFY(menu);
    menu->actions()[0]->trigger();
    QCOMPARE(ws()->store().Groups().value()[1].Name, std::string("Ароматы"));

    // Deleting the current group makes the first one current.
    messages.clear();
    ws()->deleteGroup(perfume);
    QCOMPARE(messages.size(), 0);
    settle();
    QVERIFY(ws()->currentGroup() != perfume);
    QCOMPARE(ws()->store().Groups().value().size(), size_t(1));
  }

  void theExampleWithASearchAndTheCardsMode() {
    openFresh(QStringLiteral("Пример"));
    auto& st = ws()->store();
    auto group = st.CreateGroup("Пример", "example").value();
    QVERIFY(st.SeedExample(group, 50000, nullptr).has_value());
    ws()->loadGroup(group);
    settle();
    QVERIFY(uitest::exampleBanner(ws())->isVisible());
    QVERIFY(uitest::bannerText(ws())->text().startsWith(QStringLiteral("Это пример: 50 000 товаров")));
    QCOMPARE(ws()->foundCount(), 50000);
    QVERIFY(!uitest::emptyHint(ws())->isVisible());
    // The banner and the empty-state panel follow the group shown, either way.
    ws()->loadGroup(st.Groups().value()[0].ID);  // the empty group of one's own
    settle();
    QVERIFY(!uitest::exampleBanner(ws())->isVisible());
    QVERIFY(uitest::emptyHint(ws())->isVisible());
    ws()->loadGroup(group);
    settle();
    QVERIFY(uitest::exampleBanner(ws())->isVisible());
    QVERIFY(!uitest::emptyHint(ws())->isVisible());
    uitest::searchField(ws())->setText(QStringLiteral("aventus edp"));
    settle();
    QVERIFY(ws()->foundCount() > 0);
    shoot(QStringLiteral("workspace-example-search"));

    ws()->toggleMode();
    QCOMPARE(uitest::modeButton(ws())->text(), QStringLiteral("Ввод: карточки"));
    QCOMPARE(ctl->cfg().Mode, std::string("cards"));
    QCOMPARE(cell(0, 0), QStringLiteral("+  Добавить товар"));
    uitest::searchField(ws())->clear();
    settle();
    // A product without a price: "— заполнить" in the cards mode.
    bool marked = false;
    for (int r = 1; r <= static_cast<int>(ws()->page().size()); ++r) marked |= cell(r, column("price")) == "— заполнить";
    QVERIFY(marked);
    shoot(QStringLiteral("workspace-cards"));
    ws()->toggleMode();
  }

  void reopeningShowsTheLastGroup() {
    openFresh(QStringLiteral("Память"));
    auto second = ws()->store().CreateGroup("Вторая", "").value();
    ws()->loadGroup(second);
    ctl->closeCurrent();
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath("Память.db")));
    QCOMPARE(ws()->currentGroup(), second);
  }
};

QTEST_MAIN(WorkspaceTest)
#include "workspace_test.moc"
