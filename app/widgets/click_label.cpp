/*
 * Adds click handlers and shortened drawing to QLabel. A press is remembered in pressed_, and the
 * matching release over the label runs onTap or onMenu; the menu key comes in through the context
 * menu event instead. Shortening affects just the minimum width and the painting, so text() stays
 * whole.
 */
#include "app/widgets/click_label.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <utility>

namespace vemra::ui {

ClickLabel::ClickLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void ClickLabel::setOnTap(std::function<void()> tap) {
  onTap = std::move(tap);
  if (onTap)
    setCursor(Qt::PointingHandCursor);
  else
    unsetCursor();
}

void ClickLabel::setElideMode(Qt::TextElideMode mode) {
  elide_ = mode;
  // The mode changes minimumSizeHint, so the layout has to ask for it again.
  updateGeometry();
  update();
}

QSize ClickLabel::minimumSizeHint() const {
  QSize least = QLabel::minimumSizeHint();
  if (elide_ != Qt::ElideNone) {
    const int margins = contentsMargins().left() + contentsMargins().right() + 2 * margin();
    // The smaller of the two, so a label narrower than "…" isn't made wider.
    least.setWidth(std::min(least.width(), fontMetrics().horizontalAdvance(u'…') + margins));
  }
  return least;
}

void ClickLabel::paintEvent(QPaintEvent* event) {
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  // Rich or wrapped text, and text that fits, is left to QLabel.
  if (elide_ == Qt::ElideNone || textFormat() == Qt::RichText || wordWrap() ||
      fontMetrics().horizontalAdvance(text()) <= area.width())
    return QLabel::paintEvent(event);
  QPainter painter(this);
  const QString shown = fontMetrics().elidedText(text(), elide_, area.width());
  style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), shown, foregroundRole());
}

// A click is a press and a release of the same button over the label.
void ClickLabel::mousePressEvent(QMouseEvent* event) {
  const bool handled = (event->button() == Qt::LeftButton && onTap) || (event->button() == Qt::RightButton && onMenu);
  if (!handled) return QLabel::mousePressEvent(event);
  pressed_ = event->button();
  event->accept();
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  // The exchange clears pressed_ whatever the outcome, so a release outside the label can't count
  // towards a later click.
  const bool click = event->button() == std::exchange(pressed_, Qt::NoButton) &&
                     rect().contains(event->position().toPoint());
  if (!click) return QLabel::mouseReleaseEvent(event);
  event->accept();
  // Copies: the handler may delete this label (a header rebuilt after sorting, say).
  if (event->button() == Qt::LeftButton && onTap) {
    auto tap = onTap;
    tap();
  } else if (event->button() == Qt::RightButton && onMenu) {
    auto menu = onMenu;
    menu(event->globalPosition().toPoint());
  }
}

void ClickLabel::contextMenuEvent(QContextMenuEvent* event) {
  if (!onMenu) return QLabel::contextMenuEvent(event);
  // Accepted for the mouse too, so the parent doesn't open a menu of its own as well.
  event->accept();
  // A right click was answered on its release already; the menu key opens the menu here.
  if (event->reason() != QContextMenuEvent::Keyboard) return;
  auto menu = onMenu;
  // The menu key has no pointer position to go by, so the menu opens at the label's lower left
  // corner.
  menu(mapToGlobal(rect().bottomLeft()));
}

}  // namespace vemra::ui
