#pragma once
// Import from spreadsheet files and export to them: the entries of the catalogue menu, the exports
// the column menu asks for, the start screen's card, files dropped onto the window, and the
// progress of each.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>

class QMainWindow;
class QMenu;

namespace vemra::ui {

class Workspace;

// What import and export need beyond one screen: the window (the dialogs' parent, where files are
// dropped), the catalogues directory where a file becomes a new catalogue, the open catalogue's
// workspace, and the folder of the last file opened or saved, which the configuration keeps for
// the next dialog. What comes of them is reported by the signals.
class Exchange : public QObject {
  Q_OBJECT
 public:
  Exchange(QMainWindow* window, QString catalogsDir, QString lastFolder, QObject* parent);

  QMainWindow* window() const { return window_; }
  const QString& catalogsDir() const { return catalogsDir_; }
  // The open catalogue's workspace (none before the first): menu imports and drops go into it.
  Workspace* workspace() const;
  void setWorkspace(Workspace* ws);
  // Where file dialogs open: the folder of the file imported or exported last, or at first (or
  // once that folder is gone) the user's documents.
  QString lastFolder() const;
  void rememberFolder(const QString& file);

 signals:
  void lastFolderChanged(const std::string& folder);
  // A new catalogue was made from a file, to be opened.
  void catalogImported(const QString& path);

 private:
  QMainWindow* window_;
  QString catalogsDir_;
  QString lastFolder_;
  QPointer<Workspace> ws_;
};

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
void addExchangeItems(QMenu* menu, Exchange* ex);
// Files dropped onto the window are imported: into the open group when its table is on screen,
// otherwise into a new catalogue of the template chosen last (perfume at first).
void acceptFileDrops(Exchange* ex);

// The start screen's card: a file chosen, previewed, then a new catalogue of the template made
// from it.
void importNewCatalog(Exchange* ex, const std::string& preset);
void importNewCatalogFrom(Exchange* ex, const QString& path, const std::string& preset);
// The file previewed, then written into the workspace's current group.
void importIntoGroup(Workspace* ws, const QString& path);
// Asks for a file and exports the group (shownOnly: only what the search and filter show).
void exportDialog(Exchange* ex, Workspace* ws, bool shownOnly);

}  // namespace vemra::ui
