#pragma once
// What makes the process this program: its names, version, icon and theme.

#include <QString>

class QApplication;

namespace vemra::ui {

// The version from the build: "0.1", followed by " (git <commit>)" when built from a git checkout.
QString versionText();

// Names the application (its user data folder is ~/.local/share/vemra), ties its windows to the
// desktop entry, gives them the program's icon and applies the dark theme.
void prepareApplication(QApplication& app);

}  // namespace vemra::ui
