#pragma once
// The dialog shown before an import writes anything: the first rows as they will land, where each
// file column goes (changeable), how many rows, values that do not fit, and codes already taken.
// The rows are planned and prepared off the window's thread, with a progress bar: every change of
// a choice starts a new run and stops the one under way, and closing the dialog stops it too.

#include <QDialog>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/sheets/cells.h"
#include "core/sheets/import_plan.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace vemra::ui {

// Starts one planning run of the preview off the window's thread. Replaceable: tests hold a run
// back to act on the preview meanwhile.
extern std::function<void(std::function<void()>)> runPlanning;

class importPreview : public QDialog {
  Q_OBJECT
 public:
  // Reads the file again in the charset given (a text table's charset picked by the user), off the
  // window's thread, telling its progress.
  using Reread = std::function<Result<sheets::Workbook>(const std::string& charset, const sheets::Progress& progress)>;

  // columns: the group's columns the rows go into; takenCodes: the catalogue's live codes; reread:
  // how a text table is read in another charset (without it, no charset is offered).
  // existing: the group's products, which a new price list can update (none: only adding is
  // offered).
  importPreview(QWidget* parent, sheets::Workbook book, std::vector<Field> columns,
                std::unordered_set<std::string> takenCodes, Reread reread = {}, std::vector<Product> existing = {});
  ~importPreview() override;
  // Closed, the dialog stops the run under way.
  void done(int result) override;

  // The chosen sheet and plan, and the products they give (once planned).
  const sheets::Sheet& sheet() const { return book_->sheets[static_cast<size_t>(sheetNo_)]; }
  const sheets::ImportPlan& plan() const { return plan_; }
  const sheets::PreparedImport& prepared() const { return prepared_; }
  // The prepared rows, taken out of the dialog (for the write, without a copy).
  sheets::PreparedImport takePrepared() { return std::move(prepared_); }
  // The workbook read, shared with whatever outlives the dialog, and the chosen sheet's index.
  std::shared_ptr<const sheets::Workbook> book() const { return book_; }
  size_t sheetIndex() const { return static_cast<size_t>(sheetNo_); }
  // Whether the rows shown are those of the choices made (no run is under way).
  bool planned() const { return !running_; }

  // The number of rows shown.
  static constexpr int previewRows = 20;

 private:
  struct outcome;
  void chooseSheet(int index);
  void chooseCharset(int index);
  // A new run: fresh tells the rows and columns anew (another sheet or hidden switch); otherwise
  // the plan as chosen is prepared again. With a charset, the file is read again in it first.
  void startPlanning(bool fresh, std::string charset = {});
  void showProgress(uint64_t run, int64_t done, int64_t total);
  void finishPlanning(uint64_t run, const std::shared_ptr<outcome>& result);
  void rebuildTable();
  void showPrepared();

  // Shared with the runs, which may outlive the dialog.
  std::shared_ptr<const sheets::Workbook> book_;
  std::shared_ptr<const std::vector<Field>> columns_;
  std::shared_ptr<const std::unordered_set<std::string>> takenCodes_;
  Reread reread_;
  std::shared_ptr<const std::vector<Product>> existing_;
  int sheetNo_ = 0;
  sheets::ImportPlan plan_;
  sheets::PreparedImport prepared_;
  // Per file column: the new column its values suggest (its type), told by the last fresh run.
  std::vector<Field> proposed_;
  int64_t hiddenParts_ = 0;  // the sheet's hidden rows and columns, below the titles
  // The run under way: its number (older runs' results are dropped) and its stop.
  uint64_t runs_ = 0;
  bool running_ = false;
  bool runningFresh_ = false;
  std::string runningCharset_;  // the charset the run under way reads the file in, if it does
  std::shared_ptr<std::atomic<bool>> stop_;
  QProgressBar* progress_ = nullptr;
  QComboBox* sheetSel_ = nullptr;
  QComboBox* charsetSel_ = nullptr;
  QComboBox* misfitSel_ = nullptr;
  QComboBox* modeSel_ = nullptr;
  QCheckBox* addUnmatched_ = nullptr;
  // Per row kind (products aside): whether its rows are left out, with their count.
  std::array<QCheckBox*, sheets::rowKindCount> leaveOut_{};
  bool keepHidden_ = false;
  // How the columns' numbers were shown in the file: per column of percents, whether they land
  // as seen (15) or as fractions (0.15); per column of money, that the amount lands.
  QWidget* formatsRow_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* summary_ = nullptr;
  QPushButton* ok_ = nullptr;
  std::vector<int> fileCols_;  // the file column of each table column
};

}  // namespace vemra::ui
