// The theme, the icons and the four custom widgets, driven as real widgets on the offscreen platform.

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QMenu>
#include <QCursor>
#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

#include "app/app/program.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "app/widgets/cell_entry.h"
#include "app/widgets/click_label.h"
#include "app/widgets/tab_button.h"
#include "app/widgets/tap_card.h"

using namespace vemra::ui;

namespace {

// Stands for the screen that holds the entries: a widget that records what they report. The log
// lives outside it so that it can be read after the widget is gone.
struct recordingHost : QWidget, CellHost {
  // Takes no parent: the test puts the host into a layout, which gives it one. The log is borrowed
  // and must outlive the host.
  explicit recordingHost(QStringList* log) : log(log) {}
  void cellTyped(int row, int col, const QString& text) override {
    *log << QStringLiteral("typed %1 %2 %3").arg(row).arg(col).arg(text);
  }
  void cellCommit(int row, int col, const QString& text) override {
    *log << QStringLiteral("commit %1 %2 %3").arg(row).arg(col).arg(text);
    // Runs after the line is logged and while the entry is still inside its commit, so a callback
    // that sets the entry again re-enters it.
    if (afterCommit) afterCommit();
  }
  void cellEnter(int row, int col) override { *log << QStringLiteral("enter %1 %2").arg(row).arg(col); }
  QStringList* log;
  std::function<void()> afterCommit;  // a screen that redraws its table after taking the text
};

// Renders the widget with its children and reads one point. The point is in the widget's own
// coordinates, which match the image's pixels at a scale of 1.
QColor pixel(QWidget* w, QPoint at) { return w->grab().toImage().pixelColor(at); }

// Keyboard focus is real only in an active window, so tests that check hasFocus or send keys after
// moving the focus start here.
void showActive(QWidget* window) {
  window->show();
  window->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(window));
}

}  // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds.
// Widgets are built anew inside the tests, while the theme belongs to the application and is
// shared by them.
class WidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  // Applied once, before the other slots: they compare against the application's palette and style
  // sheet without setting them again.
  void initTestCase() { applyDarkTheme(*qobject_cast<QApplication*>(QCoreApplication::instance())); }

  void themeColors_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("expected");
    // Values are alpha, red, green, blue. Most are opaque (FF), but hover is white at alpha 0x10,
    // 16 of 255, and selection has alpha 0x55.
    const std::pair<const char*, QRgb> own[] = {
        {"background", 0xFF17212B},        {"button", 0xFF2B3A4C},      {"disabled", 0xFF8394A8},
        {"error", 0xFFE5735F},             {"foreground", 0xFFE9EDF1},  {"headerBackground", 0xFF1E2C3A},
        {"hover", 0x10FFFFFF},             {"inputBackground", 0xFF242F3D}, {"inputBorder", 0xFF52657A},
        {"menuBackground", 0xFF242F3D},    {"overlayBackground", 0xFF242F3D}, {"placeholder", 0xFF6D8196},
        {"primary", 0xFF5288C1},           {"scrollBar", 0xA08FA9C4},   {"selection", 0x555288C1},
        {"separator", 0xFF101921},
    };
    // fromRgba keeps the alpha. Building a QColor straight from the number would make hover and
    // selection opaque, and their rows would fail.
    for (auto [name, argb] : own) QTest::newRow(name) << QString::fromLatin1(name) << QColor::fromRgba(argb);
  }
  void themeColors() {
    QFETCH(QString, name);
    QFETCH(QColor, expected);
    QCOMPARE(DarkTheme::Color(name), expected);
  }

  // Names of our own are matched exactly; everything else comes from the dark base theme.
  void themeFallbacks() {
    auto c = [](QStringView name) { return DarkTheme::Color(name); };
    // Grounds of the base theme are dark, its text and whatever it does not know stay readable on them.
    QVERIFY(c(u"window").lightness() < 80);
    QVERIFY(c(u"shadow").lightness() < 40);
    // Lightness runs from 0 to 255, so an unknown name has to come out as a light colour, one that
    // can be read on the dark grounds checked above.
    QVERIFY(c(u"nonsense").lightness() > 200);
    QCOMPARE(c(u""), c(u"nonsense"));
    // Common names that are no palette role reach the role they stand for.
    QCOMPARE(c(u"focus"), c(u"highlight"));
    // Guards the comparison above: if neither "focus" nor "highlight" were known, both would give
    // the fallback colour and still be equal.
    QVERIFY(c(u"focus") != c(u"nonsense"));
    // Only the hue is checked, green for success and more red than blue for a warning. The exact
    // shade is left to the base theme.
    QVERIFY(c(u"success").green() > c(u"success").red() && c(u"success").green() > c(u"success").blue());
    QVERIFY(c(u"warning").red() > c(u"warning").blue());
    // Our own names are matched exactly: another case is another name.
    QCOMPARE(c(u"background"), QColor(0x17, 0x21, 0x2B));
    QVERIFY(c(u"Background") != c(u"background"));
  }

  void themeSizes_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expected");
    QTest::newRow("text") << "text" << 14;
    QTest::newRow("scrollBar") << "scrollBar" << 12;
    QTest::newRow("scrollBarSmall") << "scrollBarSmall" << 6;
    QTest::newRow("inputRadius") << "inputRadius" << 8;
    QTest::newRow("selectionRadius") << "selectionRadius" << 8;
    QTest::newRow("padding") << "padding" << themePadding;
    // An unknown size name gives themePadding, so "Text" must not find the 14 that belongs to
    // "text".
    QTest::newRow("case matters") << "Text" << themePadding;
  }
  void themeSizes() {
    QFETCH(QString, name);
    QFETCH(int, expected);
    QCOMPARE(DarkTheme::Size(name), expected);
  }

  void appliedPalette() {
    const QPalette pal = QApplication::palette();
    // A palette keeps separate colours for each group. These three roles must agree in all of
    // them, or the window would change its look on losing focus or being disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      QCOMPARE(pal.color(group, QPalette::Window), QColor(0x17, 0x21, 0x2B));
      QCOMPARE(pal.color(group, QPalette::PlaceholderText), QColor(0x6D, 0x81, 0x96));
      QCOMPARE(pal.color(group, QPalette::Highlight), DarkTheme::Color(u"selection"));
    }
    // Text is the role that does differ: light while active, the "disabled" colour when the widget
    // is off.
    QCOMPARE(pal.color(QPalette::Active, QPalette::Text), QColor(0xE9, 0xED, 0xF1));
    QCOMPARE(pal.color(QPalette::Disabled, QPalette::Text), DarkTheme::Color(u"disabled"));
    // In pixels, the same 14 that the theme gives for the size "text".
    QCOMPARE(QApplication::font().pixelSize(), 14);
  }

  // The style sheet really paints each importance: a wrong selector would fall back to medium.
  void buttonImportance_data() {
    QTest::addColumn<Importance>("importance");
    QTest::addColumn<QString>("fill");
    // A flat button has no fill of its own, so the window's ground is expected to show through.
    QTest::newRow("low is flat") << Importance::Low << "background";
    QTest::newRow("medium") << Importance::Medium << "button";
    QTest::newRow("high") << Importance::High << "primary";
    QTest::newRow("danger") << Importance::Danger << "error";
  }
  void buttonImportance() {
    QFETCH(Importance, importance);
    QFETCH(QString, fill);
    QWidget window;
    auto* button = new QPushButton(QStringLiteral("Кнопка"), &window);
    button->setGeometry(10, 10, 140, 40);
    // A style left over from this call would show as "primary" in the low, medium and danger rows.
    setImportance(button, Importance::High);  // changed afterwards, as the cloud button is
    setImportance(button, importance);
    window.resize(160, 60);
    window.show();
    // The button starts at (10, 10) and is 40 high, so the point is (16, 30) in the window:
    // halfway down and 6 pixels in, past the border and left of the centred text.
    QCOMPARE(pixel(&window, button->geometry().topLeft() + QPoint(6, 20)), DarkTheme::Color(fill));
  }

  void labelImportance_data() {
    QTest::addColumn<Importance>("importance");
    QTest::addColumn<QString>("color");
    QTest::newRow("low is subdued") << Importance::Low << "placeholder";
    QTest::newRow("medium") << Importance::Medium << "foreground";
    QTest::newRow("danger") << Importance::Danger << "error";
  }
  void labelImportance() {
    QFETCH(Importance, importance);
    QFETCH(QString, color);
    QLabel label(QStringLiteral("Текст"));
    setImportance(&label, importance);
    // The label is never shown, and a style sheet reaches a widget only when it is polished.
    // Without this call the palette read below could still be the one from before the style.
    label.ensurePolished();
    QCOMPARE(label.palette().color(label.foregroundRole()), DarkTheme::Color(color));
  }

  void icons_data() {
    QTest::addColumn<QString>("name");
    for (const char* name :
         {"folderOpen", "search", "contentClear", "upload", "download", "viewRefresh", "contentAdd",
          "mediaSkipPrevious", "arrowBack", "arrowForward", "mediaSkipNext", "delete", "warning", "confirm",
          "documentCreate", "folderNew", "grid", "visibility", "file", "account", "logout", "cloud", "settings",
          "help"})
      QTest::newRow(name) << QString::fromLatin1(name);
  }
  // Drawn, and drawn in the theme's colours: an untinted SVG would come out black.
  void icons() {
    QFETCH(QString, name);
    const QIcon icon = themeIcon(name.toStdString());
    QVERIFY(!icon.isNull());
    // A disabled icon is a separate drawing with its own colour, so both modes are rendered and
    // compared.
    for (auto [mode, color] : {std::pair{QIcon::Normal, u"foreground"}, std::pair{QIcon::Disabled, u"disabled"}}) {
      // This format stores colours without multiplying them by alpha, so a pixel can be compared
      // with the theme's colour directly.
      const QImage image = icon.pixmap(QSize(24, 24), mode).toImage().convertToFormat(QImage::Format_ARGB32);
      QCOMPARE(image.size(), QSize(24, 24));
      int opaque = 0;
      // Only fully opaque pixels are compared. Smoothed edges are partly transparent, and rounding
      // there can shift their colour a little.
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (image.pixelColor(x, y).alpha() == 255) {
            ++opaque;
            QCOMPARE(image.pixelColor(x, y), DarkTheme::Color(color));
          }
      // Without this an empty picture would pass, since the loop would have compared nothing.
      QVERIFY(opaque > 0);
    }
  }

  void unknownIcon() {
    QVERIFY(themeIcon("noSuchIcon").isNull());
    QVERIFY(themeIcon("").isNull());
    // "folderOpen" is a known icon, so this shows that names are matched with their case.
    QVERIFY(themeIcon("FolderOpen").isNull());
  }

  // Across the card and out again: lit, then back to rest, in the state and on screen.
  void tapCardHover() {
    QWidget window;
    auto* card = new TapCard(themeIcon("grid"), QStringLiteral("Как в Excel"), QStringLiteral("Пишете прямо в ячейках"),
                             [] {}, 300, 220, &window);
    window.show();
    const QPoint ground(4, card->height() / 2);  // inside the border, beside the content
    // Written out instead of asked from the theme, so a change of the theme's table cannot move
    // both sides of the comparison. Rest equals "inputBackground" and lit equals "button".
    const QColor rest(0x24, 0x2F, 0x3D), lit(0x2B, 0x3A, 0x4C), border(0x31, 0x40, 0x4F);
    QCOMPARE(pixel(card, ground), rest);

    // The event is sent by hand, so the result does not depend on where the pointer really is.
    // sendEvent returns after the card has handled it, and the state can be read at once.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), card->mapToGlobal(QPointF(10, 10)));
    QApplication::sendEvent(card, &enter);
    QVERIFY(card->hovered());
    QCOMPARE(pixel(card, ground), lit);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(card, &leave);
    QVERIFY(!card->hovered());
    // The state and the picture are checked apart: a card could reset its fill and still not
    // repaint.
    QCOMPARE(card->fill(), rest);
    QCOMPARE(pixel(card, ground), rest);
    // The middle of the top edge, away from the corners, so only the border line is met.
    QCOMPARE(pixel(card, QPoint(card->width() / 2, 0)), border);
    QCOMPARE(card->cursor().shape(), Qt::PointingHandCursor);
  }

  // The counter goes to 1 with the left click and has to stay there through the right click and
  // the press that is released outside.
  void tapCardClicks() {
    int taps = 0;
    QWidget window;
    auto* card = new TapCard(QIcon(), QStringLiteral("Парфюм"), QString(), [&taps] { ++taps; }, 300, 220);
    (new QVBoxLayout(&window))->addWidget(card);
    window.show();
    // The middle of the asked size of 300 by 220.
    const QPoint inside(150, 110);
    QTest::mouseClick(card, Qt::LeftButton, {}, inside);
    QCOMPARE(taps, 1);
    QTest::mouseClick(card, Qt::RightButton, {}, inside);
    QCOMPARE(taps, 1);
    // Pressed on the card, released beside it: no tap.
    QTest::mousePress(card, Qt::LeftButton, {}, inside);
    // The release goes to the card too, but 20 pixels left of its edge. A card that tapped on the
    // press, or on a release at any place, would count 2 here.
    QTest::mouseRelease(card, Qt::LeftButton, {}, QPoint(-20, 110));
    QCOMPARE(taps, 1);
  }

  // Tab reaches the cards in turn, Enter and Space open the focused one, and its border shows it.
  void tapCardKeyboard() {
    QList<int> taps;
    QWidget window;
    auto* box = new QHBoxLayout(&window);
    auto* first = new TapCard(QIcon(), QStringLiteral("Как в Excel"), QString(), [&taps] { taps << 1; }, 200, 150);
    auto* second = new TapCard(QIcon(), QStringLiteral("Карточки"), QString(), [&taps] { taps << 2; }, 200, 150);
    box->addWidget(first);
    box->addWidget(second);
    showActive(&window);
    // Focus is set explicitly so that the Tab below has a known starting point.
    first->setFocus();
    QTRY_VERIFY(first->hasFocus());
    // The focus mark is read from the same place as the resting border in the hover test, the
    // middle of the top edge.
    QCOMPARE(pixel(first, QPoint(first->width() / 2, 0)), DarkTheme::Color(u"primary"));
    QTest::keyClick(first, Qt::Key_Return);
    // Sent to the window, which uses Tab to move the focus on to the next widget in order.
    QTest::keyClick(&window, Qt::Key_Tab);
    QTRY_VERIFY(second->hasFocus());
    QTest::keyClick(second, Qt::Key_Space);
    QTest::keyClick(second, Qt::Key_Enter);
    QTest::keyClick(second, Qt::Key_A);
    // Return on the first card gives 1, Space and Enter on the second give 2 and 2, and the letter
    // A adds nothing.
    QCOMPARE(taps, (QList<int>{1, 2, 2}));
  }

  // With Qt's own translation installed, a text field's menu and the standard buttons speak Russian.
  void qtTextsInRussian() {
    // Has to come before the menu and the buttons are made, because they take their texts when
    // they are built.
    QVERIFY(loadQtTranslations(*QCoreApplication::instance()));
    QLineEdit field;
    // The caller owns the menu that Qt returns here.
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions())
      if (!action->isSeparator()) texts << action->text();
    // value(0) gives an empty string for an empty menu, so the check fails with a message instead
    // of reading past the end. The undo entry is matched by its start only, as a shortcut may
    // follow it; paste is matched with its shortcut.
    QVERIFY2(texts.value(0).startsWith(QStringLiteral("&Отменить")) &&
                 texts.contains(QStringLiteral("В&ставить\tCtrl+V")),
             qPrintable(texts.join(u", ")));
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // The "&" that marks the access key is removed, so its place in the translated word does not
    // matter.
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text().remove(u'&'), QStringLiteral("Отмена"));
  }

  void tapCardMinimumSize_data() {
    QTest::addColumn<QSize>("asked");
    QTest::newRow("larger than its content") << QSize(300, 220);
    QTest::newRow("smaller than its content") << QSize(10, 10);
  }
  // In a window squeezed to nothing, the card keeps the larger of the asked size and its content.
  void tapCardMinimumSize() {
    QFETCH(QSize, asked);
    QWidget window;
    auto* box = new QHBoxLayout(&window);
    auto* card = new TapCard(themeIcon("file"), QStringLiteral("Свободная таблица"),
                             QStringLiteral("Только название, код и цена — остальные колонки добавите сами"), [] {},
                             asked.width(), asked.height());
    box->addWidget(card);
    window.show();
    // The layout does not let the window go below its minimum, so the window stops at the card's
    // minimum size plus the margins.
    window.resize(1, 1);
    QApplication::processEvents();
    QVERIFY(card->width() >= asked.width() && card->height() >= asked.height());
    // These bounds matter for the row that asks for 10 by 10: there the check above would pass at
    // almost any size, and only the content keeps the card large.
    QVERIFY(card->width() >= 44 + 2 * themePadding);
    QVERIFY(card->height() >= 44 + 4 * themePadding);
  }

  void clicks_data() {
    QTest::addColumn<bool>("isTab");
    QTest::addColumn<bool>("withTap");
    QTest::addColumn<bool>("withMenu");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<int>("taps");
    QTest::addColumn<int>("menus");
    QTest::newRow("label left") << false << true << true << Qt::LeftButton << 1 << 0;
    QTest::newRow("label right") << false << true << true << Qt::RightButton << 0 << 1;
    QTest::newRow("label left, no onTap") << false << false << true << Qt::LeftButton << 0 << 0;
    QTest::newRow("label right, no onMenu") << false << true << false << Qt::RightButton << 0 << 0;
    // withTap is false in the tab rows because a tab has no handler of its own to set. The
    // expected 1 is counted through clicked.
    QTest::newRow("tab left") << true << false << true << Qt::LeftButton << 1 << 0;
    QTest::newRow("tab right") << true << false << true << Qt::RightButton << 0 << 1;
    QTest::newRow("tab right, no onMenu") << true << false << false << Qt::RightButton << 0 << 0;
  }
  // A tab's tap is the button's own clicked signal.
  void clicks() {
    QFETCH(bool, isTab);
    QFETCH(bool, withTap);
    QFETCH(bool, withMenu);
    QFETCH(Qt::MouseButton, button);
    QFETCH(int, taps);
    QFETCH(int, menus);
    int tapped = 0;
    // Keeps positions, not just a count, so that the place handed to the menu can be checked too.
    QList<QPoint> menuAt;
    auto onMenu = [&menuAt](QPoint at) { menuAt << at; };
    std::unique_ptr<QWidget> widget;
    if (isTab) {
      auto* tab = new TabButton(QStringLiteral("Парфюм  ·  12"));
      connect(tab, &QPushButton::clicked, [&tapped] { ++tapped; });
      if (withMenu) tab->onMenu = onMenu;
      // The smart pointer takes over here: the widget is a window of its own, with no parent to
      // delete it.
      widget.reset(tab);
    } else {
      auto* label = new ClickLabel(QStringLiteral("Название"));
      if (withTap) label->setOnTap([&tapped] { ++tapped; });
      if (withMenu) label->onMenu = onMenu;
      widget.reset(label);
    }
    widget->resize(160, 30);
    widget->show();
    const QPoint at(20, 12);
    QTest::mouseClick(widget.get(), button, {}, at);
    QCOMPARE(tapped, taps);
    QCOMPARE(menuAt.size(), menus);
    // The menu handler gets a position on the screen, not one in the widget. The count is compared
    // first, so an empty list has already ended the test before front() is read.
    if (menus) QCOMPARE(menuAt.front(), widget->mapToGlobal(at));
    // Only a label with a tap handler invites a click. A tab keeps the arrow although it can be
    // clicked.
    const bool hand = !isTab && withTap;
    QCOMPARE(widget->cursor().shape(), hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }

  void clickLabelCursorFollowsOnTap() {
    ClickLabel label(QStringLiteral("Цена"));
    label.setOnTap([] {});
    QCOMPARE(label.cursor().shape(), Qt::PointingHandCursor);
    // An empty function removes the handler, and the cursor has to go back with it.
    label.setOnTap({});
    QCOMPARE(label.cursor().shape(), Qt::ArrowCursor);
    QTest::mouseClick(&label, Qt::LeftButton);  // nothing to call, nothing breaks
  }

  void clickLabelElides() {
    ClickLabel label(QStringLiteral("Очень длинное название колонки"));
    label.setElideMode(Qt::ElideRight);
    // With eliding on, the label asks for less than its full text needs, which lets a layout
    // squeeze it.
    QVERIFY(label.minimumSizeHint().width() < label.fontMetrics().horizontalAdvance(label.text()));
    label.resize(60, 30);
    label.show();
    const QImage narrow = label.grab().toImage();
    label.setElideMode(Qt::ElideNone);
    // Both pictures are 60 pixels wide and hold the same text, so a difference can only come from
    // the way it was shortened.
    QVERIFY(narrow != label.grab().toImage());  // drawn shortened, not cut off
    QCOMPARE(label.text(), QStringLiteral("Очень длинное название колонки"));
  }

  // Steps: "set ROW COL [TEXT]", "focus", "blur", "type TEXT", "enter", "hide", "delete" (the
  // entry), "deleteHost", "deleteWindow" (the window the host sits in, as the program's screens
  // sit in its main window), "rebindOnCommit ROW COL" (the host sets the entry to that cell with
  // the text "new" whenever it takes a commit). finalText is the entry's text at the end (null
  // when it is gone).
  void cellEntryBehaviour_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("finalText");
    // Typing c after "ab" gives "abc". Moving the entry to cell 7 2 must first hand "abc" to cell
    // 1 2 and only then show "xy"; in the other order the text would be lost or land in the wrong
    // row.
    QTest::newRow("rebinding while typing commits to the old cell")
        << QStringList{"set 1 2 ab", "focus", "type c", "set 7 2 xy"}
        << QStringList{"typed 1 2 abc", "commit 1 2 abc"} << "xy";
    // Setting the cell that is being edited again is ignored, so a redraw of the table cannot wipe
    // out what the user is typing.
    QTest::newRow("the focused cell keeps typed text")
        << QStringList{"set 1 2 ab", "focus", "type c", "set 1 2 zz"} << QStringList{"typed 1 2 abc"} << "abc";
    QTest::newRow("the focused cell is not redrawn") << QStringList{"set 1 2 ab", "focus", "set 1 2 zz"}
                                                     << QStringList{} << "ab";
    // Another cell replaces the text even in a focused entry. Nothing was typed, so there is no
    // commit either.
    QTest::newRow("set never reports typing") << QStringList{"set 1 2 ab", "set 3 4 cd", "focus", "set 5 6 ef"}
                                              << QStringList{} << "ef";
    QTest::newRow("Enter without typing") << QStringList{"set 1 2 ab", "focus", "enter"}
                                          << QStringList{"enter 1 2"} << "ab";
    // "set 0 0" has no text, so the entry starts empty and two keys give two reports. Enter
    // commits before it reports itself, and the later blur finds nothing left to commit.
    QTest::newRow("Enter after typing commits, then enters")
        << QStringList{"set 0 0", "focus", "type ab", "enter", "blur"}
        << QStringList{"typed 0 0 a", "typed 0 0 ab", "commit 0 0 ab", "enter 0 0"} << "ab";
    QTest::newRow("focus out commits once") << QStringList{"set 1 2", "focus", "type x", "blur", "focus", "blur"}
                                            << QStringList{"typed 1 2 x", "commit 1 2 x"} << "x";
    // The host sets the entry again while the commit is still running. One commit in the log means
    // the typed text has to count as taken before the host is called; otherwise that inner set
    // would commit it a second time.
    QTest::newRow("a commit that rebinds the entry commits once")
        << QStringList{"set 1 2", "focus", "type x", "rebindOnCommit 5 5", "blur"}
        << QStringList{"typed 1 2 x", "commit 1 2 x"} << "new";
    // The entry already belongs to cell 5 5 when Enter is reported, yet the report must name 1 2.
    // The cell has to be remembered from before the commit.
    QTest::newRow("Enter stays with the cell it was pressed in")
        << QStringList{"set 1 2", "focus", "type x", "rebindOnCommit 5 5", "enter"}
        << QStringList{"typed 1 2 x", "commit 1 2 x", "enter 1 2"} << "new";
    // Hiding takes the focus away and commits. The deletion that follows must not commit again.
    QTest::newRow("hidden by the view, then deleted") << QStringList{"set 1 2", "focus", "type x", "hide", "delete"}
                                                      << QStringList{"typed 1 2 x", "commit 1 2 x"} << QString();
    QTest::newRow("deleted while typing") << QStringList{"set 1 2", "focus", "type x", "delete"}
                                          << QStringList{"typed 1 2 x", "commit 1 2 x"} << QString();
    QTest::newRow("window closed while typing") << QStringList{"set 1 2", "focus", "type x", "deleteWindow"}
                                                << QStringList{"typed 1 2 x", "commit 1 2 x"} << QString();
    // Unlike closing the window, this must not commit. Qt deletes the child widgets in QWidget's
    // destructor, and by then the recordingHost and CellHost parts of the host are already
    // destroyed, so a call to cellCommit would reach a dead object.
    QTest::newRow("deleted with its host") << QStringList{"set 1 2", "focus", "type x", "deleteHost"}
                                           << QStringList{"typed 1 2 x"} << QString();
  }
  void cellEntryBehaviour() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, calls);
    QFETCH(QString, finalText);
    // Declared before the window and so destroyed after it: a commit made while the window closes
    // still has a log to write to.
    QStringList log;
    auto window = std::make_unique<QWidget>();
    auto* hostBox = new QVBoxLayout(window.get());
    // QPointer turns null when its widget is deleted, whoever deletes it. That is how the end of
    // the test can tell that the entry is gone.
    QPointer<recordingHost> host = new recordingHost(&log);
    hostBox->addWidget(host);
    auto* box = new QVBoxLayout(host);
    QPointer<CellEntry> entry = new CellEntry(host);
    // Gives the focus somewhere to go in the "blur" step.
    auto* other = new QLineEdit;
    box->addWidget(entry);
    box->addWidget(other);
    showActive(window.get());
    // The focus starts outside the entry, so rows without "focus" really test an entry that is not
    // being edited.
    other->setFocus();

    for (const QString& step : steps) {
      // Steps are split at spaces, so a text in a step has to be one word.
      const QStringList word = step.split(u' ');
      if (word[0] == u"set") {
        // value(3) gives an empty text when the step names none, as in "set 0 0".
        entry->set(word[1].toInt(), word[2].toInt(), word.value(3), QStringLiteral("ячейка %1 %2").arg(word[1], word[2]));
      } else if (word[0] == u"focus") {
        entry->setFocus();
        QVERIFY(entry->hasFocus() && entry->isFocused());
      } else if (word[0] == u"blur") {
        other->setFocus();
        QVERIFY(!entry->isFocused());
      } else if (word[0] == u"type") {
        QTest::keyClicks(entry, word[1]);
      } else if (word[0] == u"enter") {
        QTest::keyClick(entry, Qt::Key_Return);
      } else if (word[0] == u"hide") {
        entry->hide();
      } else if (word[0] == u"delete") {
        delete entry;
      } else if (word[0] == u"deleteHost") {
        delete host;
      } else if (word[0] == u"rebindOnCommit") {
        // Only stored here; it runs at the next commit. The cell is captured by value because the
        // words of this step are gone by then.
        host->afterCommit = [entry, row = word[1].toInt(), col = word[2].toInt()] {
          entry->set(row, col, QStringLiteral("new"), QStringLiteral("ячейка %1 %2").arg(row).arg(col));
        };
      } else if (word[0] == u"deleteWindow") {
        // Takes the host, the entry and the other field with it, as all of them sit inside the
        // window.
        window.reset();
      } else {
        // A misspelt step fails the row instead of being skipped unnoticed.
        QFAIL(qPrintable(step));
      }
    }
    QCOMPARE(log, calls);
    // A null finalText means "the entry is gone", which is different from an entry that is there
    // but empty.
    QCOMPARE(entry.isNull(), finalText.isNull());
    if (entry) {
      QCOMPARE(entry->text(), finalText);
      // The hint must follow the cell: after the first row's "set 7 2 xy" it has to name 7 2, not
      // 1 2.
      QCOMPARE(entry->placeholderText(), QStringLiteral("ячейка %1 %2").arg(entry->row()).arg(entry->col()));
    }
  }

  // A small composition in the theme: the palette and the style sheet together must give every
  // widget its colours when they sit side by side in one window (a rule for one kind of widget
  // can leak into its neighbours). Saved for a look with the eyes too.
  void composition() {
    // On the stack, so the layouts and widgets added below go with it at the end of the test.
    QWidget root;
    auto* page = new QVBoxLayout(&root);
    page->setContentsMargins(themePadding, themePadding, themePadding, themePadding);
    page->setSpacing(themePadding);

    auto* cards = new QHBoxLayout;
    cards->addWidget(new TapCard(themeIcon("folderNew"), QStringLiteral("Создать каталог"),
                                 QStringLiteral("Ваша таблица товаров: с нуля или из файла Excel"), [] {}, 300, 220));
    auto* lit = new TapCard(themeIcon("visibility"), QStringLiteral("Быстрый пример"),
                            QStringLiteral("50 000 товаров парфюма — посмотреть, как всё работает. Удаляется одной кнопкой"),
                            [] {}, 300, 220);
    // Sent before the card is in the layout and before the window is shown. The lit state must
    // last until the picture is taken.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(lit, &enter);
    cards->addWidget(lit);
    page->addLayout(cards);

    auto* buttons = new QHBoxLayout;
    QList<QPushButton*> filled;
    const std::tuple<const char*, const char*, Importance> shown[] = {
        {"arrowBack", "Назад", Importance::Low},
        {"folderOpen", "Войти в существующий каталог", Importance::Medium},
        {"contentAdd", "Товар", Importance::High},
        {"delete", "Удалить пример", Importance::Danger},
    };
    for (auto [icon, text, importance] : shown) {
      auto* b = new QPushButton(themeIcon(icon), QString::fromUtf8(text));
      setImportance(b, importance);
      buttons->addWidget(b);
      // Kept in the order of the table above, so below 1 is medium, 2 is high and 3 is danger.
      filled << b;
    }
    auto* off = new QPushButton(themeIcon("upload"), QStringLiteral("В облако"));
    off->setEnabled(false);
    buttons->addWidget(off);
    auto* tab = new TabButton(QStringLiteral("Парфюм  ·  50 000"));
    setImportance(tab, Importance::High);
    buttons->addWidget(tab);
    page->addLayout(buttons);

    auto* inputs = new QHBoxLayout;
    auto* search = new QLineEdit;
    search->setPlaceholderText(QStringLiteral("Поиск по названию, бренду и колонкам…"));
    // The icon sits at the right end, which leaves the left end free for the colour check below.
    search->addAction(themeIcon("search"), QLineEdit::TrailingPosition);
    inputs->addWidget(search, 1);
    auto* typed = new QLineEdit(QStringLiteral("Шанель №5, 100 мл"));
    inputs->addWidget(typed, 1);
    auto* pageSize = new QComboBox;
    pageSize->addItems({QStringLiteral("50"), QStringLiteral("100"), QStringLiteral("200")});
    inputs->addWidget(pageSize);
    page->addLayout(inputs);

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    page->addWidget(separator);

    auto* labels = new QHBoxLayout;
    auto* header = new ClickLabel(QStringLiteral("Название ▲"));
    header->setOnTap([] {});
    labels->addWidget(header);
    auto* status = new QLabel(QStringLiteral("Найдено: 12 345 товаров"));
    setImportance(status, Importance::Low);
    labels->addWidget(status);
    auto* error = new QLabel(QStringLiteral("Заполните поле «Цена»"));
    setImportance(error, Importance::Danger);
    labels->addWidget(error);
    auto* progress = new QProgressBar;
    progress->setRange(0, 50000);
    progress->setValue(30000);
    labels->addWidget(progress, 1);
    page->addLayout(labels);

    auto* table = new QTableWidget(12, 3);
    table->setHorizontalHeaderLabels({QStringLiteral("Название"), QStringLiteral("Код"), QStringLiteral("Цена")});
    for (int r = 0; r < 12; ++r)
      for (int c = 0; c < 3; ++c)
        table->setItem(r, c, new QTableWidgetItem(QStringLiteral("Ячейка %1.%2").arg(r + 1).arg(c + 1)));
    table->selectRow(1);
    table->setFixedHeight(170);
    table->horizontalHeader()->setStretchLastSection(true);
    page->addWidget(table);

    // The size the layout asks for, so the cards are not squeezed and the points measured below
    // fall where they are expected.
    root.resize(root.sizeHint());
    QCursor::setPos(-100, -100);  // the pointer away from the window: only `lit` is hovered
    root.show();
    QApplication::processEvents();
    // One picture serves all the colour checks, so they see the same moment.
    const QImage shot = root.grab().toImage();
    // Nothing is written unless the variable names a folder; the colour checks run either way.
    if (const QString dir = qEnvironmentVariable("VEMRA_SCREENS_DIR"); !dir.isEmpty()) {
      QVERIFY(QDir().mkpath(dir));
      QVERIFY(shot.save(QDir(dir).filePath(QStringLiteral("widgets.png"))));
    }
    // Turns a point inside a widget into a point of the whole picture.
    auto at = [&](QWidget* w, QPoint offset) { return shot.pixelColor(w->mapTo(&root, offset)); };
    // (1, 1) lies within the page's margin, where no widget covers the window.
    QCOMPARE(shot.pixelColor(1, 1), QColor(0x17, 0x21, 0x2B));                      // the window's ground
    // 110 is half of the asked height of 220, and 4 pixels in is past the border and beside the
    // content.
    QCOMPARE(at(cards->itemAt(0)->widget(), QPoint(4, 110)), QColor(0x24, 0x2F, 0x3D));  // a card at rest
    QCOMPARE(at(lit, QPoint(4, 110)), QColor(0x2B, 0x3A, 0x4C));                     // the lit card
    // On the buttons and the field, 6 pixels in at half height avoids the border, the rounded
    // corners and the text.
    QCOMPARE(at(filled[1], QPoint(6, filled[1]->height() / 2)), QColor(0x2B, 0x3A, 0x4C));  // medium
    QCOMPARE(at(filled[2], QPoint(6, filled[2]->height() / 2)), QColor(0x52, 0x88, 0xC1));  // high
    QCOMPARE(at(filled[3], QPoint(6, filled[3]->height() / 2)), QColor(0xE5, 0x73, 0x5F));  // danger
    QCOMPARE(at(search, QPoint(6, search->height() / 2)), QColor(0x24, 0x2F, 0x3D));    // an entry
    QVERIFY(at(off, QPoint(6, off->height() / 2)) != QColor(0x52, 0x88, 0xC1));        // disabled: not lit

  }
};

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
