#pragma once
// "Печать ценников": the layout of the tags, what they show and how many, a live preview of the
// first page, and the way out: the system's print dialog or a PDF file. The choices are kept in
// the catalogue's settings.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/model.h"
#include "core/labels/barcode.h"
#include "core/labels/tag_layout.h"
#include "core/store/store.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class QWidget;

namespace vemra::ui {

struct TagRun;

// When set, asked for the PDF file's path instead of the file dialog (empty: cancelled). For tests.
extern std::function<QString(const QString& proposed)> tagsPdfAnswerer;

class TagsDialog : public QDialog {
  Q_OBJECT
 public:
  TagsDialog(std::shared_ptr<Store> store, std::vector<Product> products, std::vector<Field> fields, QWidget* parent);
  ~TagsDialog() override;

  const labels::TagSettings& settings() const { return settings_; }
  // The tags as now chosen, and the pages they take.
  int64_t tagCount() const;
  int pageCount() const;
  // Writes the tags to a PDF file under a progress dialog; true when written.
  bool savePdf(const QString& path);

 signals:
  // The preview shows the current choice (for tests).
  void previewed();

 private:
  void buildUi();
  void showSettings();
  // Reads the widgets into the settings, then redraws the preview and the summary.
  void readWidgets();
  void refresh();
  void printTags();
  void savePdfAs();
  void remember();
  // Runs an output page by page under a progress dialog with a cancel button.
  Result<bool> withProgress(const QString& title, const std::function<Result<bool>(const std::function<bool(int, int)>&)>& run);

  std::shared_ptr<Store> st_;
  std::vector<Product> products_;
  std::vector<Field> fields_;
  labels::TagSettings settings_;
  std::unique_ptr<TagRun> run_;
  std::unordered_map<std::string, labels::Bars> bars_;  // every code encoded once
  bool showing_ = false;  // the widgets are being set from the settings

  QComboBox* layoutBox_ = nullptr;
  QWidget* sheetBox_ = nullptr;
  QWidget* labelBox_ = nullptr;
  QSpinBox* cols_ = nullptr;
  QSpinBox* rows_ = nullptr;
  QDoubleSpinBox* marginX_ = nullptr;
  QDoubleSpinBox* marginY_ = nullptr;
  QDoubleSpinBox* gapX_ = nullptr;
  QDoubleSpinBox* gapY_ = nullptr;
  QDoubleSpinBox* labelW_ = nullptr;
  QDoubleSpinBox* labelH_ = nullptr;
  QListWidget* columns_ = nullptr;
  QComboBox* copies_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* problems_ = nullptr;
  QLabel* preview_ = nullptr;
  QPushButton* printBtn_ = nullptr;
  QPushButton* pdfBtn_ = nullptr;
};

}  // namespace vemra::ui
