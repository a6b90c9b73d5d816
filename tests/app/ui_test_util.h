#pragma once
// Helpers shared by the UI tests: typing any alphabet, waiting for the table, screenshots.

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMainWindow>
#include <QWidget>
#include <QtTest>

#include "app/dialogs/message.h"
#include "app/workspace/workspace.h"

namespace vemra::uitest {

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

// Dialogs are not shown: each message is appended to `into`, and confirmations get `answer`
// (read when asked, so a test may change it).
inline void recordMessages(QList<ui::shownMessage>& into, const bool& answer) {
  ui::messageAnswerer = [&into, &answer](const ui::shownMessage& m) {
    into << m;
    return answer;
  };
}
inline void recordMessages(QList<ui::shownMessage>& into) {
  static const bool yes = true;
  recordMessages(into, yes);
}

// Runs one fresh query and waits until its page is on screen.
inline bool settle(ui::workspace* ws) {
  QTest::qWait(200);  // past the debounce
  QSignalSpy shown(ws, &ui::workspace::pageShown);
  ws->reload();
  return QTest::qWaitFor([&] { return shown.count() >= 1; }, 5000);
}

inline bool shoot(QWidget* window, const QString& name) {
  QTest::qWait(50);  // pending layout requests first, as the event loop would
  QString screens = qEnvironmentVariable("VEMRA_SCREENS_DIR", QStringLiteral("screens"));
  QDir().mkpath(screens);
  return window->grab().save(screens + "/" + name + ".png");
}

}  // namespace vemra::uitest
