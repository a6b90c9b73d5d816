#pragma once
// What makes the process this program: its names, version, icon and theme.

#include <QString>

class QApplication;
class QCoreApplication;

namespace vemra::ui {

// The version from the build: "0.1", followed by " (git <commit>)" when built from a git checkout.
QString versionText();

// Names the application (its user data folder is ~/.local/share/vemra), ties its windows to the
// desktop entry, gives them the program's icon and applies the dark theme.
void prepareApplication(QApplication& app);
// Installs Qt's own Russian texts; false when the system has no translation of Qt.
bool loadQtTranslations(QCoreApplication& app);

}  // namespace vemra::ui
