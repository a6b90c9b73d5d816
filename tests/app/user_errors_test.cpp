// Failures of SQLite and of the connection reach the user in Russian wherever they are shown: in a
// message box and in a dialog's message line, never as the library's English text.

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QtTest>
#include <sqlite3.h>

#include "app/app/controller.h"
#include "app/cloudui/account.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/workspace/workspace.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

namespace {

// Another program in the middle of writing to the catalogue: it holds the write lock until it is
// destroyed.
class OtherWriter {
 public:
  // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write.
  // The result of opening is not kept: a connection that failed to open fails this statement too,
  // and ok() then says false.
  explicit OtherWriter(const QString& path) {
    sqlite3_open(path.toUtf8().constData(), &db_);
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Nothing was written inside the transaction, so rolling it back only releases the lock and
  // leaves the catalogue as it was.
  ~OtherWriter() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  // Checked before the write under test: without the lock that write would meet no obstacle and no
  // message would come.
  bool ok() const { return ok_; }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// Travels through the data table as an int and is cast back in the switch.
enum class Where { CellsWritten, LinesPasted, Login };

}  // namespace

class UserErrorsTest : public QObject {
  Q_OBJECT

  QList<ShownMessage> messages;

 private slots:
  void initTestCase() {
    applyDarkTheme(*qApp);
    // The handler keeps a reference to this list for the whole run, so the test clears it before
    // counting.
    uitest::recordMessages(messages);
  }

  void failuresAreShownAsRussianSentences_data() {
    QTest::addColumn<int>("where");
    QTest::addColumn<QString>("russian");   // the sentence the user must read
    QTest::addColumn<QString>("english");   // the library's own text, never shown
    const QString busy = QStringLiteral("каталог занят другой программой — подождите немного и повторите");
    // "locked" comes from SQLite's own "database is locked".
    QTest::newRow("cells written while another program writes") << int(Where::CellsWritten) << busy
                                                                 << QStringLiteral("locked");
    QTest::newRow("lines pasted while another program writes") << int(Where::LinesPasted) << busy
                                                               << QStringLiteral("locked");
    // The first letter is left out of "onnect" so that it matches both "Connection" and "connect".
    QTest::newRow("login to a server that takes no connections")
        << int(Where::Login) << QStringLiteral("сервер 127.0.0.1 не принимает соединения")
        << QStringLiteral("onnect");
  }

  void failuresAreShownAsRussianSentences() {
    QFETCH(int, where);
    QFETCH(QString, russian);
    QFETCH(QString, english);
    messages.clear();
    // Declared before the window, so it is destroyed after it: the folder is removed only once the
    // window is gone.
    QTemporaryDir dir;
    QMainWindow window;
    auto* ctl = new Controller(&window, dir.path());
    ctl->start();
    window.show();
    QString path = QDir(dir.path()).filePath("catalogs/Ароматы.db");
    QDir().mkpath(QDir(dir.path()).filePath("catalogs"));
    {
      // The inner block ends this store's life before the controller opens the same path.
      auto st = std::move(Open(path.toStdString()).value());
      int64_t group = st->CreateGroup("Ароматы", "perfume").value();
      QVERIFY(st->Insert(group, "Chanel Bleu 100 мл", {}).has_value());
    }
    QVERIFY(!ctl->open(path));
    Workspace* ws = ctl->ws();
    // The first page is on screen before the lock is taken, so the only work that meets the lock
    // is the write under test.
    QVERIFY(uitest::settle(ws));

    QString shown;
    switch (Where(where)) {
      case Where::CellsWritten: {
        // Lives to the end of the case, and its destructor frees the lock even when a check
        // returns early.
        OtherWriter other(path);
        QVERIFY(other.ok());
        // The message is counted on the next line with no wait, so the failure has to be reported
        // before this call returns.
        ws->writeCells({{1, 0, QStringLiteral("Dior Sauvage")}}, QStringLiteral("правка"));
        QCOMPARE(messages.size(), 1);
        shown = messages.first().text;
        break;
      }
      case Where::LinesPasted: {
        OtherWriter other(path);
        QVERIFY(other.ok());
        ws->pasteIntoDraft({{QStringLiteral("Dior Sauvage 100 мл")}}, 0);
        QCOMPARE(messages.size(), 1);
        shown = messages.first().text;
        break;
      }
      case Where::Login: {
        uitest::LoginAnswerer logins;
        // Queued by hand because loginWith fills no server field, and this case depends on the
        // address.
        logins.answers.push_back([](QDialog* d) {
          d->findChild<QLineEdit*>(QStringLiteral("email"))->setText(QStringLiteral("anna@example.com"));
          d->findChild<QLineEdit*>(QStringLiteral("password"))->setText(QStringLiteral("secret"));
          d->findChild<QLineEdit*>(QStringLiteral("server"))->setText(QStringLiteral("http://127.0.0.1:1"));
          d->accept();
        });
        ctl->account()->loginDialog({}, {});
        // The first dialog gets the queued answer. The second finds the queue empty and is
        // cancelled, but its message line has been recorded by then, and that is the text checked
        // below.
        QTRY_COMPARE(logins.messages.size(), 2);  // asked again, with what went wrong
        shown = logins.messages.last();
        break;
      }
    }
    QVERIFY2(shown.contains(russian), qPrintable(shown));
    QVERIFY2(!shown.contains(english), qPrintable(shown));
  }
};

QTEST_MAIN(UserErrorsTest)
#include "user_errors_test.moc"
