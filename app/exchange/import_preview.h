#pragma once
// The dialog shown before an import writes anything: the first rows as they will land, where each
// file column goes (changeable), how many rows, values that do not fit, and codes already taken.

#include <QDialog>
#include <array>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/sheets/cells.h"
#include "core/sheets/import_plan.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace vemra::ui {

class importPreview : public QDialog {
  Q_OBJECT
 public:
  // Reads the file again in the charset given (a text table's charset picked by the user).
  using Reread = std::function<Result<sheets::Workbook>(const std::string& charset)>;

  // columns: the group's columns the rows go into; takenCodes: the catalogue's live codes; reread:
  // how a text table is read in another charset (without it, no charset is offered).
  // existing: the group's products, which a new price list can update (none: only adding is
  // offered).
  importPreview(QWidget* parent, sheets::Workbook book, std::vector<Field> columns,
                std::unordered_set<std::string> takenCodes, Reread reread = {}, std::vector<Product> existing = {});

  // The chosen sheet and plan, and the products they give.
  const sheets::Sheet& sheet() const { return book_.sheets[static_cast<size_t>(sheetNo_)]; }
  const sheets::ImportPlan& plan() const { return plan_; }
  const sheets::PreparedImport& prepared() const { return prepared_; }

  // The number of rows shown.
  static constexpr int previewRows = 20;

 private:
  void chooseSheet(int index);
  void chooseCharset(int index);
  void replan();
  void rebuildTable();
  void refresh();

  sheets::Workbook book_;
  std::vector<Field> columns_;
  std::unordered_set<std::string> takenCodes_;
  Reread reread_;
  std::vector<Product> existing_;
  int sheetNo_ = 0;
  sheets::ImportPlan plan_;
  sheets::PreparedImport prepared_;
  QComboBox* sheetSel_ = nullptr;
  QComboBox* charsetSel_ = nullptr;
  QComboBox* misfitSel_ = nullptr;
  QComboBox* modeSel_ = nullptr;
  QCheckBox* addUnmatched_ = nullptr;
  // Per row kind (products aside): whether its rows are left out, with their count.
  std::array<QCheckBox*, sheets::rowKindCount> leaveOut_{};
  bool keepHidden_ = false;
  QTableWidget* table_ = nullptr;
  QLabel* summary_ = nullptr;
  QPushButton* ok_ = nullptr;
  std::vector<int> fileCols_;  // the file column of each table column
};

}  // namespace vemra::ui
