#pragma once
// The program's named icons: bundled Material Design SVGs tinted with the theme's colours.

#include <QIcon>

#include <string_view>

namespace vemra::ui {

// The icon of that name ("folderOpen", "contentAdd", …), drawn in the theme's foreground colour
// and, for the disabled mode, in its disabled colour, sharp at any size. An unknown name gives a
// null icon.
QIcon themeIcon(std::string_view name);

}  // namespace vemra::ui
