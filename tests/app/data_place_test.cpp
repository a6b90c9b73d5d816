// Where the program keeps its files: beside the executable when that folder takes new files, in the
// user's data folder (~/.local/share/vemra) when it does not, as for an installed program.
//
// The start-up test runs a copy of this very executable as the program (argument --as-program):
// the same start-up code as main(), then a catalogue created through the start screens. A folder's
// permission bits don't stop root, so when the tests run as root the copy runs as the user
// "nobody" (setpriv), for whom a folder of mode 0555 is truly read-only.

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app/controller.h"
#include "app/app/data_place.h"
#include "app/app/program.h"
#include "app/dialogs/message.h"
#include "app/widgets/tap_card.h"
#include "app/workspace/workspace.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

namespace {

constexpr uid_t nobody = 65534;

// The program's start, then "Создать каталог" → "Свободная таблица" → "Начать с пустой таблицы" →
// "Как в Excel", one product, and the window closed. Exit code 0 when the catalogue opened.
int runAsProgram(int argc, char** argv) {
  QApplication app(argc, argv);
  prepareApplication(app);
  int failures = 0;
  messageAnswerer = [&failures](const ShownMessage& m) {
    std::fprintf(stderr, "message: %s: %s\n", qPrintable(m.title), qPrintable(m.text));
    ++failures;
    return false;
  };
  QMainWindow window;
  window.resize(1200, 760);
  auto place = chooseDataPlace(baseDir());
  auto* ctl = new Controller(&window, place.dir);
  ctl->start();
  window.show();
  auto tap = [&window](const QString& title) {
    if (uitest::tapCardTitled(&window, title)) return true;
    std::fprintf(stderr, "no card %s\n", qPrintable(title));
    return false;
  };
  bool ok = tap(QStringLiteral("Создать каталог")) && tap(QStringLiteral("Свободная таблица")) &&
            tap(QStringLiteral("Начать с пустой таблицы")) && tap(QStringLiteral("Как в Excel"));
  ok = ok && ctl->ws() && ctl->store()->Insert(ctl->ws()->currentGroup(), "Первый товар", {}).has_value();
  std::printf("%s %s\n", place.portable ? "portable" : "user", qPrintable(place.dir));
  ctl->closeCurrent();
  return ok && failures == 0 ? 0 : 1;
}

QStringList entries(const QString& dir) {
  QStringList out;
  for (QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
       it.hasNext();) {
    out << QDir(dir).relativeFilePath(it.next());
  }
  out.sort();
  return out;
}

}  // namespace

class DataPlaceTest : public QObject {
  Q_OBJECT

 private slots:
  void theProbeCreatesAFileAndLeavesNothing() {
    QTemporaryDir dir;
    QVERIFY(acceptsNewFiles(dir.path()));
    QCOMPARE(entries(dir.path()), QStringList());
    QVERIFY(!acceptsNewFiles(dir.filePath(QStringLiteral("missing"))));
    // A file system nobody writes to, root included.
    QVERIFY(!acceptsNewFiles(QStringLiteral("/proc")));
  }

  void startUp_data() {
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("writable program folder: portable") << false;
    QTest::newRow("read-only program folder: user's data folder") << true;
  }
  void startUp() {
    QFETCH(bool, readOnly);
    QTemporaryDir root;
    const QString prog = root.filePath(QStringLiteral("prog")), home = root.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(prog) && QDir().mkpath(home));
    const QString exe = QDir(prog).filePath(QStringLiteral("vemra"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), exe));

    const bool asRoot = geteuid() == 0;
    const uid_t user = asRoot ? nobody : geteuid();
    QVERIFY(::chmod(qPrintable(root.path()), 0755) == 0);
    for (const QString& d : {prog, home}) QVERIFY(::chown(qPrintable(d), user, user) == 0 || !asRoot);
    QVERIFY(::chmod(qPrintable(prog), readOnly ? 0555 : 0755) == 0);

    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      env.remove(QString::fromLatin1(name));
    }
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(home);
    if (asRoot) {
      run.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(nobody), QStringLiteral("--regid=%1").arg(nobody),
                                            QStringLiteral("--clear-groups"), QStringLiteral("--"), exe,
                                            QStringLiteral("--as-program")});
    } else {
      run.start(exe, {QStringLiteral("--as-program")});
    }
    QVERIFY(run.waitForFinished(600000));
    const QByteArray said = run.readAllStandardOutput() + run.readAllStandardError();
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, said.constData());

    const QString userData = home + QStringLiteral("/.local/share/vemra");
    const QStringList written{QStringLiteral("catalogs"), QStringLiteral("catalogs/Мои товары.db"),
                              QStringLiteral("vemra.json")};
    if (readOnly) {
      QCOMPARE(entries(prog), QStringList{QStringLiteral("vemra")});
      QCOMPARE(entries(userData), written);
      QVERIFY(said.startsWith("user " + userData.toUtf8()));
    } else {
      QStringList beside = QStringList(written) << QStringLiteral("vemra");
      beside.sort();
      QCOMPARE(entries(prog), beside);
      QVERIFY(!QFileInfo::exists(userData));
      QVERIFY(said.startsWith("portable " + prog.toUtf8()));
    }
    QFile cfg(QDir(readOnly ? userData : prog).filePath(QStringLiteral("vemra.json")));
    QVERIFY(cfg.open(QIODevice::ReadOnly));
    QVERIFY(cfg.readAll().contains("\"last_catalog\": \"Мои товары.db\""));
    QVERIFY(::chmod(qPrintable(prog), 0755) == 0);  // so the temporary folder can be removed
  }
};

int main(int argc, char** argv) {
  if (argc >= 2 && qstrcmp(argv[argc - 1], "--as-program") == 0) return runAsProgram(argc, argv);
  QApplication app(argc, argv);
  DataPlaceTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "data_place_test.moc"
