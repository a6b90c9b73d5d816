// A layout that holds still: measured on real screens of the program, laid out on the offscreen
// platform in a window of the program's starting size.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "app/app/controller.h"
#include "app/common/background.h"
#include "app/dialogs/message.h"
#include "app/onboarding/onboarding.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "app/widgets/elided_button.h"
#include "app/workspace/workspace.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;

namespace {

// Used both to size the windows and as the limit the tests compare against, so a change here moves
// the two together.
constexpr int windowWidth = 1200, windowHeight = 760;

// Each test that needs the whole program builds its own. Members are destroyed in reverse order,
// so the window goes before the temporary directory under it is removed.
struct Program {
  QTemporaryDir dir;
  QMainWindow window;
  Controller* ctl = nullptr;

  // The window gets its size before the controller starts, so the start screen is laid out at that
  // width from the beginning.
  Program() {
    window.resize(windowWidth, windowHeight);
    ctl = new Controller(&window, dir.path());
    ctl->start();
    window.show();
  }
  // Gives a path only and creates nothing: "Ароматы" becomes catalogs/Ароматы.db under the
  // temporary directory. openNew makes the folder.
  QString catalog(const QString& name) const { return QDir(dir.path()).filePath("catalogs/" + name + ".db"); }
  // Makes a catalogue with one group of n example products and opens it.
  Workspace* openNew(const QString& name, int64_t products) {
    QDir().mkpath(QDir(dir.path()).filePath("catalogs"));
    {
      // The inner block closes this store before the controller opens the same file.
      auto st = std::move(Open(catalog(name).toStdString()).value());
      int64_t group = st->CreateGroup("Пример", "example").value();
      // With products at 0 the seeding is skipped and the group stays empty, which the test of the
      // empty-group title relies on.
      if (products > 0 && !st->SeedExample(group, products, nullptr)) return nullptr;
    }
    // A true result from open means failure. Each failure ends in a null pointer, so callers check
    // the returned workspace before using it.
    if (ctl->open(catalog(name))) return nullptr;
    if (!uitest::settle(ctl->ws())) return nullptr;
    QTest::qWait(50);  // pending layout requests, as the event loop would
    return ctl->ws();
  }
};

// The right edge of w in the window's coordinates.
int rightEdge(QWidget* w, QWidget* window) { return w->mapTo(window, QPoint(w->width(), 0)).x(); }

// Screens may exist side by side with bars of the same object name, so the name alone doesn't tell
// which one is on show. Returns the first bar not hidden within the window, or null if there is
// none.
QWidget* visibleTopBar(QWidget* window) {
  for (auto* bar : window->findChildren<QWidget*>(QStringLiteral("topBar"))) {
    if (bar->isVisibleTo(window)) return bar;
  }
  return nullptr;
}

}  // namespace

class LayoutTest : public QObject {
  Q_OBJECT

  QList<ShownMessage> messages;

 private slots:
  // Runs once, before the first test. The theme belongs to the application, so it has to be in
  // place before widgets are built and measured.
  void initTestCase() {
    applyDarkTheme(*qApp);
    uitest::recordMessages(messages);
  }

  void aLongCatalogueNameIsCutAndTheWindowKeepsItsWidth() {
    Program p;
    const QString name = QStringLiteral("Парфюмерный магазин на Садовой улице, склад номер два и витрина 12");
    // Guards the test's own premise: the name must be long enough to need cutting.
    QCOMPARE(name.size(), 66);
    Workspace* ws = p.openNew(name, 0);
    QVERIFY(ws);
    QCOMPARE(p.window.width(), windowWidth);
    auto* button = p.window.findChild<ElidedButton*>(QStringLiteral("catalogButton"));
    QVERIFY(button);
    QCOMPARE(button->text(), name);  // the whole name stays the button's text
    // 0x2026 is the single ellipsis character, so the cut must be marked at the end of the text.
    QVERIFY2(button->shownText().endsWith(QChar(0x2026)), qPrintable(button->shownText()));
    // The ellipsis counts too, so more than 5 means at least five characters of the name remain
    // readable.
    QVERIFY2(button->shownText().size() > 5, qPrintable(button->shownText()));
    // The window could keep its width while its contents run past the edge, so the add button's
    // right edge is checked as well.
    QVERIFY(rightEdge(uitest::addButton(ws), &p.window) <= windowWidth);
    uitest::shoot(&p.window, QStringLiteral("long_catalogue_name"));
  }

