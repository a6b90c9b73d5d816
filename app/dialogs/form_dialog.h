#pragma once
// The pieces every form dialog of the program shares.

#include <QString>
#include <optional>

class QDialog;
class QDialogButtonBox;
class QFormLayout;
class QWidget;

namespace vemra::ui {

// The confirm button (the given text, primary) and "Отмена" as the form's last row.
QDialogButtonBox* addFormButtons(QDialog* dialog, QFormLayout* form, const QString& confirm);

// A form dialog with one "Название" entry filled with `current` and the buttons "Сохранить" and
// "Отмена": the new name with white space trimmed, or nothing when cancelled or left blank.
std::optional<QString> askName(QWidget* parent, const QString& objectName, const QString& title,
                               const QString& current);

}  // namespace vemra::ui
