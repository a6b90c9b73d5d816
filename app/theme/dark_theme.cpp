#include "app/theme/dark_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOption>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <array>
#include <utility>

namespace vemra::ui {
namespace {

struct NamedColor {
  QStringView name;
  QRgb argb;
};

// The program's own colours (alpha first).
constexpr std::array ownColors{
    NamedColor{u"background", 0xFF17212B},        NamedColor{u"button", 0xFF2B3A4C},
    NamedColor{u"disabled", 0xFF8394A8},          NamedColor{u"error", 0xFFE5735F},
    NamedColor{u"foreground", 0xFFE9EDF1},        NamedColor{u"headerBackground", 0xFF1E2C3A},
    NamedColor{u"hover", 0x10FFFFFF},             NamedColor{u"inputBackground", 0xFF242F3D},
    NamedColor{u"inputBorder", 0xFF52657A},       NamedColor{u"menuBackground", 0xFF242F3D},
    NamedColor{u"overlayBackground", 0xFF242F3D}, NamedColor{u"placeholder", 0xFF6D8196},
    NamedColor{u"primary", 0xFF5288C1},           NamedColor{u"scrollBar", 0xA08FA9C4},
    NamedColor{u"selection", 0x555288C1},         NamedColor{u"separator", 0xFF101921},
};

struct NamedSize {
  QStringView name;
  int value;
};

constexpr std::array ownSizes{
    NamedSize{u"text", 14},          NamedSize{u"scrollBar", 12},      NamedSize{u"scrollBarSmall", 6},
    NamedSize{u"inputRadius", 8},    NamedSize{u"selectionRadius", 8},
};

// The base theme under ours: Fusion with the usual dark palette. Every palette role can be asked
// for by its lower-camel name ("window", "windowText", "base", "shadow", …); a few common theme
// names map onto roles as well.
struct BaseRole {
  QStringView name;
  QPalette::ColorRole role;
  QRgb argb;
};

constexpr std::array baseRoles{
    BaseRole{u"window", QPalette::Window, 0xFF353535},
    BaseRole{u"windowText", QPalette::WindowText, 0xFFFFFFFF},
    BaseRole{u"base", QPalette::Base, 0xFF2A2A2A},
    BaseRole{u"alternateBase", QPalette::AlternateBase, 0xFF424242},
    BaseRole{u"toolTipBase", QPalette::ToolTipBase, 0xFF353535},
    BaseRole{u"toolTipText", QPalette::ToolTipText, 0xFFFFFFFF},
    BaseRole{u"placeholderText", QPalette::PlaceholderText, 0xFF8C8C8C},
    BaseRole{u"text", QPalette::Text, 0xFFFFFFFF},
    BaseRole{u"button", QPalette::Button, 0xFF353535},
    BaseRole{u"buttonText", QPalette::ButtonText, 0xFFFFFFFF},
    BaseRole{u"brightText", QPalette::BrightText, 0xFFFF5555},
    BaseRole{u"light", QPalette::Light, 0xFF505050},
    BaseRole{u"midlight", QPalette::Midlight, 0xFF424242},
    BaseRole{u"mid", QPalette::Mid, 0xFF2F2F2F},
    BaseRole{u"dark", QPalette::Dark, 0xFF232323},
    BaseRole{u"shadow", QPalette::Shadow, 0xFF141414},
    BaseRole{u"highlight", QPalette::Highlight, 0xFF2A82DA},
    BaseRole{u"highlightedText", QPalette::HighlightedText, 0xFFFFFFFF},
    BaseRole{u"link", QPalette::Link, 0xFF2A82DA},
    BaseRole{u"linkVisited", QPalette::LinkVisited, 0xFF8A6FD8},
};

// Common theme names that are not palette role names.
constexpr std::array baseAliases{
    std::pair<QStringView, QStringView>{u"focus", u"highlight"},
    std::pair<QStringView, QStringView>{u"hyperlink", u"link"},
    std::pair<QStringView, QStringView>{u"pressed", u"mid"},
};

// Status colours Fusion has no role for.
constexpr std::array baseStatus{
    NamedColor{u"success", 0xFF4CAF50},
    NamedColor{u"warning", 0xFFFFA726},
};

// Any name the base theme does not know either: its ordinary text colour, so whatever is drawn
// with it stays visible on a dark ground.
constexpr QRgb baseUnknown = 0xFFFFFFFF;

QColor baseColor(QStringView name) {
  for (const auto& [alias, target] : baseAliases)
    if (name == alias) name = target;
  for (const auto& r : baseRoles)
    if (name == r.name) return QColor::fromRgba(r.argb);
  for (const auto& s : baseStatus)
    if (name == s.name) return QColor::fromRgba(s.argb);
  return QColor::fromRgba(baseUnknown);
}

int baseSize(QStringView name) {
  if (name == u"separatorThickness" || name == u"inputBorder") return 1;
  if (name == u"lineSpacing") return 4;
  // "padding" and any size the base theme has no value of its own for.
  return themePadding;
}

// Source-over compositing: the style sheet can't layer the hover overlay on a fill, so the
// lit fills are worked out here.
QColor over(const QColor& top, const QColor& bottom) {
  const double at = top.alphaF(), ab = bottom.alphaF() * (1.0 - at), a = at + ab;
  if (a <= 0.0) return QColor(0, 0, 0, 0);
  auto mix = [&](double t, double b) { return (t * at + b * ab) / a; };
  return QColor::fromRgbF(float(mix(top.redF(), bottom.redF())), float(mix(top.greenF(), bottom.greenF())),
                          float(mix(top.blueF(), bottom.blueF())), float(a));
}

QString css(const QColor& c) {
  return c.alpha() == 255 ? c.name(QColor::HexRgb) : c.name(QColor::HexArgb);
}

QPalette darkPalette() {
  QPalette pal;
  auto all = [&pal](QPalette::ColorRole role, const QColor& c) {
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
      pal.setColor(group, role, c);
  };
  // Every role starts from the dark base, so none is left light; ours then take precedence.
  for (const auto& r : baseRoles) all(r.role, QColor::fromRgba(r.argb));

  const auto c = DarkTheme::Color;
  all(QPalette::Window, c(u"background"));
  all(QPalette::WindowText, c(u"foreground"));
  all(QPalette::Base, c(u"background"));  // tables and lists; entries get inputBackground from the style sheet
  all(QPalette::AlternateBase, c(u"headerBackground"));
  all(QPalette::ToolTipBase, c(u"overlayBackground"));
  all(QPalette::ToolTipText, c(u"foreground"));
  all(QPalette::PlaceholderText, c(u"placeholder"));
  all(QPalette::Text, c(u"foreground"));
  all(QPalette::Button, c(u"button"));
  all(QPalette::ButtonText, c(u"foreground"));
  all(QPalette::BrightText, QColor(Qt::white));
  all(QPalette::Light, c(u"inputBorder"));
  all(QPalette::Midlight, QColor(0x31, 0x40, 0x4F));  // between inputBorder and the card border
  all(QPalette::Mid, c(u"headerBackground"));
  all(QPalette::Dark, c(u"separator"));
  all(QPalette::Shadow, QColor(0x0A, 0x10, 0x16));
  all(QPalette::Highlight, c(u"selection"));
  all(QPalette::HighlightedText, c(u"foreground"));
  all(QPalette::Link, c(u"primary"));
  all(QPalette::LinkVisited, c(u"primary").lighter(120));

  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText,
                    QPalette::ToolTipText, QPalette::Link, QPalette::LinkVisited})
    pal.setColor(QPalette::Disabled, role, c(u"disabled"));
  return pal;
}