  // Every text the cloud button shows, the longest included, fits in the window's width.
  void theCloudButtonsTextsNeverWidenTheWindow() {
    Program p;
    Workspace* ws = p.openNew(QStringLiteral("Ароматы"), 0);
    QVERIFY(ws);
    for (const QString& text : {QStringLiteral("Синхронизировано 23:59 · повторяются коды: 12 345"),
                                QStringLiteral("Нет связи — повторить"), QStringLiteral("Отправить (123 456)"),
                                QStringLiteral("Синхронизация… 123 456")}) {
      uitest::cloudButton(ws)->setText(text);
      // A new text only requests a layout; the event loop has to run before the widths mean
      // anything.
      QTest::qWait(50);
      QCOMPARE(p.window.width(), windowWidth);
      QVERIFY2(rightEdge(uitest::addButton(ws), &p.window) <= windowWidth, qPrintable(text));
    }
    // However narrow, the state word stays whole; a short catalogue name too.
    uitest::cloudButton(ws)->setText(QStringLiteral("Синхронизировано 23:59 · повторяются коды: 12 345"));
    QTest::qWait(50);
    // The cut may fall only after the first word, so comparing the start holds whether or not the
    // rest fits.
    QVERIFY(static_cast<ElidedButton*>(uitest::cloudButton(ws))->shownText().startsWith(QStringLiteral("Синхронизировано")));
    // A short text after a long one must appear whole, so nothing of the earlier cut may linger.
    uitest::cloudButton(ws)->setText(QStringLiteral("В облако"));
    QTest::qWait(50);
    QCOMPARE(static_cast<ElidedButton*>(uitest::cloudButton(ws))->shownText(), QStringLiteral("В облако"));
    QCOMPARE(p.window.findChild<ElidedButton*>(QStringLiteral("catalogButton"))->shownText(), QStringLiteral("Ароматы"));
  }

  // A long error in the status line stays in the window too.
  void aLongStatusDoesNotWidenTheWindow() {
    Program p;
    Workspace* ws = p.openNew(QStringLiteral("Ароматы"), 0);
    QVERIFY(ws);
    // The 300 letters have no space between them, so the line offers no place to wrap and its full
    // width presses on the layout.
    uitest::statusLine(ws)->setText(QStringLiteral("Ошибка: ") + QString(300, QLatin1Char('x')));
    QTest::qWait(50);
    QCOMPARE(p.window.width(), windowWidth);
  }

