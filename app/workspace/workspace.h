#pragma once
// The screen of one open catalogue: the table of the current group with search, filter, paging,
// the status line, the group tabs and the buttons of the top bar.

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/store/store.h"

class QAction;
class QComboBox;
class QKeyEvent;
class QMenu;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;
class QUndoStack;
class QVBoxLayout;
class QWidget;

namespace vemra::ui {

class ReplacedEditsDialog;

class CloudAccount;
class ProductCard;
class LearnedBrandsDialog;
class PageModel;
class CellDelegate;
class CellEntry;
class ElidedButton;

// A tab counts a group of up to this many products (not yet loaded) as the row is drawn, a
// bigger one in the background.
inline constexpr int64_t tabsCountAtOnce = 10000;

// "Удалить 3 товара?": the question before deleting n products.
QString deleteProductsQuestion(int64_t n);

class Workspace : public QObject {
  Q_OBJECT
 public:
  // catalogName: the open file's name without its extension; account: the cloud session the
  // button synchronises with; autoSyncEvery: the pause between automatic synchronisations.
  Workspace(std::shared_ptr<Store> st, QString catalogName, QString mode, int64_t pageSize, CloudAccount* account,
            std::chrono::milliseconds autoSyncEvery, QObject* parent);
  ~Workspace() override;

  // Creates every widget of the screen under a root made in parent, and gives the root.
  QWidget* build(QWidget* parent);
  QWidget* root() const { return root_; }

  void loadGroup(int64_t groupID);
  void reloadFields();
  void reload();
  void reloadLater();
  // Asks for the page again once the group's cache, being read in the background, is ready.
  void reloadWhenCached();
  int64_t pages() const;
  void goPage(int64_t n);
  void updateStatus();
  void updateEmpty();
  void toggleMode();
  void updateModeBtn();

  // Table (cells, header, editing).
  void toggleSort(const std::string& key);
  void cellEnter(int row, int col);
  // A press on a cell: the cursor move planned before it (after Enter) is dropped, as the user
  // has chosen where to type next.
  void cellPressed() { ++cellPresses; }
  void createFromDraft();
  // The card of the product in a row of the page; row 0 the card of a new product.
  void openRowCard(int row);
  void codeTaken(const QString& code, const QString& owner);

  // Ranges of cells: the clipboard, clearing, deleting the selected rows (each one step of undo).
  struct CellText {
    int row;
    int col;
    QString text;
  };
  // The bounds of the selected cells (x = column, y = row), or the current cell.
  std::optional<QRect> selectedRange() const;
  // The products of the wholly selected rows.
  std::vector<int64_t> selectedProductIDs() const;
  void copyRange();
  void cutRange();
  void clearRange();
  void pasteRange();
  // Every pasted line becomes a new product, in one transaction.
  void pasteIntoDraft(const QList<QStringList>& block, int firstColumn);
  // Writes texts into product cells as one step; misfits are left out and named in one message.
  void writeCells(const std::vector<CellText>& cells, const QString& stepText, int outside = 0);
  void deleteSelectedRows();
  // A key of the table or of its open entry that works on the range; true when it was handled.
  bool rangeKey(QKeyEvent* key, CellEntry* entry);

  // The search field as a barcode scanner uses it (scanner.cpp): Enter with exactly one product
  // found selects its row and keeps the cursor in the search, so the next scan searches again;
  // Ctrl+F puts the cursor in the search.
  void connectScanner();
  void selectSearchResult();

  // The column widths the user set, per group, in the catalogue's settings (column_widths.cpp).
  void restoreColumnWidths();
  // The width a column's title needs to show whole with its required mark and sort arrow.
  int titleWidth(int column) const;
  void rememberColumnWidths();