// One rule set for the whole program; {name} stands for a theme colour or size, {name+} for a
// colour with the hover overlay laid over it once and {name++} twice (pressed).
constexpr QStringView styleTemplate = uR"(
QToolTip { color: {foreground}; background-color: {overlayBackground}; border: 1px solid {inputBorder}; padding: 4px; }

QLineEdit, QComboBox, QAbstractSpinBox, QTextEdit, QPlainTextEdit {
  background-color: {inputBackground}; border: 1px solid {inputBorder}; border-radius: {size.inputRadius}px; selection-background-color: {selection}; selection-color: {foreground};
}
QLineEdit, QComboBox, QAbstractSpinBox { padding: 4px 8px; }
QComboBox QLineEdit { border: none; background: transparent; padding: 0; }
QLineEdit#CellEntry { border: 1px solid {primary}; border-radius: 0px; padding: 0px 3px; }
QLineEdit:focus, QComboBox:focus, QAbstractSpinBox:focus, QTextEdit:focus, QPlainTextEdit:focus { border-color: {primary}; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 20px; border: none; background: transparent; }
QComboBox::down-arrow { image: url(:/icons/expand_more_foreground.svg); width: 18px; height: 18px; }
QComboBox::down-arrow:disabled { image: url(:/icons/expand_more_disabled.svg); }
QComboBox QAbstractItemView {
  background-color: {menuBackground}; color: {foreground}; border: 1px solid {separator}; outline: 0; padding: 4px;
}

