/*
 * Asks for a group's new name, or for the name and template of a group to create. Renaming goes
 * through the shared name dialog, while a new group has a form of its own, where a blank name does
 * not count as a cancel.
 */
#include "app/dialogs/group_dialogs.h"
#include "app/dialogs/form_dialog.h"

#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

namespace vemra::ui {

std::optional<QString> renameGroupDialog(QWidget* parent, const QString& current) {
  return askName(parent, QStringLiteral("renameGroupDialog"), QStringLiteral("Переименовать группу"), current);
}

std::optional<NewGroupChoice> newGroupDialog(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("newGroupDialog"));
  dialog.setWindowTitle(QStringLiteral("Новая группа"));
  auto* form = new QFormLayout(&dialog);
  auto* name = new QLineEdit;
  name->setPlaceholderText(QStringLiteral("Например: Косметика"));
  form->addRow(QStringLiteral("Название"), name);
  auto* templ = new QComboBox;
  templ->addItems({QStringLiteral("Парфюм"), QStringLiteral("Свободная таблица")});
  // Index 1 is "Свободная таблица", the template used unless the user picks the other.
  templ->setCurrentIndex(1);
  form->addRow(QStringLiteral("Шаблон"), templ);
  addFormButtons(&dialog, form, QStringLiteral("Создать"));
  dialog.setMinimumWidth(360);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Compares the visible text, so this literal must stay the same as the item added above.
  bool perfume = templ->currentText() == QStringLiteral("Парфюм");
  NewGroupChoice choice;
  choice.preset = perfume ? "perfume" : "";
  choice.name = name->text().trimmed();
  // With the name left blank, the perfume template gives a group called "Парфюм" and the free
  // table one called "Новая группа".
  if (choice.name.isEmpty()) choice.name = perfume ? QStringLiteral("Парфюм") : QStringLiteral("Новая группа");
  return choice;
}

}  // namespace vemra::ui
