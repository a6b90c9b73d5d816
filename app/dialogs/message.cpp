#include "app/dialogs/message.h"

#include <QMessageBox>
#include <QPushButton>

namespace vemra::ui {

std::function<bool(const ShownMessage&)> messageAnswerer;

void showError(QWidget* parent, const QString& text) {
  if (messageAnswerer) {
    messageAnswerer({MessageKind::Error, QStringLiteral("Ошибка"), text});
    return;
  }
  QMessageBox::critical(parent, QStringLiteral("Ошибка"), text);
}

void showInformation(QWidget* parent, const QString& title, const QString& text) {
  if (messageAnswerer) {
    messageAnswerer({MessageKind::Information, title, text});
    return;
  }
  QMessageBox::information(parent, title, text);
}

bool askConfirm(QWidget* parent, const QString& title, const QString& text) {
  if (messageAnswerer) return messageAnswerer({MessageKind::Confirm, title, text});
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  auto* yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
  box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
  box.setDefaultButton(yes);
  box.exec();
  return box.clickedButton() == static_cast<QAbstractButton*>(yes);
}

}  // namespace vemra::ui
