#pragma once
// The form dialogs behind the group tabs.

#include <QString>
#include <optional>
#include <string>

class QWidget;

namespace vemra::ui {

// "Переименовать группу": the new name, trimmed; nothing when cancelled or left blank.
std::optional<QString> renameGroupDialog(QWidget* parent, const QString& current);

struct NewGroupChoice {
  QString name;        // never empty: a blank name takes the template's name
  std::string preset;  // "perfume" or "" (the default columns)
};

// "Новая группа": name and template; nothing when cancelled.
std::optional<NewGroupChoice> newGroupDialog(QWidget* parent);

}  // namespace vemra::ui
