#include "app/app/window_place.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <algorithm>

namespace vemra::ui {

namespace {

// The window's size the first time, on a screen that has room for it.
constexpr int firstWidth = 1280, firstHeight = 800;
// Room for the frame and title bar the window manager adds around the window.
constexpr int frameRoom = 40;

QScreen* screenUnderPointer() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  return screen ? screen : QGuiApplication::primaryScreen();
}

// A rectangle moved and, if need be, shrunk into the area.
QRect keptInside(QRect rect, const QRect& area) {
  rect.setWidth(std::min(rect.width(), area.width()));
  rect.setHeight(std::min(rect.height(), area.height()));
  rect.moveLeft(std::clamp(rect.left(), area.left(), area.right() - rect.width() + 1));
  rect.moveTop(std::clamp(rect.top(), area.top(), area.bottom() - rect.height() + 1));
  return rect;
}

}  // namespace

std::string screenKey(const QScreen* screen) {
  if (!screen) return "screen";
  QSize size = screen->size();
  return QStringLiteral("%1 %2x%3").arg(screen->name()).arg(size.width()).arg(size.height()).toStdString();
}

void placeWindow(QMainWindow& window, const std::map<std::string, WindowPlace>& places) {
  QScreen* screen = screenUnderPointer();
  if (!screen) {
    window.resize(firstWidth, firstHeight);
    return;
  }
  const QRect area = screen->availableGeometry();
  if (auto it = places.find(screenKey(screen)); it != places.end()) {
    const WindowPlace& p = it->second;
    QRect saved(static_cast<int>(p.X), static_cast<int>(p.Y), static_cast<int>(p.Width), static_cast<int>(p.Height));
    window.setGeometry(keptInside(saved, area.adjusted(0, 0, 0, -frameRoom / 2)));
    if (p.Maximized) window.setWindowState(window.windowState() | Qt::WindowMaximized);
    return;
  }
  // A screen too small for the usual size gets the window maximised: its free area, whole.
  if (area.width() < firstWidth + frameRoom || area.height() < firstHeight + frameRoom) {
    window.setGeometry(area.adjusted(0, frameRoom / 2, 0, -frameRoom / 2));
    window.setWindowState(window.windowState() | Qt::WindowMaximized);
    return;
  }
  QRect first(0, 0, firstWidth, firstHeight);
  first.moveCenter(area.center());
  window.setGeometry(first);
}

void rememberPlace(const QMainWindow& window, std::map<std::string, WindowPlace>& places) {
  const QScreen* screen = window.screen();
  // The size it has when not maximised, so leaving the maximised state gives it back.
  const QRect normal = window.isMaximized() || window.isFullScreen() ? window.normalGeometry() : window.geometry();
  if (normal.width() <= 0 || normal.height() <= 0) return;
  places[screenKey(screen)] = WindowPlace{normal.x(), normal.y(), normal.width(), normal.height(), window.isMaximized()};
}

}  // namespace vemra::ui
