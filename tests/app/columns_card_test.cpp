// The column menu, the new-column dialog and the product card, on real widgets.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/app/controller.h"
#include "app/dialogs/card_dialog.h"
#include "app/dialogs/column_dialogs.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;
using vemra::uitest::typeText;

// Drives the workspace's column menu, its new-column dialog and the product card through real
// widgets, then checks headers, recorded messages and stored products. Qt Test runs initTestCase
// once, then init and cleanup around each test, so a test starts with a new window and a new
// catalogue holding one group. Message boxes are recorded in a shared list and confirmations take
// their answer from a shared flag. Work that ends later is awaited with settle or the QTRY macros
// before its result is read.
class ColumnsCardTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QMainWindow* window = nullptr;
  Controller* ctl = nullptr;
  QList<ShownMessage> messages;
  bool confirmAnswer = true;

  Workspace* ws() { return ctl->ws(); }
  // Stops the whole run with qFatal on an unknown key, so callers need no check. The tests look a
  // column up again for each menu instead of holding the reference across a change to the columns.
  const Field& field(const char* key) {
    for (const auto& f : ws()->fields()) {
      if (f.Key == key) return f;
    }
    qFatal("no column %s", key);
  }
  // Relies on a column's place in fields() being its section number in the model. The display text
  // carries the required star and the sort arrow too. An unknown key gives an empty string, which
  // fails the caller's comparison.
  QString header(const char* key) {
    for (size_t i = 0; i < ws()->fields().size(); ++i) {
      if (ws()->fields()[i].Key == key) {
        return ws()->model()->headerData(static_cast<int>(i), Qt::Horizontal, Qt::DisplayRole).toString();
      }
    }
    return {};
  }
  // Asks the store directly with only the group and a limit of 1000 set, so the result doesn't
  // depend on which page the workspace has loaded.
  std::vector<Product> everything() {
    return ws()->store().Find(Query{.GroupID = ws()->currentGroup(), .Limit = 1000}, ws()->fields()).value().Page;
  }
  ProductCard::Binding const* bindingOf(ProductCard* card, const char* key) {
    for (const auto& b : card->bindings()) {
      if (b.f.Key == key) return &b;
    }
    return nullptr;
  }
  // The key must have a binding on this card, and W must match its input widget: qobject_cast
  // gives null for another class.
  template <class W>
  W* input(ProductCard* card, const char* key) {
    return qobject_cast<W*>(bindingOf(card, key)->input);
  }
  // Finds the button by its visible text, so a changed caption means that nothing is clicked and
  // the checks after it fail.
  void clickSave(ProductCard* card) {
    for (auto* b : card->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("Сохранить")) b->click();
    }
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir.isValid());
    applyDarkTheme(*qApp);
    // Called once for all tests, yet deletingFromTheCard changes confirmAnswer halfway through and
    // expects the next confirmation to follow it.
    vemra::uitest::recordMessages(messages, confirmAnswer);
  }

  void init() {
    messages.clear();
    confirmAnswer = true;
    window = new QMainWindow;
    window->resize(1200, 760);
    ctl = new Controller(window, dir.path());
    window->show();
    QApplication::setActiveWindow(window);
    // The directory is shared by all tests, so the growing number gives each one its own file:
    // «Каталог 1.db», then «Каталог 2.db».
    static int n = 0;
    // open returns an error if there is one, so an empty result means success.
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath(QStringLiteral("Каталог %1.db").arg(++n))));
    auto g = ws()->store().CreateGroup("Парфюм", "perfume").value();
    ws()->loadGroup(g);
    QVERIFY(uitest::settle(ws()));
  }

  void cleanup() {
    // The catalogue is closed while its window still exists.
    ctl->closeCurrent();
    delete window;
  }

  void theColumnMenuHasItsItemsAndStates() {
    QMenu* code = ws()->columnMenu(QPoint(10, 10), field("code"));
    QCOMPARE(uitest::menuTexts(code), (QStringList{"Присвоить коды товарам без кода", "—", "Сортировать по возрастанию",
                                           "Сортировать по убыванию", "—", "Обязательное поле", "Переименовать…",
                                           "Удалить колонку…", "—", "Экспорт группы…", "Экспорт найденного…",
                                           "Печать ценников…"}));
    code->close();
    QMenu* name = ws()->columnMenu(QPoint(10, 10), field("name"));
    // The code column's list has 12 entries, separators included. Without the item that assigns
    // codes and the separator after it, 10 remain.
    QCOMPARE(uitest::menuTexts(name).size(), 10);
    QVERIFY(!uitest::menuAction(name, "Обязательное поле")->isEnabled());
    QVERIFY(!uitest::menuAction(name, "Удалить колонку…")->isEnabled());
    name->close();
  }

  void requiredSortAndDelete() {
    QCOMPARE(header("price"), QStringLiteral("Цена, ₽ *"));
    QMenu* menu = ws()->columnMenu(QPoint(10, 10), field("price"));
    QVERIFY(uitest::menuAction(menu, "Обязательное поле")->isChecked());
    // Triggering the ticked item makes the column optional and takes the star off the header. The
    // second trigger below puts it back.
    uitest::menuAction(menu, "Обязательное поле")->trigger();
    QCOMPARE(header("price"), QStringLiteral("Цена, ₽"));
    menu = ws()->columnMenu(QPoint(10, 10), field("price"));
    uitest::menuAction(menu, "Обязательное поле")->trigger();
    QCOMPARE(header("price"), QStringLiteral("Цена, ₽ *"));

    // Sorting by a column that is then deleted: the sort is cleared.
    menu = ws()->columnMenu(QPoint(10, 10), field("gender"));
    uitest::menuAction(menu, "Сортировать по убыванию")->trigger();
    QCOMPARE(ws()->sortColumn(), std::string("gender"));
    QCOMPARE(header("gender"), QStringLiteral("Пол  ↓"));
    menu = ws()->columnMenu(QPoint(10, 10), field("gender"));
    uitest::menuAction(menu, "Удалить колонку…")->trigger();
    QCOMPARE(messages.last().title, QStringLiteral("Удалить колонку?"));
    QCOMPARE(messages.last().text, QStringLiteral("Колонка «Пол» и её значения у всех товаров группы будут удалены."));
    QCOMPARE(ws()->sortColumn(), std::string());
    // The group starts with nine columns, and one has just been deleted.
    QCOMPARE(ws()->fields().size(), size_t(8));
  }

  void theNewColumnDialog() {
    // The answer is set up before addFieldDialog opens the dialog, and the new column is checked
    // as soon as that call returns.
    uitest::answerNextDialog([](QDialog* d) {
      d->findChild<QLineEdit*>("title")->setText(QStringLiteral("  Поставщик "));
      d->findChild<QComboBox*>("type")->setCurrentText(QStringLiteral("Список"));
      d->findChild<QLineEdit*>("options")->setText(QStringLiteral(" Ж , М,, Унисекс "));
      d->findChild<QCheckBox*>()->setChecked(true);
    });
    ws()->addFieldDialog();
    const Field& added = ws()->fields().back();
    QCOMPARE(added.Title, std::string("Поставщик"));
    QCOMPARE(added.Type, std::string("select"));
    // The text splits at commas, each piece is trimmed and the empty one between the two commas is
    // dropped, which leaves three options.
    QCOMPARE(added.Options, (std::vector<std::string>{"Ж", "М", "Унисекс"}));
    QVERIFY(added.Required && !added.System);
    QCOMPARE(uitest::filterColumn(ws())->itemText(uitest::filterColumn(ws())->count() - 1), QStringLiteral("Поставщик"));

    uitest::answerNextDialog([](QDialog* d) { d->findChild<QLineEdit*>("title")->setText(QStringLiteral("   ")); });
    ws()->addFieldDialog();
    QCOMPARE(ws()->fields().back().Title, std::string("Поставщик"));  // a blank title adds nothing
  }

  void assigningCodes() {
    for (int i = 0; i < 3; ++i) ws()->store().Insert(ws()->currentGroup(), "товар", {});
    QMenu* menu = ws()->columnMenu(QPoint(10, 10), field("code"));
    // Counting the messages first lets the wait below end on a new one, since the result arrives
    // after trigger returns.
    const auto before = messages.size();
    uitest::menuAction(menu, "Присвоить коды товарам без кода")->trigger();
    QTRY_VERIFY(messages.size() > before);
    QCOMPARE(messages.last().title, QStringLiteral("Коды присвоены"));
    // The catalogue has no codes yet, so three products take the numbers 1 to 3 and 4 is the next
    // one free.
    QCOMPARE(messages.last().text, QStringLiteral("Новые коды получили товаров: 3.\nСледующий свободный код: 00004"));
  }

  void aNewCardFillsFromTheNameAndKeepsHandTypedValues() {
    ProductCard* card = ws()->cardDialog(std::nullopt);
    QCOMPARE(card->windowTitle(), QStringLiteral("Новый товар"));
    typeText(card->nameEntry(), QStringLiteral("шанель блю 100 тестер"));
    QCOMPARE(input<QLineEdit>(card, "brand")->text(), QStringLiteral("Chanel"));
    QCOMPARE(input<QLineEdit>(card, "volume")->text(), QStringLiteral("100"));
    QVERIFY(input<QCheckBox>(card, "tester")->isChecked());
    QVERIFY(card->messageLabel()->text().startsWith(QStringLiteral("Не заполнено: Цена — сохранить всё равно можно")));

    input<QLineEdit>(card, "brand")->setText(QStringLiteral("Dior"));  // by hand
    typeText(card->nameEntry(), QStringLiteral(" 50"));
    QCOMPARE(input<QLineEdit>(card, "brand")->text(), QStringLiteral("Dior"));
    // typeText appends, so the name now holds both 100 and 50. The volume, still filled from the
    // name, follows the later number, while the brand changed by hand stays.
    QCOMPARE(input<QLineEdit>(card, "volume")->text(), QStringLiteral("50"));
    uitest::shoot(card, QStringLiteral("product-card"));
    clickSave(card);
    QVERIFY(uitest::settle(ws()));
    auto stored = everything();
    // The product is stored although its required price is empty, as the card's message promised.
    QCOMPARE(stored.size(), size_t(1));
    QCOMPARE(std::get<std::string>(*stored[0].Attrs.find("brand")), std::string("Dior"));
    // std::get throws unless the variant holds exactly this type, so these lines also check that
    // volume is stored as a number and not as text.
    QCOMPARE(std::get<double>(*stored[0].Attrs.find("volume")), 50.0);
    QVERIFY(std::get<bool>(*stored[0].Attrs.find("tester")));
  }

  void anExistingCardKeepsItsValuesAndItsCode() {
    auto& st = ws()->store();
    st.Insert(ws()->currentGroup(), "Чужой", AttrMap{{"code", std::string("00009")}});
    int64_t id = st.Insert(ws()->currentGroup(), "Dior 50", AttrMap{{"volume", 50.0}, {"code", std::string("00017")},
                                                         {"tester", true}}).value();
    QVERIFY(uitest::settle(ws()));
    Product mine;
    for (const auto& p : ws()->page()) {
      if (p.ID == id) mine = p;
    }
    QCOMPARE(mine.ID, id);  // on the page, so the card below shows the stored values
    ProductCard* card = ws()->cardDialog(mine);
    QCOMPARE(card->windowTitle(), QStringLiteral("Товар"));
    typeText(card->nameEntry(), QStringLiteral(" 100"));
    // On a stored product a number added to the name doesn't replace the volume it already has.
    QCOMPARE(input<QLineEdit>(card, "volume")->text(), QStringLiteral("50"));

    auto* code = input<QLineEdit>(card, "code");
    code->setText(QStringLiteral("00009"));
    QVERIFY(card->messageLabel()->text().contains(
        QStringLiteral("Код «00009» уже у товара «Чужой» — нажмите «Присвоить» или впишите другой")));
    input<QCheckBox>(card, "tester")->setChecked(false);
    // Cleared so that the count of one below covers only what saving reports.
    messages.clear();
    clickSave(card);
    QTRY_COMPARE(messages.size(), 1);
    QCOMPARE(messages[0].title, QStringLiteral("Код занят"));
    QVERIFY(uitest::settle(ws()));
    for (const auto& p : everything()) {
      if (p.ID != id) continue;
      // A taken code doesn't stop the save: the product keeps its earlier code 00017, while the
      // new name and the cleared tick are stored.
      QCOMPARE(std::get<std::string>(*p.Attrs.find("code")), std::string("00017"));
      QCOMPARE(p.Attrs.find("tester"), nullptr);  // unticked: removed
      QCOMPARE(p.Name, std::string("Dior 50 100"));
    }
  }

  void deletingFromTheCard() {
    int64_t id = ws()->store().Insert(ws()->currentGroup(), "Удаляемый", {}).value();
    QVERIFY(uitest::settle(ws()));
    ProductCard* card = ws()->cardDialog(ws()->page()[0]);
    // QPointer becomes null once the card is destroyed, so the test can watch for that without
    // touching a dead object.
    QPointer<ProductCard> alive(card);
    QPushButton* remove = nullptr;
    for (auto* b : card->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("Удалить товар")) remove = b;
    }
    QVERIFY(remove);
    confirmAnswer = false;
    remove->click();
    QVERIFY(alive && alive->isVisible());  // refused: the card stays open
    confirmAnswer = true;
    remove->click();
    QTRY_VERIFY(!alive);
    QVERIFY(uitest::settle(ws()));
    QCOMPARE(ws()->foundCount(), 0);
    (void)id;
  }
};

// Makes the application and runs the private slots. The class has Q_OBJECT inside a .cpp file, so
// its moc output must be included here, after the class.
QTEST_MAIN(ColumnsCardTest)
#include "columns_card_test.moc"