  // Heights are gathered from four screens first and compared at the end, so controls must match
  // across screens and not just within one bar.
  void theTopBarHasOneHeightOnEveryScreen() {
    Program p;
    QList<int> bars, controls;
    // A failed check in here marks the test as failed but leaves only the lambda; the test itself
    // carries on with the next screen.
    auto measure = [&](const char* where) {
      QTest::qWait(50);
      QWidget* bar = visibleTopBar(&p.window);
      QVERIFY2(bar, where);
      bars << bar->height();
      // Only direct children count, since widgets nested inside a control have heights of their
      // own. Hidden ones are left out because the layout gives them no place.
      for (auto* w : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w->isVisibleTo(bar)) controls << w->height();
      }
    };
    measure("start screen, nothing to open, logged out");
    // With room to spare nothing is cut.
    auto* account = uitest::visibleStep(&p.window)->findChild<ElidedButton*>(QStringLiteral("accountButton"));
    QVERIFY(account);
    QCOMPARE(account->shownText(), QStringLiteral("Войти в аккаунт"));
    Workspace* ws = p.openNew(QStringLiteral("Ароматы"), 3);
    QVERIFY(ws);
    measure("workspace");
    p.ctl->showStart(true);
    measure("start screen with the way back and the open button");
    QVERIFY(uitest::tapCardTitled(&p.window, QStringLiteral("Создать каталог")));
    measure("template step");
    // Equality with the first entry makes all entries equal, and with an empty list the loop never
    // reaches first().
    for (int h : bars) QCOMPARE(h, bars.first());
    for (int h : controls) QCOMPARE(h, controls.first());
  }

  void bigTitlesKeepTheirProportionToTheText() {
    Program p;
    // QFontInfo reports the font really in use, not the one asked for, so the sizes below are
    // those on screen.
    const double body = QFontInfo(qApp->font()).pixelSize();
    QCOMPARE(body, 14.0);
    QLabel* title = nullptr;
    for (auto* l : p.window.findChildren<QLabel*>()) {
      if (l->text() == QStringLiteral("С чего начнём?")) title = l;
    }
    QVERIFY(title);
    // With a body of 14 pixels the ratio 26/14, about 1.86, holds only for a title of 26 pixels.
    QCOMPARE(QFontInfo(title->font()).pixelSize() / body, 26.0 / 14.0);
    QVERIFY(QFontInfo(title->font()).bold());

    // The second title appears only in a group without products, hence the 0.
    Workspace* ws = p.openNew(QStringLiteral("Пусто"), 0);
    QVERIFY(ws);
    QLabel* empty = nullptr;
    for (auto* l : ws->root()->findChildren<QLabel*>()) {
      if (l->text() == QStringLiteral("В группе пока нет товаров")) empty = l;
    }
    QVERIFY(empty);
    QCOMPARE(QFontInfo(empty->font()).pixelSize() / body, 26.0 / 14.0);
  }

  // At 0 the bar still shows where it will fill: its track differs from the dialog under it.
  void anEmptyProgressBarShowsItsTrack() {
    QMainWindow window;
    window.resize(windowWidth, windowHeight);
    window.show();
    QDialog* dialog = busy(&window, QStringLiteral("Создаю пример…"));
    auto* bar = dialog->findChild<QProgressBar*>();
    QVERIFY(bar);
    // A range of 0 to 0 would turn the bar into a busy indicator, so a real range is needed to
    // show an empty one.
    bar->setRange(0, 50000);
    bar->setValue(0);
    QTest::qWait(50);
    QImage shot = dialog->grab().toImage();
    // geometry() is in the coordinates of the bar's parent, and these are used directly as
    // positions in the dialog's picture.
    QRect inBar = bar->geometry();
    QColor track = shot.pixelColor(inBar.center());
    // Four pixels above the bar's top edge lies outside it, so this reads the dialog's own
    // background.
    QColor ground = shot.pixelColor(inBar.center().x(), inBar.top() - 4);
    QVERIFY2(track != ground, qPrintable(track.name() + " on " + ground.name()));
    uitest::shoot(dialog, QStringLiteral("seeding_progress_empty"));
    delete dialog;
  }

  void thePagingButtonsStayInPlace() {
    Program p;
    Workspace* ws = p.openNew(QStringLiteral("Ароматы"), 0);
    QVERIFY(ws);
    // The page counts below follow from this size: 600 products at 50 a page make 12 pages, and an
    // empty group still counts as one.
    uitest::pageSizeBox(ws)->setCurrentText(QStringLiteral("50"));
    QVERIFY(uitest::settle(ws));
    QList<QPushButton*> arrows;
    for (auto* b : uitest::bottomBar(ws)->findChildren<QPushButton*>()) {
      if (b->objectName() != QStringLiteral("replacedEditsButton")) arrows << b;  // hidden but for replaced edits
    }
    QCOMPARE(arrows.size(), 4);
    // Takes the left edges in window coordinates after a pending layout has run, so two calls can
    // be compared directly.
    auto places = [&] {
      QTest::qWait(50);
      QList<int> xs;
      for (auto* b : arrows) xs << b->mapTo(&p.window, QPoint(0, 0)).x();
      return xs;
    };
    QCOMPARE(uitest::pageLabel(ws)->text(), QStringLiteral("Стр. 1 из 1"));
    const QList<int> before = places();
    QVERIFY(ws->store().SeedExample(ws->currentGroup(), 600, nullptr).has_value());
    QVERIFY(uitest::settle(ws));
    QCOMPARE(uitest::pageLabel(ws)->text(), QStringLiteral("Стр. 1 из 12"));
    QCOMPARE(places(), before);
    // Pages are counted from 0 here and from 1 in the label, so 11 is the last of 12.
    ws->goPage(11);
    QVERIFY(uitest::settle(ws));
    QCOMPARE(uitest::pageLabel(ws)->text(), QStringLiteral("Стр. 12 из 12"));
    // "Стр. 12 из 12" is longer than "Стр. 1 из 1", and the buttons must not move to make room for
    // it.
    QCOMPARE(places(), before);
  }

  // Qt Test runs the test of the same name once for each row. The kind travels as an int and is
  // cast back there; confirm is the row whose icon name differs from its own.
  void messageBoxesUseTheThemesFlatIconsAndABorder_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("colour");
    QTest::newRow("error") << int(MessageKind::Error) << "error" << "error";
    QTest::newRow("information") << int(MessageKind::Information) << "information" << "primary";
    QTest::newRow("confirm") << int(MessageKind::Confirm) << "help" << "primary";
  }
  void messageBoxesUseTheThemesFlatIconsAndABorder() {
    QFETCH(int, kind);
    QFETCH(QString, icon);
    QFETCH(QString, colour);
    QMainWindow window;
    window.resize(windowWidth, windowHeight);
    window.show();
    // Declared after the window, so the box is destroyed first and the window never deletes it a
    // second time.
    std::unique_ptr<QMessageBox> box(newMessageBox(&window, MessageKind(kind), QStringLiteral("Заголовок"),
                                                   QStringLiteral("Каталог только для чтения.")));
    QCOMPARE(box->icon(), QMessageBox::NoIcon);  // none of the platform's raster pictures
    QImage shown = box->iconPixmap().toImage();
    QVERIFY(!shown.isNull());
    // Drawn at the width of the picture shown, since images of different sizes never compare
    // equal.
    QImage expected =
        themePixmap(icon.toStdString(), DarkTheme::Color(colour), box->iconPixmap().width()).toImage();
    // QImage comparison also takes the pixel format into account, so both are brought to one
    // format first.
    QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32), expected.convertToFormat(QImage::Format_ARGB32));
    box->show();
    QTest::qWait(50);
    QImage shot = box->grab().toImage();
    const QColor border = DarkTheme::Color(u"inputBorder");
    // The middle of the left and bottom edges is sampled, away from the corners.
    QCOMPARE(shot.pixelColor(0, shot.height() / 2), border);
    QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() - 1), border);
    uitest::shoot(box.get(), QStringLiteral("message_") + icon);
  }
};

// Supplies main() with a QApplication. The moc file is included below because the Q_OBJECT class
// is defined in this source file.
QTEST_MAIN(LayoutTest)
#include "layout_test.moc"
