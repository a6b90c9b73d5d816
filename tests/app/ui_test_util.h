#pragma once
// Helpers shared by the UI tests: typing any alphabet, waiting for the table, screenshots.

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <deque>
#include <functional>

#include "app/app/controller.h"
#include "app/common/background.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/tap_card.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"

// A wait in these tests ends as soon as what it waits for holds, or as soon as the program has
// finished its work without it: a broken rule fails within seconds and says what was expected.
// Work the program is still doing (a synchronisation, a first load under the sanitizers on a busy
// machine) is waited for as long as it lasts, up to the hang limit. See uitest::waitUntil.
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr)                                           \
  do {                                                              \
    vemra::uitest::waitUntil([&] { return bool(expr); });           \
    QVERIFY2((expr), vemra::uitest::gaveUp("'" #expr "' to hold")); \
  } while (false)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression)             \
  do {                                                    \
    vemra::uitest::waitUntil([&] { return bool(expr); }); \
    QVERIFY2((expr), (messageExpression));                \
  } while (false)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected)                                \
  do {                                                              \
    vemra::uitest::waitUntil([&] { return (expr) == (expected); }); \
    QCOMPARE((expr), (expected));                                   \
  } while (false)

namespace vemra::uitest {

// How long the program may sit idle, none of its tasks running and its window answering at once,
// before a result it has not shown is taken as never coming. Its own timers (a debounce of
// 150 ms, a look at the file every second) fire well within it.
inline constexpr int idleGraceMs = 5000;
// The most any wait lasts while the program is at work: a hang limit, not a speed expectation.
inline constexpr int hangLimitMs = 180000;

// Waits until done() holds and gives its last answer. Gives up once the program has been idle for
// idleGraceMs in all (time with a task running, or with the window's thread busy, does not count)
// or after hangLimitMs.
inline bool waitUntil(const std::function<bool()>& done) {
  QElapsedTimer total;
  total.start();
  qint64 idle = 0;
  for (;;) {
    const bool working = ui::unfinishedTasks() > 0;
    QElapsedTimer step;
    step.start();
    if (QTest::qWaitFor(done, 50)) return true;
    // A step that took long had the window's thread at work.
    if (!working && step.elapsed() < 200) idle += step.elapsed();
    if (idle >= idleGraceMs || total.elapsed() >= hangLimitMs) return done();
  }
}

// The failure message of a wait that gave up: what was expected, and that it did not come.
inline const char* gaveUp(const char* expected) {
  static thread_local QByteArray text;
  text = QByteArray("expected ") + expected + " once the program had done its work; it finished without it";
  return text.constData();
}

// Types text key by key, any alphabet (QTest::keyClicks knows only ASCII).
inline void typeText(QWidget* w, const QString& text) {
  for (QChar ch : text) {
    Qt::Key key = ch == QLatin1Char(' ') ? Qt::Key_Space : Qt::Key_unknown;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(w, &release);
  }
}

// The widgets of the open screen, found by their object names; a missing one fails the run.
template <class W>
W* widgetOf(ui::Workspace* ws, const char* name) {
  W* w = ws->root()->findChild<W*>(QString::fromLatin1(name));
  if (w == nullptr) qFatal("the screen has no widget named %s", name);
  return w;
}
inline QTableView* productTable(ui::Workspace* ws) { return widgetOf<QTableView>(ws, "productTable"); }
inline QLineEdit* searchField(ui::Workspace* ws) { return widgetOf<QLineEdit>(ws, "searchField"); }
inline QComboBox* filterColumn(ui::Workspace* ws) { return widgetOf<QComboBox>(ws, "filterColumn"); }
inline QLineEdit* filterValue(ui::Workspace* ws) { return widgetOf<QLineEdit>(ws, "filterValue"); }
inline QPushButton* modeButton(ui::Workspace* ws) { return widgetOf<QPushButton>(ws, "modeButton"); }
inline QLabel* statusLine(ui::Workspace* ws) { return widgetOf<QLabel>(ws, "statusLine"); }
inline QLabel* pageLabel(ui::Workspace* ws) { return widgetOf<QLabel>(ws, "pageLabel"); }
inline QWidget* bottomBar(ui::Workspace* ws) { return widgetOf<QWidget>(ws, "bottomBar"); }
inline QLayout* groupTabs(ui::Workspace* ws) { return widgetOf<QWidget>(ws, "groupTabs")->layout(); }
inline QPushButton* cloudButton(ui::Workspace* ws) { return widgetOf<QPushButton>(ws, "cloudButton"); }
inline QPushButton* catalogButton(ui::Workspace* ws) { return widgetOf<QPushButton>(ws, "catalogButton"); }
inline QPushButton* addButton(ui::Workspace* ws) { return widgetOf<QPushButton>(ws, "addButton"); }
inline QComboBox* pageSizeBox(ui::Workspace* ws) { return widgetOf<QComboBox>(ws, "pageSize"); }
inline QWidget* emptyHint(ui::Workspace* ws) { return widgetOf<QWidget>(ws, "emptyHint"); }
inline QWidget* exampleBanner(ui::Workspace* ws) { return widgetOf<QWidget>(ws, "exampleBanner"); }
inline QLabel* bannerText(ui::Workspace* ws) { return widgetOf<QLabel>(ws, "bannerText"); }

// Dialogs are not shown: each message is appended to `into`, and confirmations get `answer`
// (read when asked, so a test may change it).
inline void recordMessages(QList<ui::ShownMessage>& into, const bool& answer) {
  ui::messageAnswerer = [&into, &answer](const ui::ShownMessage& m) {
    into << m;
    return answer;
  };
}
inline void recordMessages(QList<ui::ShownMessage>& into) {
  static const bool yes = true;
  recordMessages(into, yes);
}

// Runs one fresh query and waits until its page is on screen.
inline bool settle(ui::Workspace* ws) {
  QTest::qWait(200);  // past the debounce
  QSignalSpy shown(ws, &ui::Workspace::pageShown);
  ws->reload();
  return waitUntil([&] { return shown.count() >= 1; });
}

// The onboarding step on show in window, if any.
inline QWidget* visibleStep(QWidget* window) {
  for (auto* s : window->findChildren<QWidget*>(QStringLiteral("stepScreen"))) {
    if (s->isVisibleTo(window)) return s;
  }
  return nullptr;
}

// Clicks the card of the visible step whose title or text is `text`; false when there is none.
inline bool tapCardTitled(QWidget* window, const QString& text) {
  QWidget* step = visibleStep(window);
  if (!step) return false;
  for (auto* card : step->findChildren<ui::TapCard*>()) {
    for (auto* label : card->findChildren<QLabel*>()) {
      if (label->text() == text) {
        QTest::mouseClick(card, Qt::LeftButton);
        return true;
      }
    }
  }
  return false;
}

// A menu's entries as shown, a separator as "—".
inline QStringList menuTexts(QMenu* menu) {
  QStringList out;
  for (auto* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("—") : a->text());
  return out;
}

// The menu's entry with this text, or nothing.
inline QAction* menuAction(QMenu* menu, const QString& text) {
  for (auto* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

// Hands the next modal dialog to fn once it is open, then accepts it.
inline void answerNextDialog(std::function<void(QDialog*)> fn) {
  QTimer::singleShot(0, [fn] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    fn(dialog);
    dialog->accept();
  });
}

// Answers login dialogs as they open, in the order the answers were queued; a dialog that opens
// with no answer queued is cancelled, as a user who does not want to log in would.
class LoginAnswerer : public QObject {
 public:
  LoginAnswerer() {
    connect(&watch_, &QTimer::timeout, this, [this] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d || d->objectName() != QStringLiteral("loginDialog") || !d->isVisible()) return;
      messages << d->findChild<QLabel*>(QStringLiteral("loginMessage"))->text();
      if (onOpen) onOpen(d);
      if (answers.empty()) {
        d->reject();
        return;
      }
      auto answer = std::move(answers.front());
      answers.pop_front();
      answer(d);
    });
    watch_.start(20);
  }
  // Queues a login with these credentials.
  void loginWith(const QString& email, const QString& password) {
    answers.push_back([email, password](QDialog* d) {
      d->findChild<QLineEdit*>(QStringLiteral("email"))->setText(email);
      d->findChild<QLineEdit*>(QStringLiteral("password"))->setText(password);
      d->accept();
    });
  }
  void clear() {
    answers.clear();
    messages.clear();
  }

