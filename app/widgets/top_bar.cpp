#include "app/widgets/top_bar.h"

#include <QChildEvent>
#include <QHBoxLayout>

#include "app/theme/dark_theme.h"

namespace vemra::ui {

TopBar::TopBar(QWidget* parent) : QWidget(parent), row_(new QHBoxLayout(this)) {
  setObjectName(QStringLiteral("topBar"));
  row_->setContentsMargins(themePadding, themePadding, themePadding, themePadding);
  row_->setSpacing(themePadding);
  setFixedHeight(topBarHeight);
}

void TopBar::childEvent(QChildEvent* event) {
  // A control joins the bar when the row lays it out (it becomes the bar's child then).
  if (event->added() && event->child()->isWidgetType())
    static_cast<QWidget*>(event->child())->setFixedHeight(barControlHeight);
  QWidget::childEvent(event);
}

}  // namespace vemra::ui
