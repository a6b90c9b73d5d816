#pragma once
// The screen of one open catalogue: the table of the current group with search, filter, paging,
// the status line, the group tabs and the buttons of the top bar.

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/widgets/cell_host.h"
#include "core/store/store.h"

class QComboBox;
class QMenu;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;
class QWidget;

namespace vemra::ui {

class Controller;
class ProductCard;
class PageModel;
class CellDelegate;

class Workspace : public QObject, public CellHost {
  Q_OBJECT
 public:
  Workspace(Controller* ctl, std::shared_ptr<Store> st, QString mode, int64_t pageSize);
  ~Workspace() override;

  // Creates every widget of the screen and gives its root.
  QWidget* build();
  QWidget* root() const { return root_; }
  // Shows this workspace again (from the start screen or a menu).
  void back();

  void loadGroup(int64_t groupID);
  void resetDraft();
  void reloadFields();
  void reload();
  void reloadLater();
  int64_t pages() const;
  void goPage(int64_t n);
  void updateStatus();
  void updateEmpty();
  void toggleMode();
  void updateModeBtn();

  // Table (cells, header, editing).
  void toggleSort(const std::string& key);
  void cellTyped(int row, int col, const QString& text) override;
  void cellCommit(int row, int col, const QString& text) override;
  void cellEnter(int row, int col) override;
  void createFromDraft();
  void codeTaken(const QString& code, const QString& owner);

  // Columns and the product card.
  QMenu* columnMenu(QPoint globalPos, const Field& column);
  void addFieldDialog();
  ProductCard* cardDialog(std::optional<Product> product);

  // The cloud button.
  void updateCloudBtn();
  void cloudAction();
  void runSync(bool upload, bool quiet);
  void startAutoSync();
  bool syncing = false;
  bool syncErr = false;
  std::optional<QDateTime> lastSync;
  int64_t repeatedCodes = 0;  // codes held by several products after the last run (made apart)

  // Group tabs.
  void refreshTabs();
  void groupMenu(const Group& group, QPoint globalPos);
  void newGroupDialog();
  void deleteGroup(int64_t groupID);

  // State read by the table and by tests.
  int64_t gid = 0;
  std::string preset;
  std::vector<Field> fields;
  QString mode;
  std::vector<Product> page;
  int64_t total = 0;
  std::chrono::nanoseconds took{0};
  int64_t pageNo = 0;
  int64_t pageSize;
  QString search;
  std::string filterKey;
  QString filterVal;
  std::string sortKey;
  bool desc = false;
  QHash<QString, QString> draft;        // column key -> text of the draft cell
  QHash<QString, bool> draftManual;     // draft columns typed by hand
  std::optional<std::pair<int, int>> pendingFocus;
  int64_t seq = 0;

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
  QPushButton* cloudBtn = nullptr;
  QPushButton* catalogBtn = nullptr;
  QPushButton* addBtn = nullptr;
  QComboBox* pageSizeSel = nullptr;
  QWidget* empty = nullptr;
  QWidget* banner = nullptr;
  QLabel* bannerText = nullptr;

  Controller* ctl() const { return ctl_; }
  Store& store() const { return *st_; }
  PageModel* model() const { return model_; }
  // The model redraws every visible cell and header from the state above.
  void redrawTable();
  // Opens the entry of a cell and gives it the keyboard focus.
  void editCell(int row, int col);

 signals:
  // The latest query's result is on screen (or its error in the status line); for tests and
  // benchmarks.
  void pageShown();

 private:
  QWidget* buildTopBar();
  QWidget* buildBottomBar();
  QWidget* emptyState();
  QWidget* exampleBanner();
  void applyColumnWidths();
  void focusPending();

  Controller* ctl_;
  std::shared_ptr<Store> st_;
  QWidget* root_ = nullptr;
  QTimer* timer_ = nullptr;
  PageModel* model_ = nullptr;
  CellDelegate* delegate_ = nullptr;
};

}  // namespace vemra::ui
