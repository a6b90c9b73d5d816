// Start-up and opening catalogues, with real files in a temporary directory.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "app/app/controller.h"
#include "app/common/background.h"
#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/tab_button.h"
#include "app/workspace/workspace.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

class ControllerTest : public QObject {
  Q_OBJECT

  QList<ShownMessage> messages;
  bool answer = true;  // to every confirmation

  struct Program {
    QTemporaryDir dir;
    QMainWindow window;
    Controller* ctl = nullptr;
    void start() {
      ctl = new Controller(&window, dir.path());
      ctl->start();
    }
    QString catalog(const QString& name) const { return QDir(dir.path()).filePath("catalogs/" + name); }
    bool onStartScreen() { return uitest::visibleStep(&window) != nullptr; }
  };

  static QStringList tabTexts(Workspace* ws) {
    QStringList out;
    for (int i = 0; i < uitest::groupTabs(ws)->count(); ++i) {
      if (auto* tab = qobject_cast<TabButton*>(uitest::groupTabs(ws)->itemAt(i)->widget())) out << tab->text();
    }
    return out;
  }

  static QByteArray readAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }

  static void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

  // A closed catalogue with one group of example products.
  static void makeCatalogue(const QString& path, int64_t products) {
    QDir().mkpath(QFileInfo(path).path());
    auto st = std::move(Open(path.toStdString()).value());
    int64_t group = st->CreateGroup("Пример", "example").value();
    QVERIFY(st->SeedExample(group, products, nullptr).has_value());
    QVERIFY(st->Close().has_value());
  }

  // Makes every leaf of the products table past the first few claim a single row: the file still
  // opens, and most products are silently out of reach.
  static void damageProducts(const QString& path) {
    std::vector<int64_t> leaves;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name='products' AND pagetype='leaf' ORDER BY pageno",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) leaves.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    QVERIFY(leaves.size() > 4);
    QByteArray bytes = readAll(path);
    for (size_t i = leaves.size() / 2; i < leaves.size(); i += 3) {
      qsizetype at = static_cast<qsizetype>(leaves[i] - 1) * 4096;
      bytes[at + 3] = 0;
      bytes[at + 4] = 1;
    }
    writeAll(path, bytes);
  }

 private slots:
  void initTestCase() {
    applyDarkTheme(*qApp);
    vemra::uitest::recordMessages(messages, answer);
  }
  void init() {
    messages.clear();
    answer = true;
  }

  void aFirstStartShowsTheStartScreen() {
    Program p;
    p.start();
    p.window.show();
    QVERIFY(p.onStartScreen());
    QCOMPARE(p.window.windowTitle(), QStringLiteral("Вемра"));
    QCOMPARE(p.ctl->cfg().PageSize, 100);
    QCOMPARE(p.ctl->cfg().Mode, std::string());
    QVERIFY(QDir(p.dir.filePath("catalogs")).exists());
  }

  void aDeletedLastCatalogueLeadsQuietlyToTheStartScreen() {
    Program p;
    Config cfg;
    cfg.LastCatalog = "Пропал.db";
    cfg.PageSize = -5;
    QVERIFY(cfg.Save(p.dir.filePath("vemra.json").toStdString()).has_value());
    p.start();
    QVERIFY(p.onStartScreen());
    QVERIFY(messages.isEmpty());
    QCOMPARE(p.ctl->cfg().PageSize, 100);  // a negative size counts as unset
  }

  void reopensTheLastCatalogueAtItsLastGroup() {
    Program p;
    QDir().mkpath(p.dir.filePath("catalogs"));
    int64_t second = 0;
    {
      auto st = std::move(Open(p.catalog("Ароматы.db").toStdString()).value());
      st->CreateGroup("Первая", "");
      second = st->CreateGroup("Вторая", "perfume").value();
      st->SetSetting("last_group", std::to_string(second));
    }
    Config cfg;
    cfg.LastCatalog = "Ароматы.db";
    QVERIFY(cfg.Save(p.dir.filePath("vemra.json").toStdString()).has_value());
    p.start();
    QVERIFY(p.ctl->ws());
    QCOMPARE(p.window.windowTitle(), QStringLiteral("Вемра — Ароматы"));
    QCOMPARE(p.ctl->ws()->currentGroup(), second);
    QCOMPARE(p.ctl->ws()->viewMode(), QStringLiteral("excel"));
    QCOMPARE(p.ctl->cfg().Mode, std::string());  // the configuration keeps its empty mode
  }

  void aMissingOrBrokenLastGroupShowsTheFirst() {
    for (const char* last : {"999", "abc", ""}) {
      Program p;
      QDir().mkpath(p.dir.filePath("catalogs"));
      int64_t first = 0;
      {
        auto st = std::move(Open(p.catalog("К.db").toStdString()).value());
        first = st->CreateGroup("Первая", "").value();
        st->CreateGroup("Вторая", "");
        st->SetSetting("last_group", last);
      }
      QVERIFY(!p.ctl);
      p.ctl = new Controller(&p.window, p.dir.path());
      QVERIFY(!p.ctl->open(p.catalog("К.db")));
      QCOMPARE(p.ctl->ws()->currentGroup(), first);
    }
  }

  // The configuration and the group shown last are written off the window's thread, one write
  // after another: whatever the user chose last is on disk once the program ends, however quickly
  // the choices came.
  void theLastChoicesAreOnDiskWhenTheProgramEnds() {
    Program p;
    const QString path = p.catalog("Два.db");
    QDir().mkpath(p.dir.filePath("catalogs"));
    int64_t first = 0, second = 0;
    {
      auto st = std::move(Open(path.toStdString()).value());
      first = st->CreateGroup("Первая", "").value();
      second = st->CreateGroup("Вторая", "").value();
    }
    p.ctl = new Controller(&p.window, p.dir.path());
    QVERIFY(!p.ctl->open(path));
    QVERIFY(uitest::settle(p.ctl->ws()));
    QCOMPARE(p.ctl->ws()->currentGroup(), first);
    for (int64_t size : {50, 200, 100, 200}) p.ctl->setPageSize(size);
    p.ctl->setMode("cards");
    p.ctl->setLastFolder("/tmp/последняя");
    p.ctl->ws()->loadGroup(second);
    delete p.ctl;  // the program ends at once
    p.ctl = nullptr;

    Config cfg = LoadConfig(p.dir.filePath("vemra.json").toStdString());
    QCOMPARE(cfg.PageSize, int64_t(200));
    QCOMPARE(cfg.Mode, std::string("cards"));
    QCOMPARE(cfg.LastFolder, std::string("/tmp/последняя"));
    QCOMPARE(cfg.LastCatalog, std::string("Два.db"));
    p.ctl = new Controller(&p.window, p.dir.path());
    QVERIFY(!p.ctl->open(path));
    QCOMPARE(p.ctl->ws()->currentGroup(), second);
  }

  // A load and a count that have not ended yet (background tasks held back) do not hold up the
  // window: the workspace is on screen at once, the status line says it loads and the big group's
  // tab waits for its count; the page and the count follow when the tasks run.
  void openingShowsTheWindowBeforeTheLoadEnds() {
    Program p;
    const int64_t big = tabsCountAtOnce + 1;
    makeCatalogue(p.catalog("Большой.db"), big);
    makeCatalogue(p.catalog("Прежний.db"), 3);
    p.ctl = new Controller(&p.window, p.dir.path());
    p.window.show();
    QVERIFY(!p.ctl->open(p.catalog("Прежний.db")));
    QVERIFY(uitest::settle(p.ctl->ws()));

    std::vector<std::function<void()>> held;
    auto realBackground = runBackground;
    auto restore = qScopeGuard([&] { runBackground = realBackground; });  // however the test ends
    runBackground = [&held](std::function<void()> fn) { held.push_back(std::move(fn)); };
    QVERIFY(!p.ctl->open(p.catalog("Большой.db")));
    QCoreApplication::processEvents();  // the window paints
    Workspace* ws = p.ctl->ws();
    QCOMPARE(qobject_cast<QStackedWidget*>(p.window.centralWidget())->currentWidget(), ws->root());
    QVERIFY(ws->root()->isVisible());
    QCOMPARE(uitest::statusLine(ws)->text(), QStringLiteral("Загрузка…"));
    QCOMPARE(tabTexts(ws), QStringList{QStringLiteral("Пример  ·  …")});
    QVERIFY(ws->page().empty());

    runBackground = realBackground;
    for (auto& task : held) runBackground(std::move(task));
    held.clear();
    QTRY_VERIFY(uitest::statusLine(ws)->text().startsWith(QStringLiteral("Найдено: %1 · ").arg(fmtInt(big))));
    QTRY_COMPARE(tabTexts(ws), QStringList{QStringLiteral("Пример  ·  %1").arg(fmtInt(big))});
    QCOMPARE(ws->page().size(), size_t(100));
  }

  // Reopening lets the earlier copy close in the background; whatever needs the file closed (a
  // rename, a deletion) closes that copy too, even while its task has not run.
  void closingWaitsForNoTaskToCloseTheFile() {
    Program p;
    QString path = p.catalog("Пример.db");
    makeCatalogue(path, 3);
    p.ctl = new Controller(&p.window, p.dir.path());
    QVERIFY(!p.ctl->open(path));
    QVERIFY(uitest::settle(p.ctl->ws()));

    std::vector<std::function<void()>> held;
    auto realBackground = runBackground;
    auto restore = qScopeGuard([&] { runBackground = realBackground; });  // however the test ends
    runBackground = [&held](std::function<void()> fn) { held.push_back(std::move(fn)); };
    QVERIFY(!p.ctl->open(path));
    QVERIFY(QFile::exists(path + "-wal"));  // open: the file's log stays until its last connection closes
    p.ctl->closeCurrent();
    QVERIFY2(!QFile::exists(path + "-wal"), "a copy of the catalogue is still open");
    runBackground = realBackground;
    for (auto& task : held) task();  // on a closed catalogue: nothing to do, no crash
  }

  void aCatalogueWithoutGroupsGetsOne() {
    Program p;
    p.ctl = new Controller(&p.window, p.dir.path());
    QVERIFY(!p.ctl->open(p.catalog("Новый.db")));
    auto groups = p.ctl->store()->Groups().value();
    QCOMPARE(groups.size(), size_t(1));
    QCOMPARE(groups[0].Name, std::string("Мои товары"));
    QCOMPARE(p.ctl->cfg().LastCatalog, std::string("Новый.db"));
  }

  // A file that can't be opened as a catalogue, or whose groups can't be read or made, gives one
  // error and stays byte for byte as it was; the catalogue open before stays open and on screen,
  // and with nothing open the start screen shows, never the table of a closed catalogue.
  void aCatalogueThatCannotBeOpenedGivesAnErrorAndStaysUntouched_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");
    QTest::newRow("damaged") << "damaged" << "файл не похож на каталог";
    QTest::newRow("read-only") << "read-only" << "";
    QTest::newRow("groups unreadable") << "groups unreadable" << "не читается список групп";
    QTest::newRow("no group can be made") << "no group can be made" << "не создаётся первая группа";
  }
  void aCatalogueThatCannotBeOpenedGivesAnErrorAndStaysUntouched() {
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    if (kind == "read-only" && geteuid() == 0) QSKIP("root writes to read-only files");
    Program p;
    p.ctl = new Controller(&p.window, p.dir.path());
    p.window.show();
    QString good = p.catalog("Хороший.db");
    QVERIFY(!p.ctl->open(good));  // something on screen first
    QString path = p.catalog("Плохой.db");
    auto sql = [&path](const char* statements) {
      sqlite3* db = nullptr;
      QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
      QCOMPARE(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    };
    if (kind == "damaged") {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(4096, '\x5a'));
    } else {
      { auto st = Open(path.toStdString()); }
      if (kind == "read-only") QFile::setPermissions(path, QFile::ReadOwner);
      // Another program's hand in the file: the list of groups reads no more, or no group goes in.
      if (kind == "groups unreadable") sql("ALTER TABLE item_groups RENAME COLUMN sort TO place");
      if (kind == "no group can be made") {
        sql("CREATE TRIGGER no_groups BEFORE INSERT ON item_groups BEGIN SELECT RAISE(ABORT, 'no'); END");
      }
    }
    QByteArray before = readAll(path);
    messages.clear();
    QVERIFY(p.ctl->open(path).has_value());
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].kind, MessageKind::Error);
    if (!cause.isEmpty()) QVERIFY2(messages[0].text.contains(cause), qPrintable(messages[0].text));
    QCOMPARE(readAll(path), before);

    // The catalogue open before is still open, on screen and usable.
    QCOMPARE(p.ctl->path(), good);
    QVERIFY(p.ctl->store());
    QVERIFY(!p.onStartScreen());
    QCOMPARE(p.window.windowTitle(), QStringLiteral("Вемра — Хороший"));
    QVERIFY(p.ctl->ws()->store().Insert(p.ctl->ws()->currentGroup(), "После ошибки", {}).has_value());
    QVERIFY(uitest::settle(p.ctl->ws()));
    QCOMPARE(p.ctl->ws()->model()->cellText(1, 0), QStringLiteral("После ошибки"));

    // With nothing open (closed for a rename, say) the start screen shows.
    p.ctl->closeCurrent();
    messages.clear();
    QVERIFY(p.ctl->open(path).has_value());
    QCOMPARE(messages.size(), 1);
    QVERIFY(!p.ctl->store());
    QVERIFY(p.onStartScreen());
  }

  // Configuration files the program did not write: each is read without trust at start-up. Nothing
  // outside the catalogs directory is opened, nothing is changed, and the start never stops,
  // hangs or runs out of memory.
  void hostileConfigurationFiles() {
    struct Case {
      const char* what;
      std::function<void(const QString& base)> make;  // writes vemra.json (and what it names)
      bool opensCatalogue = false;
      int64_t pageSize = 100;
    };
    auto json = [](const QByteArray& text) {
      return [text](const QString& base) { writeAll(QDir(base).filePath("vemra.json"), text); };
    };
    auto lastCatalog = [](const QString& name) {
      return [name](const QString& base) {
        Config cfg;
        cfg.LastCatalog = name.toStdString();
        QVERIFY(cfg.Save(QDir(base).filePath("vemra.json").toStdString()).has_value());
      };
    };
    auto withCatalogue = [](std::function<void(const QString&)> then) {
      return [then](const QString& base) {
        makeCatalogue(QDir(base).filePath("catalogs/Свой.db"), 30);
        then(base);
      };
    };
    const QString outside = QStringLiteral("outside/Чужой.db");
    std::vector<Case> cases = {
        {"no configuration file", [](const QString&) {}},
        {"the last catalogue was deleted", lastCatalog("Пропал.db")},
        {"not JSON", json("{\"last_catalog\": \"Свой.db\",")},
        {"not an object", json("[\"Свой.db\"]")},
        {"members of the wrong kind", json("{\"last_catalog\": 7, \"page_size\": \"100\", \"mode\": null}")},
        {"an absolute path to a catalogue outside", [&](const QString& base) {
           lastCatalog(QDir(base).filePath(outside))(base);
         }},
        {"a relative path out of the directory", lastCatalog("../" + outside)},
        {"a path through a subdirectory", [&](const QString& base) {
           makeCatalogue(QDir(base).filePath("catalogs/sub/Вложенный.db"), 1);
           lastCatalog("sub/Вложенный.db")(base);
         }},
        {"the directory itself", lastCatalog("..")},
        {"a directory named like a catalogue", [&](const QString& base) {
           QDir().mkpath(QDir(base).filePath("catalogs/Папка.db"));
           lastCatalog("Папка.db")(base);
         }},
        {"a FIFO named like a catalogue", [&](const QString& base) {
           QDir().mkpath(QDir(base).filePath("catalogs"));
           QCOMPARE(::mkfifo(QDir(base).filePath("catalogs/Труба.db").toUtf8().constData(), 0600), 0);
           lastCatalog("Труба.db")(base);
         }},
        {"vemra.json is a directory", [](const QString& base) { QDir().mkpath(QDir(base).filePath("vemra.json")); }},
        {"vemra.json is a FIFO", [](const QString& base) {
           QCOMPARE(::mkfifo(QDir(base).filePath("vemra.json").toUtf8().constData(), 0600), 0);
         }},
        {"vemra.json links to /dev/zero", [](const QString& base) {
           QVERIFY(QFile::link("/dev/zero", QDir(base).filePath("vemra.json")));
         }},
        {"vemra.json of several megabytes", json("{\"last_catalog\": \"Свой.db\", \"pad\": \"" +
                                                 QByteArray(3 << 20, 'x') + "\"}")},
        {"the largest page size", withCatalogue(json("{\"last_catalog\": \"Свой.db\", \"page_size\": "
                                                     "9223372036854775807}")),
         true, MaxPageSize},
        {"a negative page size", withCatalogue(json("{\"last_catalog\": \"Свой.db\", \"page_size\": "
                                                    "-9223372036854775807}")),
         true, 100},
    };
    for (const auto& c : cases) {
      messages.clear();
      Program p;
      makeCatalogue(p.dir.filePath(outside), 5);
      const QByteArray outsideBefore = readAll(p.dir.filePath(outside));
      c.make(p.dir.path());
      const QString cfgPath = p.dir.filePath("vemra.json");
      const bool regularConfig = QFileInfo(cfgPath).isFile() && !QFileInfo(cfgPath).isSymLink();
      const QByteArray cfgBefore = regularConfig ? readAll(cfgPath) : QByteArray();

      p.start();
      p.window.show();
      QVERIFY2(messages.isEmpty(), c.what);
      QCOMPARE(p.ctl->cfg().PageSize, c.pageSize);
      if (c.opensCatalogue) {
        QVERIFY2(p.ctl->ws(), c.what);
        QVERIFY(vemra::uitest::settle(p.ctl->ws()));
        QCOMPARE(p.ctl->ws()->rowsPerPage(), c.pageSize);
        QCOMPARE(p.ctl->ws()->pages(), int64_t(1));
        QCOMPARE(p.ctl->ws()->page().size(), size_t(30));
      } else {
        QVERIFY2(p.onStartScreen(), c.what);
        QVERIFY2(!p.ctl->store(), c.what);
        if (regularConfig) QVERIFY2(readAll(cfgPath) == cfgBefore, c.what);  // left as it was
      }
      QVERIFY2(readAll(p.dir.filePath(outside)) == outsideBefore, c.what);
      QVERIFY2(!QFile::exists(p.dir.filePath(outside) + "-wal"), c.what);
      QVERIFY2(!QFile::exists(p.dir.filePath("catalogs/sub/Вложенный.db-wal")), c.what);
    }
  }

  // The damage check reads the whole file right after it opens: it runs only on a processor no
  // other work wants, so it never takes a core from the user's first paste or import. The tasks
  // the window waits for keep their ordinary share.
  void checksNobodyWaitsForRunOnIdleProcessorsOnly() {
    std::atomic<int> idle{-1}, ordinary{-1};
    runWhenIdle([&](std::stop_token) { idle = sched_getscheduler(0); });
    runBackground([&] { ordinary = sched_getscheduler(0); });
    QVERIFY2(vemra::uitest::waitUntil([&] { return idle != -1 && ordinary != -1; }),
             vemra::uitest::gaveUp("both tasks to run"));
    QCOMPARE(idle.load(), SCHED_IDLE);
    QCOMPARE(ordinary.load(), SCHED_OTHER);
  }

  // A damaged catalogue that still opens is reported once its first page is on screen; saving it
  // makes a new catalogue of what could be read and opens that.
  void aDamagedCatalogueThatOpensIsReportedAndSaved() {
    Program p;
    QString path = p.catalog("Битый.db");
    makeCatalogue(path, 3001);
    damageProducts(path);
    Config cfg;
    cfg.LastCatalog = "Битый.db";
    QVERIFY(cfg.Save(p.dir.filePath("vemra.json").toStdString()).has_value());

    p.start();
    QVERIFY(p.ctl->ws());
    QVERIFY2(
        vemra::uitest::waitUntil([&] { return p.ctl->path().endsWith(QStringLiteral("Битый (восстановлен).db")); }),
        vemra::uitest::gaveUp("the damaged catalogue to be reported, saved as «Битый (восстановлен)» and opened"));
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].kind, MessageKind::Confirm);
    QCOMPARE(messages[0].title, QStringLiteral("Каталог повреждён"));
    QVERIFY(messages[0].text.contains(QStringLiteral("«Битый»")));
    QCOMPARE(messages[1].kind, MessageKind::Information);
    QCOMPARE(messages[1].title, QStringLiteral("Каталог сохранён"));
    QCOMPARE(p.window.windowTitle(), QStringLiteral("Вемра — Битый (восстановлен)"));
    QVERIFY(vemra::uitest::settle(p.ctl->ws()));
    QVERIFY(p.ctl->ws()->foundCount() > 0);
    QVERIFY(messages[1].text.contains(fmtInt(p.ctl->ws()->foundCount())));
    QCOMPARE(p.ctl->store()->FindDamage().value(), std::string());
    QVERIFY(QFile::exists(path));  // the damaged file stays for the user to decide on

    // Declined: the damaged catalogue stays open and nothing is made.
    messages.clear();
    answer = false;
    QVERIFY(!p.ctl->open(path));
    QVERIFY2(vemra::uitest::waitUntil([&] { return !messages.isEmpty(); }),
             vemra::uitest::gaveUp("the damage to be reported when the damaged catalogue is opened again"));
    QTest::qWait(100);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(p.ctl->path(), path);
    QCOMPARE(ListCatalogs(p.ctl->dir().toStdString()).value().size(), size_t(2));
  }
};

QTEST_MAIN(ControllerTest)
#include "controller_test.moc"
