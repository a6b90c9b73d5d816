#pragma once
// Import from spreadsheet files and export to them: the entries of the catalogue and column
// menus, the start screen's card, files dropped onto the window, and the progress of each.

#include <QString>
#include <functional>
#include <string>

class QMenu;

namespace vemra::ui {

class Controller;
class Workspace;

// A file question: open (an import) or save (an export, with the proposed file name).
struct fileQuestion {
  bool save = false;
  QString folder;
  QString proposedName;
};
// The chosen path and, for a save, the chosen filter's index ("" when cancelled).
struct fileAnswer {
  QString path;
  int filter = 0;
};
// When set, file dialogs are not shown: the function answers. For tests.
extern std::function<fileAnswer(const fileQuestion&)> fileAnswerer;

// The catalogue menu's entries: import into the open group, export of it.
void addExchangeItems(QMenu* menu, Controller* ctl);
// A column menu's entries: export of the group or of what the search and filter show.
void addExportItems(QMenu* menu, Workspace* ws);
// Files dropped onto the window are imported: into the open group when its table is on screen,
// otherwise into a new catalogue of the template chosen last (perfume at first).
void acceptFileDrops(Controller* ctl);

// The start screen's card: a file chosen, previewed, then a new catalogue of the template made
// from it.
void importNewCatalog(Controller* ctl, const std::string& preset);
void importNewCatalogFrom(Controller* ctl, const QString& path, const std::string& preset);
// The file previewed, then written into the workspace's current group.
void importIntoGroup(Workspace* ws, const QString& path);
// Asks for a file and exports the group (shownOnly: only what the search and filter show).
void exportDialog(Workspace* ws, bool shownOnly);

}  // namespace vemra::ui
