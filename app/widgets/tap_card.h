#pragma once
// A large clickable card: icon, bold title and subdued subtitle on a rounded panel that lights up
// under the pointer.

#include <QColor>
#include <QIcon>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>

namespace vemra::ui {

class TapCard : public QWidget {
  Q_OBJECT

 public:
  // The card's own colours, the same whatever the theme.
  static constexpr QRgb cardColor = 0xFF242F3D;
  static constexpr QRgb cardHoverColor = 0xFF2B3A4C;
  static constexpr QRgb cardBorderColor = 0xFF31404F;

  // width × height is the least size the card takes; larger content makes it larger.
  TapCard(const QIcon& icon, const QString& title, const QString& subtitle, std::function<void()> onTap,
          int width, int height, QWidget* parent = nullptr);

  bool hovered() const { return hovered_; }
  QColor fill() const { return QColor::fromRgba(hovered_ ? cardHoverColor : cardColor); }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void tap();

  std::function<void()> onTap_;
  QSize least_;
  bool hovered_ = false;
  bool pressed_ = false;
};

}  // namespace vemra::ui
