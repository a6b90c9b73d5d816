/*
 * Supplies the button row that closes a form dialog and a ready dialog that asks for one name. The
 * buttons only accept or reject the dialog; checking what was typed is left to the code that reads
 * the inputs after exec().
 */
#include "app/dialogs/form_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

#include "app/theme/dark_theme.h"

namespace vemra::ui {

QDialogButtonBox* addFormButtons(QDialog* dialog, QFormLayout* form, const QString& confirm) {
  auto* buttons = new QDialogButtonBox;
  setImportance(buttons->addButton(confirm, QDialogButtonBox::AcceptRole), Importance::High);
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // A row of a single widget spans both columns of the form, and the layout gives the button box
  // its parent, so the dialog deletes it.
  form->addRow(buttons);
  return buttons;
}

std::optional<QString> askName(QWidget* parent, const QString& objectName, const QString& title,
                               const QString& current) {
  QDialog dialog(parent);
  dialog.setObjectName(objectName);
  dialog.setWindowTitle(title);
  dialog.setMinimumWidth(360);
  auto* form = new QFormLayout(&dialog);
  auto* name = new QLineEdit(current);
  form->addRow(QStringLiteral("Название"), name);
  addFormButtons(&dialog, form, QStringLiteral("Сохранить"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  QString trimmed = name->text().trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // A name accepted without a change comes back like any other; it is not compared with the
  // current one.
  return trimmed;
}

}  // namespace vemra::ui
