#pragma once
// A label that answers a primary and a secondary (right) click, and can shorten its text with
// "…" when it is too narrow.

#include <QLabel>
#include <QPoint>

#include <functional>

namespace vemra::ui {

class ClickLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ClickLabel(const QString& text = {}, QWidget* parent = nullptr);

  // Called on a left click; the pointing-hand cursor shows only while it is set (see setOnTap).
  std::function<void()> onTap;
  // Called on a right click (or the menu key) with the global position to show a menu at.
  std::function<void(QPoint globalPos)> onMenu;

  void setOnTap(std::function<void()> tap);

  // Qt::ElideNone (the default) keeps QLabel's own drawing; any other mode lets the label shrink
  // below its text and draws the text shortened with "…" at that end.
  void setElideMode(Qt::TextElideMode mode);
  Qt::TextElideMode elideMode() const { return elide_; }

  QSize minimumSizeHint() const override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::MouseButton pressed_ = Qt::NoButton;
  Qt::TextElideMode elide_ = Qt::ElideNone;
};

}  // namespace vemra::ui
