#pragma once
// The menu behind the catalogue button, and the dialogs that rename and delete the catalogue.

#include <QPoint>
#include <functional>

class QMenu;

namespace vemra::ui {

class controller;

// Shows the menu at a position on the screen; `back` returns to the open catalogue's table.
QMenu* catalogMenu(controller* ctl, std::function<void()> back, QPoint globalPos);
void renameDialog(controller* ctl);
void deleteDialog(controller* ctl);

}  // namespace vemra::ui
