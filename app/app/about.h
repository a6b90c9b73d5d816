#pragma once
// The "О программе" dialog and the user guide window, both opened from the catalogue menu.

#include <QString>

class QDialog;
class QWidget;

namespace vemra::ui {

class Controller;

// The installed user guide: share/vemra/руководство.md beside the program's bin/ folder
// (/usr/share/vemra for the Debian package, dist/share/vemra for ./run).
QString guideFile();

// Shows the guide with its pictures in a window of its own and gives that window; a guide that is
// missing gets an error message and no window.
QDialog* showGuide(QWidget* parent, const QString& file = guideFile());

// Version, where the catalogues and the configuration live, the licences of what the program
// carries inside it. Not modal; closes itself.
QDialog* showAbout(Controller* ctl);

}  // namespace vemra::ui
