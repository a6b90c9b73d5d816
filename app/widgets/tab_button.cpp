#include "app/widgets/tab_button.h"

#include <QContextMenuEvent>
#include <QMouseEvent>

#include <utility>

namespace vemra::ui {

void TabButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::RightButton || !onMenu) return QPushButton::mousePressEvent(event);
  rightPressed_ = true;
  event->accept();
}

void TabButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::RightButton || !std::exchange(rightPressed_, false) || !onMenu)
    return QPushButton::mouseReleaseEvent(event);
  event->accept();
  if (!rect().contains(event->position().toPoint())) return;
  auto menu = onMenu;  // a copy: the handler may rebuild the row of tabs
  menu(event->globalPosition().toPoint());
}

void TabButton::contextMenuEvent(QContextMenuEvent* event) {
  if (!onMenu) return QPushButton::contextMenuEvent(event);
  event->accept();
  // A right click was answered on its release already; the menu key opens the menu here.
  if (event->reason() != QContextMenuEvent::Keyboard) return;
  auto menu = onMenu;
  menu(mapToGlobal(rect().bottomLeft()));
}

}  // namespace vemra::ui
