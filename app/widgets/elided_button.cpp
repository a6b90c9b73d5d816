#include "app/widgets/elided_button.h"

#include <QEvent>
#include <QHelpEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QToolTip>
#include <algorithm>

namespace vemra::ui {

ElidedButton::ElidedButton(const QIcon& icon, const QString& text, QWidget* parent) : QPushButton(icon, text, parent) {
  // A plain button never gets less than its whole text; this one may, down to minimumSizeHint.
  setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
}

int ElidedButton::chrome() const { return QPushButton::sizeHint().width() - textWidth(text()); }

int ElidedButton::textWidth(const QString& text) const {
  return fontMetrics().size(Qt::TextShowMnemonic, text).width();  // as the push button measures its text
}

void ElidedButton::setLeastText(const QString& text) {
  least_ = text;
  updateGeometry();
}

void ElidedButton::setRoomFor(const QStringList& texts) {
  if (texts == roomFor_) return;
  roomFor_ = texts;
  updateGeometry();
}

QSize ElidedButton::sizeHint() const {
  QSize hint = QPushButton::sizeHint();
  for (const QString& text : roomFor_) hint.setWidth(std::max(hint.width(), chrome() + textWidth(text)));
  return hint;
}

QSize ElidedButton::minimumSizeHint() const {
  QSize whole = QPushButton::sizeHint();
  int least = chrome() + fontMetrics().horizontalAdvance(least_ + QChar(0x2026));  // the least text, then "…"
  return {std::min(whole.width(), least), whole.height()};
}

QString ElidedButton::shownText() const {
  // Whole whenever the button has the room it asked for: measuring the text again could round
  // its width up by a pixel and cut it for nothing.
  if (width() >= sizeHint().width()) return text();
  return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, width() - chrome()));
}

void ElidedButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  option.text = shownText();
  painter.drawControl(QStyle::CE_PushButton, option);
}

bool ElidedButton::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip && toolTip().isEmpty()) {
    QString shown = shownText();
    if (shown != text()) QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), text(), this);
    else QToolTip::hideText();
    return true;
  }
  return QPushButton::event(e);
}

}  // namespace vemra::ui
