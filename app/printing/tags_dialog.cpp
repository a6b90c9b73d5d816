/*
 * Lets the user choose a tag layout, extra columns and the number of copies, shows the first page,
 * and prints the tags or saves them as PDF. The choices live in settings_: showSettings copies
 * them to the widgets, readWidgets copies the widgets back, and refresh rebuilds run_, the summary
 * and the preview from them. The flag showing_ silences the widgets' handlers while code sets
 * values, so the two directions don't feed each other. Printing and saving draw run_ as the last
 * refresh left it, behind a progress dialog that can stop them.
 */
#include "app/printing/tags_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/printing/tag_renderer.h"
#include "app/theme/dark_theme.h"

namespace vemra::ui {

// When set, it supplies the path in savePdfAs in place of the file dialog; an empty answer counts
// as a cancel.
std::function<QString(const QString& proposed)> tagsPdfAnswerer;

namespace {

// The preview's size in device-independent pixels; refresh scales the page to fit inside it.
constexpr int previewW = 420, previewH = 560;
// Item data of the two entries that aren't presets. They share the list with the presets' codes
// and are looked up by findData, so they must differ from all of those.
const QString ownSheet = QStringLiteral("sheet"), ownLabel = QStringLiteral("label");
// Problems listed by name before "и ещё N".
constexpr int problemsListed = 4;

// The box rounds to hundredths of a millimetre, and that rounded value is what readWidgets takes
// back.
QDoubleSpinBox* mmBox(const char* name, double min, double max) {
  auto* box = new QDoubleSpinBox;
  box->setObjectName(QString::fromLatin1(name));
  box->setRange(min, max);
  box->setDecimals(2);
  box->setSingleStep(0.5);
  box->setSuffix(QStringLiteral(" мм"));
  return box;
}

QSpinBox* countBox(const char* name, int max) {
  auto* box = new QSpinBox;
  box->setObjectName(QString::fromLatin1(name));
  // Starts at 1, because a layout without columns or rows would hold no tags and TagRenderer
  // divides by the tags per page.
  box->setRange(1, max);
  return box;
}

// "5 ценников" with the word in its right form.
QString tagsWord(int64_t n) {
  // 11 to 14 are tested first, as they go against their last digit: 21 takes "ценник" and 22
  // "ценника", but 11, 12 and 112 take "ценников".
  int64_t tens = n % 100, ones = n % 10;
  if (tens >= 11 && tens <= 14) return QStringLiteral("ценников");
  if (ones == 1) return QStringLiteral("ценник");
  if (ones >= 2 && ones <= 4) return QStringLiteral("ценника");
  return QStringLiteral("ценников");
}

}  // namespace

// The order matters: buildUi makes its lists from fields_, showSettings needs those widgets and
// the decoded settings, and refresh needs both to prepare the first run.
TagsDialog::TagsDialog(std::shared_ptr<Store> store, std::vector<Product> products, std::vector<Field> fields,
                       QWidget* parent)
    : QDialog(parent), st_(std::move(store)), products_(std::move(products)), fields_(std::move(fields)) {
  setObjectName(QStringLiteral("tagsDialog"));
  setWindowTitle(QStringLiteral("Печать ценников"));
  settings_ = labels::DecodeTagSettings(st_->Setting(labels::tagSettingsKey));
  buildUi();
  showSettings();
  refresh();
  connect(this, &QDialog::finished, this, &TagsDialog::remember);  // printed, saved or closed
}

// Defined here, where TagRun is a complete type, as the unique_ptr needs in order to delete it.
TagsDialog::~TagsDialog() = default;

// Creates the widgets first and connects their change signals last, so that filling the lists
// doesn't call handlers that expect the whole dialog to exist.
void TagsDialog::buildUi() {
  auto* outer = new QHBoxLayout(this);
  outer->setSpacing(2 * themePadding);
  auto* side = new QVBoxLayout;
  outer->addLayout(side, 0);

  auto* form = new QFormLayout;
  layoutBox_ = new QComboBox;
  layoutBox_->setObjectName(QStringLiteral("tagLayout"));
  for (const auto& p : labels::TagPresets()) {
    // Title and code are passed with their lengths, so neither has to end in a null. The code
    // becomes the item's data, by which the entry is found again.
    layoutBox_->addItem(QString::fromUtf8(p.title.data(), static_cast<qsizetype>(p.title.size())),
                        QString::fromUtf8(p.code.data(), static_cast<qsizetype>(p.code.size())));
  }
  layoutBox_->addItem(QStringLiteral("Свой лист A4"), ownSheet);
  layoutBox_->addItem(QStringLiteral("Своя этикетка"), ownLabel);
  form->addRow(QStringLiteral("Этикетки"), layoutBox_);
  side->addLayout(form);

  sheetBox_ = new QWidget;
  auto* sheetForm = new QFormLayout(sheetBox_);
  sheetForm->setContentsMargins(0, 0, 0, 0);
  cols_ = countBox("tagCols", 20);
  rows_ = countBox("tagRows", 40);
  auto* grid = new QHBoxLayout;
  grid->addWidget(cols_);
  grid->addWidget(new QLabel(QStringLiteral("×")));
  grid->addWidget(rows_);
  sheetForm->addRow(QStringLiteral("Колонок × рядов"), grid);
  marginX_ = mmBox("tagMarginX", 0, 100);
  marginY_ = mmBox("tagMarginY", 0, 100);
  auto* margins = new QHBoxLayout;
  margins->addWidget(marginX_);
  margins->addWidget(marginY_);
  sheetForm->addRow(QStringLiteral("Поля: слева, сверху"), margins);
  gapX_ = mmBox("tagGapX", 0, 50);
  gapY_ = mmBox("tagGapY", 0, 50);
  auto* gaps = new QHBoxLayout;
  gaps->addWidget(gapX_);
  gaps->addWidget(gapY_);
  sheetForm->addRow(QStringLiteral("Промежутки"), gaps);
  side->addWidget(sheetBox_);

  labelBox_ = new QWidget;
  auto* labelForm = new QFormLayout(labelBox_);
  labelForm->setContentsMargins(0, 0, 0, 0);
  labelW_ = mmBox("tagWidth", labels::minTagW, 300);
  labelH_ = mmBox("tagHeight", labels::minTagH, 300);
  auto* size = new QHBoxLayout;
  size->addWidget(labelW_);
  size->addWidget(new QLabel(QStringLiteral("×")));
  size->addWidget(labelH_);
  labelForm->addRow(QStringLiteral("Размер"), size);
  side->addWidget(labelBox_);

  side->addWidget(new QLabel(QStringLiteral("Кроме названия, цены и штрихкода показать:")));
  columns_ = new QListWidget;
  columns_->setObjectName(QStringLiteral("tagColumns"));
  // The name, the price and the code are left out because they have fixed places on the tag. Each
  // row carries its field's key, which is what the settings store.
  for (const Field& f : fields_) {
    if (f.Key == NameKey || f.Key == "price" || f.Key == "code") continue;
    auto* item = new QListWidgetItem(QString::fromStdString(f.Title), columns_);
    item->setData(Qt::UserRole, QString::fromStdString(f.Key));
    // Rows can be ticked but not selected, so a highlight can't be mistaken for a choice.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  columns_->setMaximumHeight(150);
  side->addWidget(columns_);

  auto* copiesForm = new QFormLayout;
  copies_ = new QComboBox;
  copies_->setObjectName(QStringLiteral("tagCopies"));
  // This entry must stay first: showSettings falls back to index 0 when the stored column isn't in
  // the list.
  copies_->addItem(QStringLiteral("по одному на товар"), QString());
  for (const Field& f : fields_) {
    // Only number columns can give a count. The price is a number as well, but not one of copies.
    if (f.Type == field_type::Number && f.Key != "price") {
      copies_->addItem(QStringLiteral("по колонке «%1»").arg(QString::fromStdString(f.Title)), QString::fromStdString(f.Key));
    }
  }
  copiesForm->addRow(QStringLiteral("Ценников"), copies_);
  side->addLayout(copiesForm);

  summary_ = new QLabel;
  summary_->setObjectName(QStringLiteral("tagSummary"));
  side->addWidget(summary_);
  problems_ = new QLabel;
  problems_->setObjectName(QStringLiteral("tagProblems"));
  problems_->setWordWrap(true);
  problems_->setProperty("importance", "danger");
  side->addWidget(problems_);
  side->addStretch(1);

  auto* buttons = new QDialogButtonBox;
  // The role decides the button's place, but the box's accepted signal isn't connected, so
  // pressing it doesn't close the dialog; printTags does that once the tags are printed.
  printBtn_ = buttons->addButton(QStringLiteral("Печать…"), QDialogButtonBox::AcceptRole);
  printBtn_->setObjectName(QStringLiteral("tagPrint"));
  printBtn_->setProperty("importance", "high");
  pdfBtn_ = buttons->addButton(QStringLiteral("Сохранить PDF…"), QDialogButtonBox::ActionRole);
  pdfBtn_->setObjectName(QStringLiteral("tagSavePdf"));
  buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
  connect(printBtn_, &QPushButton::clicked, this, &TagsDialog::printTags);
  connect(pdfBtn_, &QPushButton::clicked, this, &TagsDialog::savePdfAs);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  side->addWidget(buttons);

  preview_ = new QLabel;
  preview_->setObjectName(QStringLiteral("tagPreview"));
  preview_->setFixedSize(previewW, previewH);
  preview_->setAlignment(Qt::AlignCenter);
  outer->addWidget(preview_, 1);

  // Choosing a preset replaces the whole layout. Choosing an own kind keeps the current values as
  // a starting point if they are of the same kind, sheet or label.
  connect(layoutBox_, &QComboBox::currentIndexChanged, this, [this] {
    if (showing_) return;
    QString code = layoutBox_->currentData().toString();
    for (const auto& p : labels::TagPresets()) {
      if (code == QString::fromUtf8(p.code.data(), static_cast<qsizetype>(p.code.size()))) settings_.layout = p.layout;
    }
    // Coming from a single label there are no sheet values to start from, so the second preset's
    // are taken.
    if (code == ownSheet && !settings_.layout.sheet) settings_.layout = labels::TagPresets()[1].layout;
    // Coming from a sheet, the own label starts as one tag of 58 × 40 mm without margins.
    if (code == ownLabel && settings_.layout.sheet) {
      settings_.layout = labels::TagLayout{.sheet = false, .pageW = 58, .pageH = 40, .cols = 1, .rows = 1,
                                           .marginX = 0, .marginY = 0};
    }
    // This selects the entry by the layout's values, so an own kind that still equals a preset
    // would jump to that preset; the lines below put the user's choice back.
    showSettings();
    // The own kinds stay chosen though their values are a preset's until edited.
    showing_ = true;
    layoutBox_->setCurrentIndex(layoutBox_->findData(code));
    showing_ = false;
    refresh();
  });
  for (QSpinBox* box : {cols_, rows_}) connect(box, &QSpinBox::valueChanged, this, &TagsDialog::readWidgets);
  for (QDoubleSpinBox* box : {marginX_, marginY_, gapX_, gapY_, labelW_, labelH_}) {
    connect(box, &QDoubleSpinBox::valueChanged, this, &TagsDialog::readWidgets);
  }
  connect(columns_, &QListWidget::itemChanged, this, &TagsDialog::readWidgets);
  connect(copies_, &QComboBox::currentIndexChanged, this, &TagsDialog::readWidgets);
}

// Copies settings_ into the widgets. showing_ covers the whole method, since each setter may call
// readWidgets, which would overwrite settings_ with widgets that are only partly filled.
void TagsDialog::showSettings() {
  showing_ = true;
  const labels::TagLayout& l = settings_.layout;
  const labels::TagPreset* preset = labels::PresetOf(l);
  QString code = preset ? QString::fromUtf8(preset->code.data(), static_cast<qsizetype>(preset->code.size()))
                        : (l.sheet ? ownSheet : ownLabel);
  layoutBox_->setCurrentIndex(layoutBox_->findData(code));
  sheetBox_->setVisible(l.sheet);
  labelBox_->setVisible(!l.sheet);
  cols_->setValue(l.cols);
  rows_->setValue(l.rows);
  marginX_->setValue(l.marginX);
  marginY_->setValue(l.marginY);
  gapX_->setValue(l.gapX);
  gapY_->setValue(l.gapY);
  // Filled for sheets too, though hidden then; readWidgets reads these two only for a label, so a
  // sheet's page size isn't changed by them.
  labelW_->setValue(l.pageW);
  labelH_->setValue(l.pageH);
  for (int i = 0; i < columns_->count(); ++i) {
    auto* item = columns_->item(i);
    // The ticks are matched by key, so a column whose title has changed keeps its tick.
    bool on = std::ranges::find(settings_.columns, item->data(Qt::UserRole).toString().toStdString()) !=
              settings_.columns.end();
    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
  // A stored column that isn't offered gives -1, which becomes 0, the entry for one tag per
  // product. settings_ itself keeps the old key until the next edit.
  int copies = copies_->findData(QString::fromStdString(settings_.copiesKey));
  copies_->setCurrentIndex(std::max(copies, 0));
  showing_ = false;
}

// Takes every visible choice back into settings_ after any edit, then redraws. It does nothing
// while code is setting the widgets.
void TagsDialog::readWidgets() {
  if (showing_) return;
  labels::TagLayout& l = settings_.layout;
  // Only the boxes of the current kind are read, because the hidden ones hold values that don't
  // belong to this layout.
  if (l.sheet) {
    l.cols = cols_->value();
    l.rows = rows_->value();
    l.marginX = marginX_->value();
    l.marginY = marginY_->value();
    l.gapX = gapX_->value();
    l.gapY = gapY_->value();
  } else {
    l.pageW = labelW_->value();
    l.pageH = labelH_->value();
  }
  // Rebuilt from the list, so after an edit the extras follow the order of the fields, and keys
  // without a row are gone.
  settings_.columns.clear();
  for (int i = 0; i < columns_->count(); ++i) {
    auto* item = columns_->item(i);
    if (item->checkState() == Qt::Checked) settings_.columns.push_back(item->data(Qt::UserRole).toString().toStdString());
  }
  settings_.copiesKey = copies_->currentData().toString().toStdString();
  // A change that lands on a preset shows it; any other, the own sheet or label.
  const labels::TagPreset* preset = labels::PresetOf(l);
  QString code = preset ? QString::fromUtf8(preset->code.data(), static_cast<qsizetype>(preset->code.size()))
                        : (l.sheet ? ownSheet : ownLabel);
  // Moving the layout list would otherwise run its handler, which could replace the layout just
  // read.
  showing_ = true;
  layoutBox_->setCurrentIndex(layoutBox_->findData(code));
  showing_ = false;
  refresh();
}

// Prepares the run again from settings_ and shows the result. Call it after every change of
// settings_, since printing and saving use the run it leaves.
void TagsDialog::refresh() {
  auto checked = settings_.layout.check();
  // With an impossible layout there is no run: the counts become 0, both buttons are disabled, and
  // savePdf and printTags return at once on the null run_.
  if (!checked) {
    run_.reset();
    summary_->setText(QString());
    problems_->setText(QString::fromStdString(checked.error().text()));
    preview_->setPixmap(QPixmap());
    printBtn_->setEnabled(false);
    pdfBtn_->setEnabled(false);
    emit previewed();
    return;
  }
  // bars_ outlives the run, so a change of layout or columns doesn't encode the same codes again.
  run_ = std::make_unique<TagRun>(prepareTags(products_, fields_, settings_, &bars_));
  TagRenderer renderer(settings_.layout, *run_);
  summary_->setText(QStringLiteral("Товаров: %1 · %2 %3 · страниц: %4")
                        .arg(fmtInt(static_cast<int64_t>(run_->items.size())))
                        .arg(fmtInt(run_->tags))
                        .arg(tagsWord(run_->tags))
                        .arg(renderer.pageCount()));
  QStringList problems;
  if (run_->withoutCode > 0) {
    problems << QStringLiteral("Без штрихкода (у товара нет кода): %1").arg(fmtInt(run_->withoutCode));
  }
  if (!run_->refused.isEmpty()) {
    problems << QStringLiteral("Не будут напечатаны (%1):").arg(run_->refused.size());
    // With six refused products the first four are listed and the last line counts the other 2.
    for (qsizetype i = 0; i < run_->refused.size() && i < problemsListed; ++i) problems << run_->refused[i];
    if (run_->refused.size() > problemsListed) {
      problems << QStringLiteral("и ещё %1").arg(run_->refused.size() - problemsListed);
    }
  }
  problems_->setText(problems.join(QLatin1Char('\n')));
  // Without tags the buttons are disabled, but the preview is still drawn and shows the empty
  // layout.
  bool any = run_->tags > 0;
  printBtn_->setEnabled(any);
  pdfBtn_->setEnabled(any);

  qreal ratio = preview_->devicePixelRatioF();
  // The smaller scale lets the whole page fit: for 210 × 297 mm, 420 / 210 is 2 and 560 / 297
  // about 1.89, so 1.89 pixels per millimetre are used.
  double pxPerMM = std::min(previewW / settings_.layout.pageW, previewH / settings_.layout.pageH);
  QImage page = renderer.preview(0, pxPerMM * ratio);
  // The page was drawn larger by this ratio; setting it shows the picture at its intended size,
  // with the finer pixels of a dense screen.
  page.setDevicePixelRatio(ratio);
  preview_->setPixmap(QPixmap::fromImage(page));
  emit previewed();
}

int64_t TagsDialog::tagCount() const { return run_ ? run_->tags : 0; }

// A short-lived renderer does the sum, so the rounding is kept in one place.
int TagsDialog::pageCount() const { return run_ ? TagRenderer(settings_.layout, *run_).pageCount() : 0; }

// Runs a job that reports its pages through the function it is given, and passes the job's result
// on unchanged: an error, false when stopped, true when done.
Result<bool> TagsDialog::withProgress(const QString& title,
                                      const std::function<Result<bool>(const std::function<bool(int, int)>&)>& run) {
  // At least 1, since a range from 0 to 0 would show a busy bar without steps.
  QProgressDialog progress(title, QStringLiteral("Отмена"), 0, std::max(pageCount(), 1), this);
  progress.setObjectName(QStringLiteral("tagProgress"));
  progress.setWindowTitle(QStringLiteral("Печать ценников"));
  // Events are processed during the job, so the tags dialog must be blocked: an edit would call
  // refresh and replace run_ while the renderer still refers to it.
  progress.setWindowModality(Qt::WindowModal);
  // A job expected to take less than 400 ms shows no progress window.
  progress.setMinimumDuration(400);
  // Otherwise the window would reset and hide itself on reaching the last page, while the file or
  // the print job still has to be finished.
  progress.setAutoReset(false);
  progress.setAutoClose(false);
  auto result = run([&progress](int done, int total) {
    progress.setMaximum(total);
    progress.setValue(done);
    // The drawing runs on this thread, so without this a click on cancel wouldn't be noticed until
    // the end.
    QCoreApplication::processEvents();
    return !progress.wasCanceled();
  });
  progress.close();
  return result;
}

// True only when the file is complete. A stop by the user gives false without a message, a failure
// gives false after an error box.
bool TagsDialog::savePdf(const QString& path) {
  if (!run_) return false;
  TagRenderer renderer(settings_.layout, *run_);
  auto done = withProgress(QStringLiteral("Сохраняю ценники в PDF…"),
                           [&renderer, &path](const auto& progress) { return renderer.writePdf(path, progress); });
  if (!done) {
    showError(this, QStringLiteral("Не удалось сохранить PDF: ") + QString::fromStdString(done.error().text()));
    return false;
  }
  return *done;
}

void TagsDialog::savePdfAs() {
  QString proposed = QDir::home().filePath(QStringLiteral("Ценники.pdf"));
  QString path = tagsPdfAnswerer ? tagsPdfAnswerer(proposed)
                                 : QFileDialog::getSaveFileName(this, QStringLiteral("Сохранить ценники"), proposed,
                                                                QStringLiteral("PDF (*.pdf)"));
  if (path.isEmpty()) return;
  // A name typed without the extension gets it: "tags" becomes "tags.pdf", while "tags.PDF" is
  // left alone.
  if (!path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) path += QStringLiteral(".pdf");
  // Stored before the work starts, so the choices are kept even if saving fails and the dialog
  // stays open.
  remember();
  // After a failure or a stop the dialog stays open, so the user can try again with the same
  // choices.
  if (savePdf(path)) accept();
}

void TagsDialog::printTags() {
  if (!run_) return;
  QPrinter printer(QPrinter::HighResolution);
  QPrintDialog ask(&printer, this);
  ask.setWindowTitle(QStringLiteral("Печать ценников"));
  // Cancelling the system's print dialog returns to this one with nothing stored or printed.
  if (ask.exec() != QDialog::Accepted) return;
  remember();
  TagRenderer renderer(settings_.layout, *run_);
  auto done = withProgress(QStringLiteral("Печатаю ценники…"),
                           [&renderer, &printer](const auto& progress) { return renderer.print(printer, progress); });
  if (!done) {
    showError(this, QStringLiteral("Не удалось напечатать: ") + QString::fromStdString(done.error().text()));
    return;
  }
  // False means the user stopped the job; the dialog then stays open without a message.
  if (*done) accept();
}

// Writes the choices under the key that the constructor reads, so the next dialog on this store
// starts with them. It may run twice for one print, before the work and on closing, which just
// writes the same value again.
void TagsDialog::remember() {
  // A failed write loses only the choice: nothing to report.
  (void)st_->SetSetting(labels::tagSettingsKey, labels::EncodeTagSettings(settings_));
}

}  // namespace vemra::ui