  // Columns and the product card.
  QMenu* columnMenu(QPoint globalPos, const Field& column);
  // "Выученные бренды…" of the brand column's menu: the catalogue's learned brand words, each
  // removable; opened and given back (for tests).
  LearnedBrandsDialog* learnedBrandsDialog();
  // The entries of the column and catalogue menus that ask for an export of the group or of what
  // the search and filter show (exportRequested).
  void addExportItems(QMenu* menu);
  void addFieldDialog();
  // Gives codes to the group's products without one (one step of undo); then, when given, gets
  // each product's id and new code once they are written.
  using GivenCodes = std::vector<std::pair<int64_t, std::string>>;
  void assignCodes(std::function<void(const GivenCodes&)> then = nullptr);
  // "Печать ценников…": tags for the selected rows, or with none selected for every product the
  // search and filter show (price_tags.cpp). Products without a code are offered codes first.
  void printTags();
  // The products printTags would print, or an error when there are too many.
  Result<std::vector<Product>> productsForTags();
  // The entry "Печать ценников…" (Ctrl+P) in a menu.
  void addTagsItem(QMenu* menu);
  ProductCard* cardDialog(std::optional<Product> product);

  // The cloud button.
  void updateCloudBtn();
  void cloudAction();
  void runSync(bool upload, bool quiet);
  void startAutoSync();
  // Another catalogue's workspace has taken this one's place: its synchronisation results and
  // automatic ticks end here, as it waits to be deleted.
  void retire() { retired_ = true; }

  // Group tabs.
  void refreshTabs();
  void groupMenu(const Group& group, QPoint globalPos);
  void newGroupDialog();
  void deleteGroup(int64_t groupID);
  // The tabs follow a group made, deleted or brought back: shows `show` when it is live (0: none),
  // else stays on the current group, or goes to the first when the current one is gone.
  void followGroups(int64_t show);

  // Changes of products, each one step of the window's undo history; false (reported) on failure.
  bool insertProduct(const std::string& name, const AttrMap& attrs);
  bool changeProduct(const Product& product, const std::string& name, const std::vector<AttrMap::Entry>& values);
  bool deleteProduct(const Product& product);
  // A change to the catalogue as one step of undo: done now, then undone and redone on request;
  // follow lets the screen show the change (true: done or redone). False (reported) on failure.
  bool doStep(const QString& text, std::function<Status()> forward, std::function<Status()> backward,
              std::function<void(bool forward)> follow);
  // How a step of undo that fails is reported: the error dialog over this window, while it lives.
  std::function<void(const Error&)> reportFailedStep();
  // Every change the user made in this window, to undo and redo.
  QUndoStack* undoStack() const { return undo_; }

  // What the screen shows, read by the table, the exchange and tests.
  const std::vector<Field>& fields() const;
  const std::vector<Product>& page() const;
  int64_t currentGroup() const { return gid; }
  const QString& viewMode() const { return mode; }
  int64_t foundCount() const { return total; }  // products matching the search and filter
  int64_t currentPage() const { return pageNo; }
  int64_t rowsPerPage() const { return pageSize; }
  const QString& searchText() const { return search; }
  const std::string& filterColumn() const { return filterKey; }
  const QString& filterText() const { return filterVal; }
  const std::string& sortColumn() const { return sortKey; }
  bool sortDescending() const { return desc; }
  // Grows with every query of a page: a benchmark waits for the query it started.
  int64_t querySeq() const { return seq; }
  bool isSyncing() const { return syncing; }

  Store& store() const { return *st_; }
  // The catalogue shared with background tasks (an import's write runs on one).
  const std::shared_ptr<Store>& sharedStore() const { return st_; }
  PageModel* model() const { return model_; }
  // The screen follows a step of undo or redo in a group: shows that group, reads its page anew.
  void followStep(int64_t groupID);
  // The model redraws every visible cell and header from the state above.
  void redrawTable();
  // Opens the entry of a cell and gives it the keyboard focus.
  void editCell(int row, int col);

 signals:
  // The latest query's result is on screen (or its error in the status line); for tests and
  // benchmarks.
  void pageShown();
  // What the user chose here that the program keeps or acts on beyond this screen.
  void catalogMenuRequested(QPoint globalPos);
  void startRequested();  // "Начать свою таблицу": the start screen, with the way back here
  void deleteCatalogRequested();
  void pageSizeChosen(int64_t size);
  void inputModeChosen(const std::string& mode);
  // The group, or only what the search and filter show, to be exported to a file.
  void exportRequested(bool shownOnly);

