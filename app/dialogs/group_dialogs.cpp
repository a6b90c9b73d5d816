#include "app/dialogs/group_dialogs.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

namespace vemra::ui {

namespace {

// A form dialog with a confirm and a cancel button of the given texts.
QDialogButtonBox* formButtons(QDialog* dialog, QFormLayout* form, const QString& confirm) {
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(confirm, QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  form->addRow(buttons);
  return buttons;
}

}  // namespace

std::optional<QString> renameGroupDialog(QWidget* parent, const QString& current) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("renameGroupDialog"));
  dialog.setWindowTitle(QStringLiteral("Переименовать группу"));
  auto* form = new QFormLayout(&dialog);
  auto* name = new QLineEdit(current);
  form->addRow(QStringLiteral("Название"), name);
  formButtons(&dialog, form, QStringLiteral("Сохранить"));
  dialog.setMinimumWidth(360);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  QString trimmed = name->text().trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

std::optional<newGroupChoice> newGroupDialog(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("newGroupDialog"));
  dialog.setWindowTitle(QStringLiteral("Новая группа"));
  auto* form = new QFormLayout(&dialog);
  auto* name = new QLineEdit;
  name->setPlaceholderText(QStringLiteral("Например: Косметика"));
  form->addRow(QStringLiteral("Название"), name);
  auto* templ = new QComboBox;
  templ->addItems({QStringLiteral("Парфюм"), QStringLiteral("Свободная таблица")});
  templ->setCurrentIndex(1);
  form->addRow(QStringLiteral("Шаблон"), templ);
  formButtons(&dialog, form, QStringLiteral("Создать"));
  dialog.setMinimumWidth(360);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  bool perfume = templ->currentText() == QStringLiteral("Парфюм");
  newGroupChoice choice;
  choice.preset = perfume ? "perfume" : "";
  choice.name = name->text().trimmed();
  if (choice.name.isEmpty()) choice.name = perfume ? QStringLiteral("Парфюм") : QStringLiteral("Новая группа");
  return choice;
}

}  // namespace vemra::ui
