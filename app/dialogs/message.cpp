/*
 * Shows errors, notices and yes/no questions, or passes them to messageAnswerer when one is set.
 * The three public functions look at that hook first and otherwise go through run(), which builds
 * a box, waits for it and deletes it. Only a confirmation has an answer that matters; the other
 * two drop theirs.
 */
#include "app/dialogs/message.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QPointer>

#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "core/base/error.h"

namespace vemra::ui {

std::function<bool(const ShownMessage&)> messageAnswerer;

QString userText(const Error& error) { return QString::fromStdString(Explain(error)); }

QMessageBox* newMessageBox(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  auto* box = new QMessageBox(parent);
  box->setWindowTitle(title);
  box->setText(text);
  // The icon takes the size the current style uses for message boxes, and the screen's scale goes
  // along with it.
  const int side = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
  const qreal scale = box->devicePixelRatioF();
  switch (kind) {
    case MessageKind::Error:
      box->setIconPixmap(themePixmap("error", DarkTheme::Color(u"error"), side, scale));
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case MessageKind::Information:
      box->setIconPixmap(themePixmap("information", DarkTheme::Color(u"primary"), side, scale));
      box->setStandardButtons(QMessageBox::Ok);
      break;
    case MessageKind::Confirm: {
      box->setIconPixmap(themePixmap("help", DarkTheme::Color(u"primary"), side, scale));
      // YesRole is what run() looks for, so the confirming button must keep it.
      auto* yes = box->addButton(QStringLiteral("Да"), QMessageBox::YesRole);
      box->addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
      // Enter confirms. Esc picks "Нет", as the only button with a No or Reject role.
      box->setDefaultButton(yes);
      break;
    }
  }
  return box;
}

namespace {

// Shows the box modally and tells whether its first (accepting) button was pressed.
bool run(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
  QPointer<QMessageBox> box = newMessageBox(parent, kind, title, text);  // gone if its parent closes under it
  box->exec();
  // A box that went away with its parent counts as not confirmed.
  if (!box) return false;
  auto* clicked = box->clickedButton();
  // The Ok button of errors and notices has AcceptRole, so for them this is false, as it is when
  // no button was clicked.
  bool yes = clicked && box->buttonRole(clicked) == QMessageBox::YesRole;
  delete box;
  return yes;
}

}  // namespace

void showError(QWidget* parent, const QString& text) {
  if (messageAnswerer) {
    messageAnswerer({MessageKind::Error, QStringLiteral("Ошибка"), text});
    return;
  }
  run(parent, MessageKind::Error, QStringLiteral("Ошибка"), text);
}

void showInformation(QWidget* parent, const QString& title, const QString& text) {
  if (messageAnswerer) {
    messageAnswerer({MessageKind::Information, title, text});
    return;
  }
  run(parent, MessageKind::Information, title, text);
}

bool askConfirm(QWidget* parent, const QString& title, const QString& text) {
  // Here the hook's answer takes the place of the user's, so it decides whether the caller goes
  // ahead.
  if (messageAnswerer) return messageAnswerer({MessageKind::Confirm, title, text});
  return run(parent, MessageKind::Confirm, title, text);
}

}  // namespace vemra::ui
