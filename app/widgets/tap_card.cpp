#include "app/widgets/tap_card.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/theme/dark_theme.h"

namespace vemra::ui {
namespace {

constexpr int iconSide = 44;
constexpr qreal cornerRadius = 14;

// The icon drawn in a fixed square, at the screen's scale.
class IconCell final : public QWidget {
 public:
  IconCell(const QIcon& icon, QWidget* parent) : QWidget(parent), icon_(icon) {
    setFixedSize(iconSide, iconSide);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    icon_.paint(&painter, rect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
  }

 private:
  QIcon icon_;
};

}  // namespace

TapCard::TapCard(const QIcon& icon, const QString& title, const QString& subtitle, std::function<void()> onTap,
                 int width, int height, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)), least_(width, height) {
  setCursor(Qt::PointingHandCursor);
  // Tab reaches the card and Enter or Space opens it, as with a button.
  setFocusPolicy(Qt::StrongFocus);

  auto* titleLabel = new QLabel(title, this);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  titleLabel->setAlignment(Qt::AlignCenter);
  titleLabel->setWordWrap(true);

  auto* subtitleLabel = new QLabel(subtitle, this);
  subtitleLabel->setAlignment(Qt::AlignCenter);
  subtitleLabel->setWordWrap(true);
  setImportance(subtitleLabel, Importance::Low);

  for (QLabel* label : {titleLabel, subtitleLabel}) label->setAttribute(Qt::WA_TransparentForMouseEvents);

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(themePadding, themePadding, themePadding, themePadding);
  box->setSpacing(themePadding);
  // The content sits in the middle of a card taller than it.
  box->addStretch(1);
  box->addWidget(new IconCell(icon, this), 0, Qt::AlignHCenter);
  box->addWidget(titleLabel);
  box->addWidget(subtitleLabel);
  box->addStretch(1);
  // Layouts ask a widget's own layout for its height-for-width, bypassing the overrides below;
  // an explicit minimum (never below what the content needs) is what they always respect.
  setMinimumSize(least_.expandedTo(box->minimumSize()));
}

QSize TapCard::minimumSizeHint() const { return QWidget::minimumSizeHint().expandedTo(least_); }

QSize TapCard::sizeHint() const { return QWidget::sizeHint().expandedTo(least_); }

int TapCard::heightForWidth(int width) const {
  const int content = QWidget::heightForWidth(width);
  return content < 0 ? content : std::max(content, least_.height());
}

void TapCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The keyboard's card shows a primary border, as a focused field does.
  painter.setPen(QPen(hasFocus() ? DarkTheme::Color(u"primary") : QColor::fromRgba(cardBorderColor), 1));
  painter.setBrush(fill());
  // Half a pixel in, so the 1 px border lands on whole pixels.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

void TapCard::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void TapCard::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void TapCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  event->accept();
}

void TapCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const bool tapped = std::exchange(pressed_, false) && rect().contains(event->position().toPoint());
  event->accept();
  if (tapped) tap();
}

void TapCard::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (event->isAutoRepeat()) break;
      event->accept();
      tap();
      return;
    default:
      break;
  }
  QWidget::keyPressEvent(event);
}

void TapCard::focusInEvent(QFocusEvent* event) {
  update();
  QWidget::focusInEvent(event);
}

void TapCard::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

void TapCard::tap() {
  if (!onTap_) return;
  auto tap = onTap_;  // a copy: the action may replace the screen that holds this card
  tap();
}

}  // namespace vemra::ui
