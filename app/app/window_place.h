#pragma once
// The main window on the screen it opens on: where it stood there last, kept inside the screen's
// free area (the desktop's panels left out), or the first time a size that fits that area.

#include <QString>
#include <map>
#include <string>

#include "core/catalogs/catalogs.h"

class QMainWindow;
class QScreen;

namespace vemra::ui {

// The key a screen's place is kept under: its name and size, so a laptop's own screen and the
// office monitor it is plugged into each keep their own place.
std::string screenKey(const QScreen* screen);
// Sizes and moves the window (not yet shown) for the screen under the mouse pointer.
void placeWindow(QMainWindow& window, const std::map<std::string, WindowPlace>& places);
// Records where the window stands now under its screen's key.
void rememberPlace(const QMainWindow& window, std::map<std::string, WindowPlace>& places);

}  // namespace vemra::ui
