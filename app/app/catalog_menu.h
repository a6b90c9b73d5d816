#pragma once
// The menu behind the catalogue button, and the dialogs that rename and delete the catalogue.

#include <QPoint>
#include <functional>

class QMenu;

namespace vemra::ui {

class Controller;

// Shows the menu at a position on the screen; `back` returns to the open catalogue's table.
QMenu* catalogMenu(Controller* ctl, bool wayBackToTable, QPoint globalPos);
void renameDialog(Controller* ctl);
void deleteDialog(Controller* ctl);

}  // namespace vemra::ui
