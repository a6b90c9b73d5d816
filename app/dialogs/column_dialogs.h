#pragma once
// The form dialogs behind the table header: a new column, and renaming a column.

#include <QString>
#include <optional>

#include "core/base/model.h"

class QWidget;

namespace vemra::ui {

// "Новая колонка": the column to add (no key: the store makes one); nothing when cancelled or
// when the title is left blank.
std::optional<Field> addFieldDialog(QWidget* parent);

// "Переименовать колонку": the new title, trimmed; nothing when cancelled or left blank.
std::optional<QString> renameColumnDialog(QWidget* parent, const QString& current);

// The options typed as "Ж, М, Унисекс": split at commas, trimmed, empty pieces dropped.
std::vector<std::string> splitOptionsText(const QString& text);

}  // namespace vemra::ui
