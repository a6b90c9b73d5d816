#pragma once
// The program's named icons: bundled Material Design SVGs tinted with the theme's colours.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string_view>

namespace vemra::ui {

// The icon of that name ("folderOpen", "contentAdd", …), drawn in the theme's foreground colour
// and, for the disabled mode, in its disabled colour, sharp at any size. An unknown name gives a
// null icon.
QIcon themeIcon(std::string_view name);
// The icon of that name as a square picture of side × side in one colour (the accent or error
// colour of a message, say), drawn for a screen of that scale. An unknown name gives a null picture.
QPixmap themePixmap(std::string_view name, const QColor& color, int side, qreal scale = 1.0);

}  // namespace vemra::ui
