#include "app/dialogs/column_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QTimer>

#include "core/fields/fields.h"

namespace vemra::ui {

namespace {

void addButtons(QDialog* dialog, QFormLayout* form, const QString& confirm) {
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(confirm, QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  form->addRow(buttons);
}

}  // namespace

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
  addButtons(&dialog, form, QStringLiteral("Добавить"));
  QTimer::singleShot(0, title, [title] { title->setFocus(); });

  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  Field f;
  f.Title = title->text().trimmed().toStdString();
  if (f.Title.empty()) return std::nullopt;
  f.Type = "text";
  for (const auto& choice : FieldTypeChoices()) {
    if (type->currentText().toStdString() == choice.label) f.Type = choice.code;
  }
  f.Unit = unit->text().trimmed().toStdString();
  f.Options = splitOptionsText(options->text());
  f.Required = required->isChecked();
  return f;
}

std::optional<QString> renameColumnDialog(QWidget* parent, const QString& current) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("renameColumnDialog"));
  dialog.setWindowTitle(QStringLiteral("Переименовать колонку"));
  dialog.setMinimumWidth(360);
  auto* form = new QFormLayout(&dialog);
  auto* name = new QLineEdit(current);
  form->addRow(QStringLiteral("Название"), name);
  addButtons(&dialog, form, QStringLiteral("Сохранить"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  QString trimmed = name->text().trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

}  // namespace vemra::ui