  std::deque<std::function<void(QDialog*)>> answers;
  QStringList messages;                  // the message line of every login dialog that opened
  std::function<void(QDialog*)> onOpen;  // looks at each dialog before it is answered

 private:
  QTimer watch_;
};

inline bool shoot(QWidget* window, const QString& name) {
  QTest::qWait(50);  // pending layout requests first, as the event loop would
  // Beside the test program when no folder is named: never into the sources.
  QString screens =
      qEnvironmentVariable("VEMRA_SCREENS_DIR", QCoreApplication::applicationDirPath() + QStringLiteral("/screens"));
  QDir().mkpath(screens);
  return window->grab().save(screens + "/" + name + ".png");
}

// What the table tests start from: a window of 1200×760 with a controller over a fresh folder,
// dialogs recorded instead of shown. A test class calls startTests from initTestCase, openWindow
// from init and closeWindow from cleanup.
class WindowFixture {
 protected:
  QTemporaryDir dir;
  QMainWindow* window = nullptr;
  ui::Controller* ctl = nullptr;
  QList<ui::ShownMessage> messages;

  void startTests() {
    QVERIFY(dir.isValid());
    ui::applyDarkTheme(*qApp);
    recordMessages(messages);
  }
  void openWindow() {
    messages.clear();
    window = new QMainWindow;
    window->resize(1200, 760);
    ctl = new ui::Controller(window, dir.path());
    window->show();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
  }
  void closeWindow() {
    ctl->closeCurrent();
    delete window;
  }

  ui::Workspace* ws() { return ctl->ws(); }
  Store& store() { return ws()->store(); }
  QString cell(int row, int col) { return ws()->model()->cellText(row, col); }
  // The table column of a key, or -1.
  int column(const char* key) {
    for (size_t i = 0; i < ws()->fields().size(); ++i) {
      if (ws()->fields()[i].Key == key) return static_cast<int>(i);
    }
    return -1;
  }
  void settle() { QVERIFY(uitest::settle(ws())); }
  // Opens (creating) a catalogue of this name in the folder and waits for its first page.
  void openFresh(const QString& name) {
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath(name + ".db")));
    settle();
  }
  // Every product of the current group, newest first.
  std::vector<Product> everything() {
    return store().Find(Query{.GroupID = ws()->currentGroup(), .Limit = 100000}, ws()->fields()).value().Page;
  }
};

}  // namespace vemra::uitest