 private:
  // State of the screen.
  int64_t gid = 0;
  std::string preset;
  QString mode;
  int64_t total = 0;
  std::chrono::nanoseconds took{0};
  int64_t pageNo = 0;
  int64_t pageSize;
  QString search;
  std::string filterKey;
  QString filterVal;
  std::string sortKey;
  bool desc = false;
  std::optional<std::pair<int, int>> pendingFocus;
  // Said once in the status line with the next count (a word stored in a number column).
  QString statusNote;
  // Presses on cells so far: a cursor move planned before the latest press is the user's no more.
  int64_t cellPresses = 0;
  int64_t seq = 0;
  // The page shown was read from the file while the group's cache is read ("…" in the status line).
  bool fromFile = false;
  bool awaitingCache = false;

  // Widgets (owned by root).
  QTableView* table = nullptr;
  QLineEdit* searchEntry = nullptr;
  QComboBox* filterSel = nullptr;
  QLineEdit* filterEntry = nullptr;
  QPushButton* modeBtn = nullptr;
  QLabel* status = nullptr;
  QLabel* pageLbl = nullptr;
  QWidget* bottom = nullptr;
  QHBoxLayout* tabs = nullptr;
  ElidedButton* cloudBtn = nullptr;
  QPushButton* catalogBtn = nullptr;
  QPushButton* addBtn = nullptr;
  QComboBox* pageSizeSel = nullptr;
  QGridLayout* centreGrid = nullptr;  // the table, and over it the empty-state panel
  QWidget* empty = nullptr;
  QVBoxLayout* bannerSlot = nullptr;
  QWidget* banner = nullptr;
  QLabel* bannerText = nullptr;

  // The column widths' own helper (column_widths.cpp) skips the resizes made while applying them.
  friend void connectColumnWidths(Workspace& ws, QTableView* table);

  // Enter was pressed: the next page shown opens its only product.
  bool openFoundOnce = false;
  bool applyingWidths = false;
  bool syncing = false;
  bool syncErr = false;
  std::optional<QDateTime> lastSync;
  int64_t repeatedCodes = 0;  // codes held by several products after the last run (made apart)
  int64_t replacedEdits = 0;  // values typed on one computer that a later edit on another replaced
  QPushButton* replacedBtn = nullptr;
  QPointer<ReplacedEditsDialog> replacedDialog;
  void showReplacedCount(int64_t n);
  // Lists the replaced edits in their dialog (opened when asked), read off the UI thread.
  void openReplacedEdits(bool open);
  void putBackEdit(const OverwrittenEdit& edit);

  QWidget* buildTopBar();
  QWidget* buildBottomBar();
  QWidget* emptyState();
  QWidget* exampleBanner();
  void applyColumnWidths();
  // Reads the page and tabs anew when another window or program has written to the catalogue.
  void watchFile();
  void changeField(const Field& before, const Field& after);
  void followFields(int64_t groupID);
  void focusPending();
  // Draws the row of tabs; a group not counted yet shows "…" for its count.
  void showTabs(const std::vector<Group>& groups);

  // The main window the screen lives in: the parent of its dialogs and menus.
  QWidget* window() const;

  std::shared_ptr<Store> st_;
  QString catalogName_;
  CloudAccount* account_;
  std::chrono::milliseconds autoSyncEvery_;
  bool retired_ = false;
  QWidget* root_ = nullptr;
  QTimer* timer_ = nullptr;
  PageModel* model_ = nullptr;
  CellDelegate* delegate_ = nullptr;
  QUndoStack* undo_;
  QAction* tagsAction_ = nullptr;
  bool watching_ = false;
  int64_t tabsSeq_ = 0;  // the latest row of tabs asked for; an older count arriving late is dropped
};

}  // namespace vemra::ui
