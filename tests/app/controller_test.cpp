// Start-up and opening catalogues, with real files in a temporary directory.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QtTest>

#include "app/app/controller.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/workspace/workspace.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

class ControllerTest : public QObject {
  Q_OBJECT

  QList<shownMessage> messages;

  struct Program {
    QTemporaryDir dir;
    QMainWindow window;
    controller* ctl = nullptr;
    void start() {
      ctl = new controller(&window, dir.path());
      ctl->start();
    }
    QString catalog(const QString& name) const { return QDir(dir.path()).filePath("catalogs/" + name); }
    bool onStartScreen() { return uitest::visibleStep(&window) != nullptr; }
  };

  static QByteArray readAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }

 private slots:
  void initTestCase() {
    applyDarkTheme(*qApp);
    vemra::uitest::recordMessages(messages);
  }
  void init() { messages.clear(); }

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
    QCOMPARE(p.ctl->ws()->gid, second);
    QCOMPARE(p.ctl->ws()->mode, QStringLiteral("excel"));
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
      p.ctl = new controller(&p.window, p.dir.path());
      QVERIFY(!p.ctl->open(p.catalog("К.db")));
      QCOMPARE(p.ctl->ws()->gid, first);
    }
  }

  void aCatalogueWithoutGroupsGetsOne() {
    Program p;
    p.ctl = new controller(&p.window, p.dir.path());
    QVERIFY(!p.ctl->open(p.catalog("Новый.db")));
    auto groups = p.ctl->store()->Groups().value();
    QCOMPARE(groups.size(), size_t(1));
    QCOMPARE(groups[0].Name, std::string("Мои товары"));
    QCOMPARE(p.ctl->cfg().LastCatalog, std::string("Новый.db"));
  }

  // A file that can't be opened as a catalogue gives one error, stays byte for byte as it was, and
  // leaves no table of a closed catalogue on screen.
  void aCatalogueThatCannotBeOpenedGivesAnErrorAndStaysUntouched_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("cause");
    QTest::newRow("damaged") << "damaged" << "file is not a database";
    QTest::newRow("read-only") << "read-only" << "";
  }
  void aCatalogueThatCannotBeOpenedGivesAnErrorAndStaysUntouched() {
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    if (kind == "read-only" && geteuid() == 0) QSKIP("root writes to read-only files");
    Program p;
    p.ctl = new controller(&p.window, p.dir.path());
    QVERIFY(!p.ctl->open(p.catalog("Хороший.db")));  // something on screen first
    QString path = p.catalog("Плохой.db");
    if (kind == "damaged") {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(4096, '\x5a'));
    } else {
      { auto st = Open(path.toStdString()); }
      QFile::setPermissions(path, QFile::ReadOwner);
    }
    QByteArray before = readAll(path);
    messages.clear();
    QVERIFY(p.ctl->open(path).has_value());
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].kind, MessageKind::Error);
    if (!cause.isEmpty()) QVERIFY2(messages[0].text.contains(cause), qPrintable(messages[0].text));
    QCOMPARE(readAll(path), before);
    QVERIFY(!p.ctl->store());
    QVERIFY(p.onStartScreen());
  }
};

QTEST_MAIN(ControllerTest)
#include "controller_test.moc"
