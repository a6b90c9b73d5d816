/*
 * Asks for a new column or a new column title in a modal dialog and hands the answer back as a
 * value. Both dialogs return nothing when there is no usable title, so a caller cannot tell a
 * cancel from a blank entry. The new column is put together only after the dialog is accepted,
 * from inputs that live as long as the dialog on the stack.
 */
#include "app/dialogs/column_dialogs.h"
#include "app/dialogs/form_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLineEdit>
#include <QTimer>

#include "core/fields/fields.h"

namespace vemra::ui {

// "Ж, ,М" splits into three pieces; the middle one trims to nothing and is dropped, which leaves
// "Ж" and "М". Repeated options are kept as typed.
std::vector<std::string> splitOptionsText(const QString& text) {
  std::vector<std::string> out;
  for (const QString& piece : text.split(QLatin1Char(','))) {
    QString trimmed = piece.trimmed();
    if (!trimmed.isEmpty()) out.push_back(trimmed.toStdString());
  }
  return out;
}

std::optional<Field> addFieldDialog(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("addFieldDialog"));
  dialog.setWindowTitle(QStringLiteral("Новая колонка"));
  dialog.setFixedWidth(480);
  auto* form = new QFormLayout(&dialog);
  auto* title = new QLineEdit;
  title->setObjectName(QStringLiteral("title"));
  title->setPlaceholderText(QStringLiteral("Например: Поставщик"));
  form->addRow(QStringLiteral("Название"), title);
  auto* type = new QComboBox;
  type->setObjectName(QStringLiteral("type"));
  for (const auto& choice : FieldTypeChoices()) {
    // The length is passed along, so the label needs no terminating zero.
    type->addItem(QString::fromUtf8(choice.label.data(), static_cast<qsizetype>(choice.label.size())));
  }
  type->setCurrentIndex(0);
  form->addRow(QStringLiteral("Тип"), type);
  auto* unit = new QLineEdit;
  unit->setObjectName(QStringLiteral("unit"));
  unit->setPlaceholderText(QStringLiteral("мл, г, шт — если нужно"));
  form->addRow(QStringLiteral("Единица"), unit);
  auto* options = new QLineEdit;
  options->setObjectName(QStringLiteral("options"));
  options->setPlaceholderText(QStringLiteral("Для списка, через запятую: Ж, М, Унисекс"));
  form->addRow(QStringLiteral("Варианты"), options);
  auto* required = new QCheckBox(QStringLiteral("Обязательное поле"));
  form->addRow(QString(), required);
  addFormButtons(&dialog, form, QStringLiteral("Добавить"));
  // Runs once exec() has started its event loop, when the dialog is being shown and can take the
  // focus.
  QTimer::singleShot(0, title, [title] { title->setFocus(); });

  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  Field f;
  f.Title = title->text().trimmed().toStdString();
  if (f.Title.empty()) return std::nullopt;
  f.Type = "text";
  for (const auto& choice : FieldTypeChoices()) {
    // The chosen type is found again by its label, so the labels must differ from each other;
    // "text" stays if none matches.
    if (type->currentText().toStdString() == choice.label) f.Type = choice.code;
  }
  f.Unit = unit->text().trimmed().toStdString();
  // Options are taken whatever the type is; they are not cleared for a column that is no list.
  f.Options = splitOptionsText(options->text());
  f.Required = required->isChecked();
  return f;
}

std::optional<QString> renameColumnDialog(QWidget* parent, const QString& current) {
  return askName(parent, QStringLiteral("renameColumnDialog"), QStringLiteral("Переименовать колонку"), current);
}

}  // namespace vemra::ui
