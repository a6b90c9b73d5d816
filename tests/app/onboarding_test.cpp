// The start screens, the wizard and the catalogue menu, driven through real widgets.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/app/catalog_menu.h"
#include "app/app/controller.h"
#include "app/cloudui/account.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/tap_card.h"
#include "app/workspace/workspace.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

// Every test starts from a new window, controller and empty directory made in init(), so none sees
// another's catalogues. The helpers search only the step on screen, and the tests follow the
// wizard by its title after each tap.
class OnboardingTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir;
  // Created in init() and deleted in cleanup(); between tests it points at nothing usable.
  QMainWindow* window = nullptr;
  Controller* ctl = nullptr;
  // Kept for the whole run because the recorder is set up only once; init() empties it for each
  // test.
  QList<ShownMessage> messages;

  // Null while a table is on show instead of a start or wizard step, which the tests use to tell
  // the two apart.
  QWidget* screen() { return uitest::visibleStep(window); }
  // Takes the first label found in the step as its title. A step must be on screen, as there is no
  // null check here.
  QString title() {
    auto labels = screen()->findChildren<QLabel*>();
    return labels.isEmpty() ? QString() : labels.first()->text();
  }
  // A failed check leaves only this helper, so the test goes on and its next title check fails
  // too.
  void tapCardTitled(const QString& text) {
    QVERIFY2(uitest::tapCardTitled(window, text), qPrintable("no card " + text + " on the step on screen"));
  }
  // Null means either no step on screen or no such button in it, so a check for absence says
  // something only once a title has shown that a step is there. A hidden button would still be
  // found.
  QPushButton* button(const char* name) { return screen() ? screen()->findChild<QPushButton*>(name) : nullptr; }
  QString catalogFile(const QString& name) { return QDir(ctl->dir()).filePath(name + ".db"); }

 private slots:
  void initTestCase() {
    applyDarkTheme(*qApp);
    vemra::uitest::recordMessages(messages);
  }
  void init() {
    messages.clear();
    // Replacing the pointer removes the previous test's directory, whose window cleanup() has
    // already deleted.
    dir = std::make_unique<QTemporaryDir>();
    window = new QMainWindow;
    window->resize(1200, 760);
    ctl = new Controller(window, dir->path());
    ctl->start();
    window->show();
    QApplication::setActiveWindow(window);
  }
  // Runs after failed tests too. The catalogue is closed while the window still exists.
  void cleanup() {
    ctl->closeCurrent();
    delete window;
  }

  // The directory is empty, so there is no table to go back to and no catalogue to open, and
  // neither button exists.
  void aFirstStartOffersTwoCardsAndOnlyTheAccountButton() {
    QCOMPARE(title(), QStringLiteral("С чего начнём?"));
    QVERIFY(!button("backButton"));
    QVERIFY(!button("openButton"));
    QCOMPARE(button("accountButton")->text(), QStringLiteral("Войти в аккаунт"));
    QCOMPARE(screen()->findChildren<TapCard*>().size(), 2);
    uitest::shoot(window, QStringLiteral("start-screen"));
  }

  void theWizardCreatesAPerfumeCatalogueAndASecondFreeTable() {
    tapCardTitled(QStringLiteral("Создать каталог"));
    QCOMPARE(title(), QStringLiteral("Какой каталог создаём?"));
    tapCardTitled(QStringLiteral("Парфюм"));
    QCOMPARE(title(), QStringLiteral("Как наполним каталог?"));
    tapCardTitled(QStringLiteral("Начать с пустой таблицы"));
    QCOMPARE(title(), QStringLiteral("Как удобнее вносить товары?"));
    // One step back from the question about the mode, so the same fill card has to be tapped
    // again.
    button("backButton")->click();
    QCOMPARE(title(), QStringLiteral("Как наполним каталог?"));  // back leads to the fill step
    tapCardTitled(QStringLiteral("Начать с пустой таблицы"));
    uitest::shoot(window, QStringLiteral("mode-step"));
    // The last answer both stores the mode and opens the new catalogue.
    tapCardTitled(QStringLiteral("Как в Excel"));
    QVERIFY(ctl->ws());
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Парфюм"));
    QCOMPARE(ctl->ws()->fields().size(), size_t(9));
    QCOMPARE(ctl->cfg().Mode, std::string("excel"));

    // The catalogue stays open behind the start screen; only its name leaves the window title
    // until the way back is taken.
    ctl->showStart(true);
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра"));
    QCOMPARE(button("backButton")->text(), QStringLiteral("Назад к таблице"));
    button("backButton")->click();  // the way back leads to the same table
    QVERIFY(!screen());
    QVERIFY(ctl->ws()->root()->isVisibleTo(window));
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Парфюм"));
    ctl->showStart(true);
    QVERIFY(button("openButton"));
    tapCardTitled(QStringLiteral("Создать каталог"));
    // "excel" is already stored by the first pass, and still the mode is asked again on this path.
    tapCardTitled(QStringLiteral("Свободная таблица"));
    tapCardTitled(QStringLiteral("Начать с пустой таблицы"));
    QCOMPARE(title(), QStringLiteral("Как удобнее вносить товары?"));  // never skipped here
    tapCardTitled(QStringLiteral("Через карточку товара"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Мои товары"));
  }

  void aSecondFreeTableGetsANumberedName() {
    // Shows that a new directory has no stored mode, so "cards" below comes from this test alone.
    QCOMPARE(ctl->cfg().Mode, std::string());
    ctl->setMode("cards");
    // The first pass takes the name "Мои товары", so the second has to settle for "Мои товары 2".
    for (int i = 0; i < 2; ++i) {
      ctl->showStart();
      tapCardTitled(QStringLiteral("Создать каталог"));
      tapCardTitled(QStringLiteral("Свободная таблица"));
      tapCardTitled(QStringLiteral("Начать с пустой таблицы"));
      tapCardTitled(QStringLiteral("Через карточку товара"));
    }
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Мои товары 2"));
    // Only the catalogue is numbered; the group inside it keeps the plain name.
    QCOMPARE(ctl->store()->Groups().value()[0].Name, std::string("Мои товары"));
    QCOMPARE(ctl->ws()->viewMode(), QStringLiteral("cards"));
  }

  void theQuickExampleSkipsAStoredModeAndShowsProgress() {
    ctl->setMode("excel");
    ctl->showStart();  // the steps take the stored mode as they are drawn
    // Keeps the largest value seen, because the progress bar may be gone by the time it is
    // checked. Declared before the timer, whose callback refers to it, so it outlives the timer.
    int highest = 0;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
      for (auto* bar : window->findChildren<QProgressBar*>()) highest = std::max(highest, bar->value());
    });
    poll.start(5);
    tapCardTitled(QStringLiteral("Быстрый пример"));
    // Keeps the event loop running while it waits.
    QTRY_VERIFY(ctl->ws() != nullptr);
    QVERIFY(uitest::settle(ctl->ws()));
    QCOMPARE(ctl->ws()->foundCount(), 50000);
    // A value of 0 would mean that no bar was seen or that it never moved.
    QVERIFY(highest > 0);
    QVERIFY(uitest::exampleBanner(ctl->ws())->isVisible());
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Пример"));
    uitest::shoot(window, QStringLiteral("example-workspace"));
  }

  void theCatalogueMenuListsTheOthersNewestFirst() {
    QVERIFY(!ctl->open(catalogFile("Первый")));
    QMenu* menu = catalogMenu(ctl, {}, QPoint(10, 10));
    QCOMPARE(uitest::menuTexts(menu), (QStringList{"Сменить каталог", "Новый каталог…", "Переименовать…", "—",
                                           "Импорт из файла…", "Экспорт в файл", "—", "Войти в аккаунт…", "—", "Удалить каталог…", "Выйти на стартовый экран",
                                           "—", "Справка", "О программе"}));
    // With a single catalogue there is nothing to switch to, so the submenu offers only a new one.
    QCOMPARE(uitest::menuTexts(menu->actions()[0]->menu()), QStringList{"Новый каталог…"});
    menu->close();

    QVERIFY(!ctl->open(catalogFile("Второй")));
    QTest::qWait(20);
    QVERIFY(!ctl->open(catalogFile("Третий")));
    menu = catalogMenu(ctl, {}, QPoint(10, 10));
    // The open catalogue, "Третий", is left out, and the other two stand newest first.
    QCOMPARE(uitest::menuTexts(menu->actions()[0]->menu()), (QStringList{"Второй", "Первый", "—", "Новый каталог…"}));
    menu->close();

    ctl->account()->keepSession("seller@example.com", "t");
    // The menu is built again after the session is set, because the earlier one was made while
    // logged out.
    menu = catalogMenu(ctl, {}, QPoint(10, 10));
    QVERIFY(uitest::menuTexts(menu).contains("Выйти из аккаунта (seller@example.com)"));
    QVERIFY(uitest::menuTexts(menu).contains("Мои каталоги в облаке…"));
    menu->close();
  }

  void renamingAndDeletingTheCatalogue() {
    // Opened only so that its name is taken; the catalogue opened next is the one renamed and
    // deleted.
    QVERIFY(!ctl->open(catalogFile("Занятое")));
    QVERIFY(!ctl->open(catalogFile("Старое")));
    auto rename = [this](const QString& to) {
      // The answer is arranged before the dialog opens. The name is captured by value because the
      // callback runs later.
      uitest::answerNextDialog([to](QDialog* d) { d->findChild<QLineEdit*>()->setText(to); });
      renameDialog(ctl);
    };
    rename(QStringLiteral("   "));
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Старое"));
    rename(QStringLiteral("Занятое"));
    // Exactly one message after two attempts: the blank name was dropped silently and only the
    // taken one was reported.
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].text, QStringLiteral("каталог «Занятое» уже есть"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Старое"));
    // A refused rename must neither move the open file nor overwrite the other.
    QVERIFY(QFile::exists(catalogFile("Занятое")) && QFile::exists(catalogFile("Старое")));
    // The spaces around the name are trimmed before it is used.
    rename(QStringLiteral(" Новое "));
    QCOMPARE(window->windowTitle(), QStringLiteral("Вемра — Новое"));
    QCOMPARE(ctl->cfg().LastCatalog, std::string("Новое.db"));
    QVERIFY(!QFile::exists(catalogFile("Старое")));

    deleteDialog(ctl);
    QCOMPARE(messages.last().title, QStringLiteral("Удалить каталог?"));
    QVERIFY(!QFile::exists(catalogFile("Новое")));
    // The write-ahead log beside the database has to go with it, or it would be left behind under
    // the old name.
    QVERIFY(!QFile::exists(catalogFile("Новое") + "-wal"));
    QCOMPARE(ctl->cfg().LastCatalog, std::string());
    QCOMPARE(title(), QStringLiteral("С чего начнём?"));
    // "Занятое" is still on disk, but no catalogue is open, so there is no table to go back to.
    QVERIFY(!button("backButton"));
  }
};

QTEST_MAIN(OnboardingTest)
#include "onboarding_test.moc"
