#pragma once
// The program's one look: a dark blue-grey theme on top of Qt's Fusion style.

#include <QColor>
#include <QStringView>

class QAbstractButton;
class QFont;
class QApplication;
class QLabel;

namespace vemra::ui {

// How strongly a button or label asks for attention.
enum class Importance { Low, Medium, High, Danger };

// The one padding every layout of the program uses, between items and around boxes.
inline constexpr int themePadding = 8;

// Every control of a screen's top bar is this high, so the bar keeps one height whatever it holds.
inline constexpr int barControlHeight = 36;
inline constexpr int topBarHeight = barControlHeight + 2 * themePadding;

// Named colours and sizes. Sixteen colours and five sizes are the program's own; every other name
// is answered by a dark Fusion base theme (see dark_theme.cpp for the names it knows). Names are
// matched exactly, case included.
struct DarkTheme {
  static QColor Color(QStringView name);
  static int Size(QStringView name);
};

// Fusion style (check boxes and a select's placeholder redrawn to show on a dark window), a
// palette with every colour group and role set, application text of 14 px and one style sheet
// for what the palette can't say (radii, scroll bars, importances, menus, dialogs, headers).
// The look is the same whatever the desktop's light or dark preference.
void applyDarkTheme(QApplication& app);

// The font of a screen's big title: bold, 26 to the body text's 14, whatever the text size.
QFont titleFont(QFont base);

// Buttons: low = flat, medium = ordinary fill, high = filled primary, danger = filled error.
void setImportance(QAbstractButton* button, Importance importance);
// Labels: low = subdued text, danger = error text, medium and high = ordinary text.
void setImportance(QLabel* label, Importance importance);

}  // namespace vemra::ui