QPushButton, QToolButton {
  background-color: {button}; color: {foreground}; border: 1px solid transparent;
  border-radius: {size.inputRadius}px; padding: 6px 14px;
}
QToolButton { padding: 6px; }
QPushButton:hover, QToolButton:hover { background-color: {button+}; }
QPushButton:pressed, QToolButton:pressed { background-color: {button++}; }
QPushButton:focus, QToolButton:focus { border-color: {primary}; }
QPushButton[importance="low"], QToolButton[importance="low"] { background-color: transparent; }
QPushButton[importance="low"]:hover, QToolButton[importance="low"]:hover { background-color: {hover}; }
QPushButton[importance="low"]:pressed, QToolButton[importance="low"]:pressed { background-color: {hover++}; }
QPushButton[importance="high"], QToolButton[importance="high"] { background-color: {primary}; }
QPushButton[importance="high"]:hover, QToolButton[importance="high"]:hover { background-color: {primary+}; }
QPushButton[importance="high"]:pressed, QToolButton[importance="high"]:pressed { background-color: {primary++}; }
QPushButton[importance="danger"], QToolButton[importance="danger"] { background-color: {error}; }
QPushButton[importance="danger"]:hover, QToolButton[importance="danger"]:hover { background-color: {error+}; }
QPushButton[importance="danger"]:pressed, QToolButton[importance="danger"]:pressed { background-color: {error++}; }
QPushButton[importance="high"]:focus, QToolButton[importance="high"]:focus,
QPushButton[importance="danger"]:focus, QToolButton[importance="danger"]:focus { border-color: {foreground}; }
QPushButton:disabled, QToolButton:disabled { color: {disabled}; }
QPushButton[importance="high"]:disabled, QToolButton[importance="high"]:disabled,
QPushButton[importance="danger"]:disabled, QToolButton[importance="danger"]:disabled { background-color: {button}; }

QLabel[importance="low"] { color: {placeholder}; }
QLabel[importance="danger"] { color: {error}; }

QMenu { background-color: {menuBackground}; color: {foreground}; border: 1px solid {separator}; padding: 4px; }
QMenu::item { padding: 6px 24px 6px 28px; border-radius: {size.selectionRadius}px; background-color: transparent; }
QMenu::item:selected { background-color: {selection}; }
QMenu::item:disabled { color: {disabled}; }
QMenu::separator { height: 1px; background-color: {separator}; margin: 4px 8px; }
QMenu::indicator { width: 14px; height: 14px; left: 8px; }

QDialog { background-color: {overlayBackground}; }
QMessageBox { border: 1px solid {inputBorder}; }

QHeaderView { background-color: {headerBackground}; border: none; }
QHeaderView::section, QTableCornerButton::section {
  background-color: {headerBackground}; color: {foreground}; border: none;
  border-right: 1px solid {separator}; border-bottom: 1px solid {separator}; padding: 4px 8px;
}
QHeaderView::section:hover { background-color: {headerBackground+}; }
QAbstractItemView { gridline-color: {separator}; }
QListView::item { padding: 4px; border-radius: {size.selectionRadius}px; }
QListView::item:hover { background-color: {hover}; }
QListView::item:selected { background-color: {selection}; color: {foreground}; }

QScrollBar { background: transparent; border: none; margin: 0; }
QScrollBar:vertical { width: {size.scrollBar}px; padding: 0 {size.scrollBarInset}px; }
QScrollBar:horizontal { height: {size.scrollBar}px; padding: {size.scrollBarInset}px 0; }
QScrollBar:vertical:hover, QScrollBar:horizontal:hover { padding: 0; }
QScrollBar::handle { background-color: {scrollBar}; border-radius: {size.scrollBarRadius}px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QFrame[frameShape="HLine"], QFrame[frameShape="VLine"] { background-color: {separator}; border: none; }
QFrame[frameShape="HLine"] { min-height: 1px; max-height: 1px; }
QFrame[frameShape="VLine"] { min-width: 1px; max-width: 1px; }
QSplitter::handle { background-color: {separator}; }

QProgressBar {
  background-color: {background}; color: {foreground}; border: 1px solid {inputBorder}; border-radius: 4px; text-align: center;
}
QProgressBar::chunk { background-color: {primary}; border-radius: 4px; }

QFrame#exampleBanner { background: #1F3B55; border-radius: 10px; }
)";

QString styleSheet() {
  const QColor hover = DarkTheme::Color(u"hover");
  QString s = styleTemplate.toString();
  auto put = [&s](const QString& token, const QString& value) {
    s.replace(QStringLiteral("{%1}").arg(token), value);
  };
  for (const auto& own : ownSizes)
    put(QStringLiteral("size.%1").arg(own.name), QString::number(own.value));
  const int thick = DarkTheme::Size(u"scrollBar");
  const int thin = DarkTheme::Size(u"scrollBarSmall");
  put(QStringLiteral("size.scrollBarInset"), QString::number((thick - thin) / 2));
  put(QStringLiteral("size.scrollBarRadius"), QString::number(thin / 2));
  for (const auto& own : ownColors) {
    const QColor fill = QColor::fromRgba(own.argb);
    const QColor once = over(hover, fill);
    const QColor twice = over(hover, once);
    put(QStringLiteral("%1++").arg(own.name), css(twice));
    put(QStringLiteral("%1+").arg(own.name), css(once));
    put(own.name.toString(), css(fill));
  }
  return s;
}

