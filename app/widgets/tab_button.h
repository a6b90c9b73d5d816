#pragma once
// A push button that also answers a secondary (right) click.

#include <QPoint>
#include <QPushButton>

#include <functional>

namespace vemra::ui {

class TabButton : public QPushButton {
  Q_OBJECT

 public:
  using QPushButton::QPushButton;

  // Called on a right click (or the menu key) with the global position to show a menu at.
  std::function<void(QPoint globalPos)> onMenu;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool rightPressed_ = false;
};

}  // namespace vemra::ui