// Fusion with two corrections for a dark window: check boxes, whose outline Fusion draws a shade
// darker than the window, are drawn like the entries, filled with the accent when checked; and a
// select shows its placeholder in the placeholder colour.
class DarkStyle final : public QProxyStyle {
 public:
  DarkStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  // The style sheet draws a select's label itself, in the text colour even for the placeholder.
  void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette, bool enabled,
                    const QString& text, QPalette::ColorRole textRole) const override {
    const auto* combo = dynamic_cast<const QComboBox*>(painter->device());
    if (combo && combo->currentIndex() < 0 && !text.isEmpty() && text == combo->placeholderText()) {
      QPalette shown = palette;
      shown.setColor(textRole, DarkTheme::Color(u"placeholder"));
      return QProxyStyle::drawItemText(painter, rect, flags, shown, enabled, text, textRole);
    }
    QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, textRole);
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_IndicatorCheckBox && element != PE_IndicatorItemViewItemCheck)
      return QProxyStyle::drawPrimitive(element, option, painter, widget);
    const bool on = option->state & State_On;
    const bool partly = option->state & State_NoChange;
    const bool enabled = option->state & State_Enabled;
    const int side = std::min({option->rect.width(), option->rect.height(), 16});
    QRectF box(0, 0, side - 1, side - 1);
    box.moveCenter(QRectF(option->rect).center());

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QColor accent = DarkTheme::Color(enabled ? u"primary" : u"disabled");
    painter->setPen(on || partly ? accent : DarkTheme::Color(u"inputBorder"));
    painter->setBrush(on || partly ? accent : DarkTheme::Color(u"inputBackground"));
    painter->drawRoundedRect(box, 3, 3);
    QPen mark(DarkTheme::Color(u"foreground"), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(mark);
    painter->setBrush(Qt::NoBrush);
    auto at = [&box](qreal x, qreal y) { return box.topLeft() + QPointF(x * box.width(), y * box.height()); };
    if (on) {
      QPainterPath tick(at(0.24, 0.52));
      tick.lineTo(at(0.43, 0.70));
      tick.lineTo(at(0.77, 0.32));
      painter->drawPath(tick);
    } else if (partly) {
      painter->drawLine(at(0.27, 0.5), at(0.73, 0.5));
    }
    painter->restore();
  }
};

QString importanceName(Importance i) {
  switch (i) {
    case Importance::Low: return QStringLiteral("low");
    case Importance::Medium: return QStringLiteral("medium");
    case Importance::High: return QStringLiteral("high");
    case Importance::Danger: return QStringLiteral("danger");
  }
  return QStringLiteral("medium");
}

// A style sheet rule that selects on a dynamic property is only re-evaluated on polish. A widget
// not polished yet (made, not shown) reads the property when it is first polished: polishing it
// now as well would match it against every rule of the sheet twice.
void repolish(QWidget* w) {
  if (!w->testAttribute(Qt::WA_WState_Polished)) return;
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}

}  // namespace

QColor DarkTheme::Color(QStringView name) {
  for (const auto& own : ownColors)
    if (name == own.name) return QColor::fromRgba(own.argb);
  return baseColor(name);
}

int DarkTheme::Size(QStringView name) {
  for (const auto& own : ownSizes)
    if (name == own.name) return own.value;
  return baseSize(name);
}

void applyDarkTheme(QApplication& app) {
  // The style first: setting a style resets a palette that was not set explicitly.
  app.setStyle(new DarkStyle);
  app.setPalette(darkPalette());
  // The text size goes into the application font rather than the style sheet, where a font rule
  // would override every font a widget sets for itself (bold titles, large headings).
  QFont font = app.font();
  font.setPixelSize(DarkTheme::Size(u"text"));
  app.setFont(font);
  app.setStyleSheet(styleSheet());
}

QFont titleFont(QFont base) {
  constexpr int titleSize = 26, bodySize = 14;
  base.setPixelSize(DarkTheme::Size(u"text") * titleSize / bodySize);
  base.setBold(true);
  return base;
}

void setImportance(QAbstractButton* button, Importance importance) {
  button->setProperty("importance", importanceName(importance));
  repolish(button);
}

void setImportance(QLabel* label, Importance importance) {
  label->setProperty("importance", importanceName(importance));
  repolish(label);
}

}  // namespace vemra::ui
