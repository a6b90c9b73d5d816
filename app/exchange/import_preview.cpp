#include "app/exchange/import_preview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QFont>
#include <QLabel>
#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>
#include <optional>
#include <tuple>

#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/theme/dark_theme.h"
#include "app/dialogs/message.h"
#include "core/fields/fields.h"
#include "core/sheets/csv_reader.h"

namespace vemra::ui {

std::function<void(std::function<void()>)> runPlanning = [](std::function<void()> fn) {
  // A pool of its own, so that the preview's runs never wait behind other background work (nor
  // hold it up). Owned by the application, which waits for the tasks when it ends; a run left by
  // a closed dialog has been told to stop.
  static QThreadPool* pool = new QThreadPool(QCoreApplication::instance());
  pool->start(countedTask(std::move(fn)));
};

namespace {

QString typeLabel(const std::string& code) {
  for (const auto& choice : FieldTypeChoices()) {
    if (choice.code == code) return QString::fromUtf8(choice.label.data(), static_cast<int>(choice.label.size()));
  }
  return QStringLiteral("Текст");
}

// Item data of a target choice: "" skip, "+" a new column, otherwise an existing column's key.
constexpr char newColumnData[] = "+";

}  // namespace

importPreview::importPreview(QWidget* parent, sheets::Workbook book, std::vector<Field> columns,
                             std::unordered_set<std::string> takenCodes, Reread reread, std::vector<Product> existing)
    : QDialog(parent),
      book_(std::make_shared<const sheets::Workbook>(std::move(book))),
      columns_(std::make_shared<const std::vector<Field>>(std::move(columns))),
      takenCodes_(std::make_shared<const std::unordered_set<std::string>>(std::move(takenCodes))),
      reread_(std::move(reread)),
      existing_(std::make_shared<const std::vector<Product>>(std::move(existing))) {
  setObjectName(QStringLiteral("importPreview"));
  setWindowTitle(QStringLiteral("Импорт из файла"));
  setModal(true);
  resize(960, 600);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(themePadding * 2, themePadding * 2, themePadding * 2, themePadding * 2);
  layout->setSpacing(themePadding);

  auto* top = new QHBoxLayout;
  // Adding every row, or a new price list over the group's products.
  modeSel_ = new QComboBox;
  modeSel_->setObjectName(QStringLiteral("modeSel"));
  modeSel_->addItem(QStringLiteral("Добавить товары"));
  modeSel_->addItem(QStringLiteral("Обновить товары"));
  modeSel_->setVisible(!existing_->empty());
  top->addWidget(modeSel_);
  addUnmatched_ = new QCheckBox(QStringLiteral("Добавлять новые"));
  addUnmatched_->setObjectName(QStringLiteral("addUnmatched"));
  addUnmatched_->setToolTip(QStringLiteral("Строки, которых нет в каталоге ни по коду, ни по названию, добавить как новые товары"));
  addUnmatched_->setChecked(true);
  addUnmatched_->setVisible(false);
  top->addWidget(addUnmatched_);
  sheetSel_ = new QComboBox;
  sheetSel_->setObjectName(QStringLiteral("sheetSel"));
  for (const auto& s : book_->sheets) {
    sheetSel_->addItem(QStringLiteral("Лист: ") + QString::fromStdString(s.name) +
                       (s.hidden ? QStringLiteral(" (скрытый)") : QString()));
  }
  sheetSel_->setVisible(book_->sheets.size() > 1);
  top->addWidget(sheetSel_);
  // A text table's charset, shown so that a wrong guess can be seen and put right.
  charsetSel_ = new QComboBox;
  charsetSel_->setObjectName(QStringLiteral("charsetSel"));
  for (const auto& choice : sheets::TextCharsets()) {
    charsetSel_->addItem(QStringLiteral("Кодировка: ") + QString::fromUtf8(choice.label.data(), static_cast<int>(choice.label.size())),
                         QString::fromUtf8(choice.name.data(), static_cast<int>(choice.name.size())));
  }
  charsetSel_->setCurrentIndex(charsetSel_->findData(QString::fromStdString(book_->charset)));
  charsetSel_->setVisible(!book_->charset.empty() && reread_);
  top->addWidget(charsetSel_);
  misfitSel_ = new QComboBox;
  misfitSel_->setObjectName(QStringLiteral("misfitSel"));
  misfitSel_->addItem(QStringLiteral("Неподходящие значения: сохранить текстом в новой колонке"));
  misfitSel_->addItem(QStringLiteral("Неподходящие значения: пропустить"));
  top->addWidget(misfitSel_);
  top->addStretch();
  layout->addLayout(top);

  // Rows that hold no product, each kind with its count and a switch; shown when the sheet has any.
  auto* kinds = new QHBoxLayout;
  kinds->setSpacing(themePadding * 2);
  for (size_t k = 1; k < sheets::rowKindCount; ++k) {
    auto* box = new QCheckBox;
    box->setObjectName(QStringLiteral("leaveOut_%1").arg(k));
    box->setChecked(true);
    box->setVisible(false);
    connect(box, &QCheckBox::toggled, this, [this, k](bool on) {
      if (static_cast<sheets::RowKind>(k) == sheets::RowKind::Hidden) {
        keepHidden_ = !on;
        startPlanning(true);
        return;
      }
      plan_.leaveOut[k] = on;
      startPlanning(false);
    });
    leaveOut_[k] = box;
    kinds->addWidget(box);
  }
  kinds->addStretch();
  layout->addLayout(kinds);

  formatsRow_ = new QWidget;
  auto* formats = new QHBoxLayout(formatsRow_);
  formats->setContentsMargins(0, 0, 0, 0);
  formats->setSpacing(themePadding * 2);
  formatsRow_->setVisible(false);
  layout->addWidget(formatsRow_);

  table_ = new QTableWidget;
  table_->setObjectName(QStringLiteral("previewTable"));
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->verticalHeader()->setVisible(false);
  layout->addWidget(table_, 1);

  auto* bottom = new QHBoxLayout;
  summary_ = new QLabel;
  summary_->setObjectName(QStringLiteral("importSummary"));
  summary_->setWordWrap(true);
  bottom->addWidget(summary_, 1);
  progress_ = new QProgressBar;
  progress_->setObjectName(QStringLiteral("planProgress"));
  progress_->setFixedWidth(200);
  progress_->setTextVisible(false);
  progress_->setVisible(false);
  bottom->addWidget(progress_);
  layout->addLayout(bottom);

  auto* buttons = new QDialogButtonBox;
  ok_ = buttons->addButton(QStringLiteral("Загрузить"), QDialogButtonBox::AcceptRole);
  ok_->setObjectName(QStringLiteral("importOk"));
  ok_->setProperty("importance", "high");
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("importCancel"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(sheetSel_, &QComboBox::currentIndexChanged, this, [this](int i) { chooseSheet(i); });
  connect(misfitSel_, &QComboBox::currentIndexChanged, this, [this](int) { startPlanning(false); });
  connect(modeSel_, &QComboBox::currentIndexChanged, this, [this](int i) {
    addUnmatched_->setVisible(i == 1);
    ok_->setText(i == 1 ? QStringLiteral("Обновить") : QStringLiteral("Загрузить"));
    startPlanning(false);
  });
  connect(addUnmatched_, &QCheckBox::toggled, this, [this](bool) { startPlanning(false); });
  connect(charsetSel_, &QComboBox::currentIndexChanged, this, [this](int i) { chooseCharset(i); });
  // The first visible sheet with rows (a hidden sheet holds workings, not the list), else the first
  // with rows.
  int first = -1;
  for (size_t i = 0; i < book_->sheets.size() && first < 0; ++i) {
    if (!book_->sheets[i].hidden && !book_->sheets[i].rows.empty()) first = static_cast<int>(i);
  }
  for (size_t i = 0; i < book_->sheets.size() && first < 0; ++i) {
    if (!book_->sheets[i].rows.empty()) first = static_cast<int>(i);
  }
  first = std::max(first, 0);
  if (first != 0) sheetSel_->setCurrentIndex(first);  // chooses it through the signal
  else chooseSheet(0);
}

importPreview::~importPreview() {
  // A run under way has nothing left to show its rows in.
  if (stop_) *stop_ = true;
}

void importPreview::done(int result) {
  if (stop_) *stop_ = true;
  QDialog::done(result);
}

void importPreview::chooseSheet(int index) {
  if (index < 0 || index >= static_cast<int>(book_->sheets.size())) return;
  sheetNo_ = index;
  startPlanning(true);
}

void importPreview::chooseCharset(int index) {
  std::string charset = charsetSel_->itemData(index).toString().toStdString();
  if (!reread_ || charset.empty()) return;
  startPlanning(true, charset);
}

// What a run gives back: nothing when it was stopped.
struct importPreview::outcome {
  bool fresh = false;
  std::shared_ptr<const sheets::Workbook> book;  // the file read again in another charset
  std::optional<Error> readError;                // or why it could not be
  std::optional<sheets::ImportPlan> plan;  // a fresh run's plan
  std::vector<Field> proposed;             // with it, the new column each file column suggests
  int64_t hiddenParts = 0;                 // and the sheet's hidden rows and columns
  std::optional<sheets::PreparedImport> prepared;
};

void importPreview::startPlanning(bool fresh, std::string charset) {
  // A fresh run stopped before it ended is still owed: the rows it was to tell are not known yet;
  // so is a read in another charset.
  if (charset.empty() && running_) charset = runningCharset_;
  if (charset == book_->charset) charset.clear();
  fresh = fresh || !charset.empty() || (running_ && runningFresh_);
  if (stop_) *stop_ = true;
  stop_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t run = ++runs_;
  running_ = true;
  runningFresh_ = fresh;
  runningCharset_ = charset;

  plan_.misfits = misfitSel_->currentIndex() == 1 ? sheets::MisfitRule::Skip : sheets::MisfitRule::KeepAsText;
  plan_.mode = modeSel_->currentIndex() == 1 ? sheets::ImportMode::Update : sheets::ImportMode::Add;
  plan_.addUnmatched = addUnmatched_->isChecked();
  ok_->setEnabled(false);
  progress_->setRange(0, 0);
  progress_->setVisible(true);
  summary_->setText(QStringLiteral("Разбираю строки файла…"));

  QPointer<importPreview> guard(this);
  auto stop = stop_;
  sheets::Progress report = [guard, stop, run](int64_t done, int64_t total) {
    if (*stop) return false;
    if (total > 0) onUiThread(guard, [guard, run, done, total] { guard->showProgress(run, done, total); });
    return !*stop;
  };
  runPlanning([guard, run, fresh, report, charset, reread = reread_, plan = plan_, book = book_,
               sheetNo = static_cast<size_t>(sheetNo_), keepHidden = keepHidden_, columns = columns_,
               taken = takenCodes_, existing = existing_]() mutable {
    auto result = std::make_shared<outcome>();
    result->fresh = fresh;
    auto finish = [&] { onUiThread(guard, [guard, run, result] { guard->finishPlanning(run, result); }); };
    if (!charset.empty()) {
      auto again = reread(charset, report);
      if (!again && !sheets::isCancelled(again.error())) result->readError = again.error();
      if (!again) return finish();
      // A text table is one sheet.
      book = result->book = std::make_shared<const sheets::Workbook>(std::move(*again));
      sheetNo = 0;
    }
    const sheets::Sheet& sheet = book->sheets[sheetNo];
    if (fresh) {
      auto told = sheets::PlanImport(sheet, *columns, keepHidden, report);
      if (!told) return finish();
      // The switches and choices stay as the user set them; the rows and columns are told anew.
      told->leaveOut = plan.leaveOut;
      told->misfits = plan.misfits;
      told->mode = plan.mode;
      told->addUnmatched = plan.addUnmatched;
      plan = std::move(*told);
      // The type a new column would take, for the choice of each file column: told from as many
      // rows as the plan tells a new column's type from.
      result->proposed.resize(plan.targets.size());
      for (size_t c = 0; c < plan.targets.size(); ++c) {
        if (plan.targets[c].kind == sheets::ColumnTarget::Kind::New) {
          result->proposed[c] = plan.targets[c].field;
          continue;
        }
        std::vector<const sheets::Cell*> values;
        for (size_t r = static_cast<size_t>(plan.headerRow + 1);
             r < sheet.rows.size() && values.size() < sheets::typeSampleRows; ++r) {
          const auto& row = sheet.rows[r];
          values.push_back(c < row.size() && !row[c].empty() ? &row[c] : nullptr);
        }
        if (!report(0, 0)) return finish();
        result->proposed[c] = sheets::InferColumn(plan.titles[c], values);
      }
      // Counted in the sheet: when they are kept, no row is of the kind.
      for (size_t r = static_cast<size_t>(plan.headerRow + 1); r < sheet.rows.size(); ++r) {
        result->hiddenParts += sheet.marked(r, sheets::Sheet::HiddenRow);
      }
      result->hiddenParts += std::count(sheet.hiddenColumns.begin(), sheet.hiddenColumns.end(), true);
      result->plan = plan;
    }
    auto prepared = sheets::PrepareImport(sheet, plan, *columns, *taken, *existing, report);
    if (prepared) result->prepared = std::move(*prepared);
    finish();
  });
}

void importPreview::showProgress(uint64_t run, int64_t done, int64_t total) {
  if (run != runs_ || !running_) return;
  progress_->setRange(0, 1000);
  progress_->setValue(static_cast<int>(std::min<int64_t>(1000, done * 1000 / std::max<int64_t>(total, 1))));
}

void importPreview::finishPlanning(uint64_t run, const std::shared_ptr<outcome>& result) {
  if (run != runs_) return;  // made stale by a later choice: the run under way brings the rows
  if (result->readError) {
    // The table stays as it was read, and so does the charset shown.
    running_ = false;
    progress_->setVisible(false);
    QSignalBlocker quiet(charsetSel_);
    charsetSel_->setCurrentIndex(charsetSel_->findData(QString::fromStdString(book_->charset)));
    // The rows of the charset kept are shown again; planned afresh if they never were.
    if (plan_.targets.empty()) startPlanning(true);
    else showPrepared();
    showError(this, QStringLiteral("Не удалось прочитать файл в этой кодировке: ") + userText(*result->readError));
    return;
  }
  if (!result->prepared || (result->fresh && !result->plan)) return;  // stopped
  running_ = false;
  progress_->setVisible(false);
  if (result->book) {
    book_ = result->book;
    sheetNo_ = 0;
  }
  if (result->fresh) {
    plan_ = std::move(*result->plan);
    proposed_ = std::move(result->proposed);
    hiddenParts_ = result->hiddenParts;
    rebuildTable();
  }
  prepared_ = std::move(*result->prepared);
  showPrepared();
}

void importPreview::rebuildTable() {
  // Columns without a title or a value are left out of the table.
  fileCols_.clear();
  const sheets::Row* header = plan_.headerRow >= 0 ? &sheet().rows[static_cast<size_t>(plan_.headerRow)] : nullptr;
  for (size_t c = 0; c < plan_.targets.size(); ++c) {
    bool titled = header && c < header->size() && !(*header)[c].empty();
    if (titled || plan_.targets[c].kind != sheets::ColumnTarget::Kind::Skip) fileCols_.push_back(static_cast<int>(c));
  }
  int width = static_cast<int>(fileCols_.size());
  table_->clear();
  table_->setColumnCount(width);
  table_->setRowCount(1 + previewRows);
  QStringList titles;
  for (int c : fileCols_) titles << QString::fromStdString(plan_.titles[static_cast<size_t>(c)]);
  table_->setHorizontalHeaderLabels(titles);
  for (int shown = 0; shown < width; ++shown) {
    int c = fileCols_[static_cast<size_t>(shown)];
    const auto& target = plan_.targets[static_cast<size_t>(c)];
    auto* sel = new QComboBox;
    sel->setObjectName(QStringLiteral("targetSel_%1").arg(c));
    sel->addItem(QStringLiteral("Пропустить"), QString());
    Field proposed = static_cast<size_t>(c) < proposed_.size() ? proposed_[static_cast<size_t>(c)] : target.field;
    sel->addItem(QStringLiteral("Новая колонка (%1)").arg(typeLabel(proposed.Type)), QString::fromLatin1(newColumnData));
    for (const Field& f : *columns_) sel->addItem(QString::fromStdString(f.Title), QString::fromStdString(f.Key));
    int current = 0;
    if (target.kind == sheets::ColumnTarget::Kind::New) current = 1;
    if (target.kind == sheets::ColumnTarget::Kind::Existing) current = sel->findData(QString::fromStdString(target.key));
    sel->setCurrentIndex(std::max(current, 0));
    // A new column keeps the type its values showed even after a detour through other choices.
    connect(sel, &QComboBox::currentIndexChanged, this, [this, c, sel, proposed](int) {
      auto& t = plan_.targets[static_cast<size_t>(c)];
      QString data = sel->currentData().toString();
      if (data.isEmpty()) t = {};
      else if (data == QLatin1String(newColumnData)) t = {sheets::ColumnTarget::Kind::New, {}, proposed};
      else t = {sheets::ColumnTarget::Kind::Existing, data.toStdString(), {}};
      startPlanning(false);
    });
    table_->setCellWidget(0, shown, sel);
  }
  table_->resizeColumnsToContents();

  // The columns of percents, each with its choice: as the file shows them, or as fractions; the
  // columns of money, each named with what lands of it.
  auto* formats = formatsRow_->layout();
  while (QLayoutItem* item = formats->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  bool anyShown = false;
  for (size_t c = 0; c < plan_.percentShown.size(); ++c) {
    if (!plan_.percentShown[c]) continue;
    anyShown = true;
    auto* sel = new QComboBox;
    sel->setObjectName(QStringLiteral("percentSel_%1").arg(c));
    QString title = QString::fromStdString(plan_.titles[c]);
    sel->addItem(QStringLiteral("«%1» в процентах: 15 % → 15").arg(title));
    sel->addItem(QStringLiteral("«%1» в процентах: 15 % → 0,15").arg(title));
    sel->setCurrentIndex(c < plan_.percentAsFraction.size() && plan_.percentAsFraction[c] ? 1 : 0);
    connect(sel, &QComboBox::currentIndexChanged, this, [this, c](int i) {
      if (c < plan_.percentAsFraction.size()) plan_.percentAsFraction[c] = i == 1;
      startPlanning(false);
    });
    formats->addWidget(sel);
  }
  for (size_t c = 0; c < plan_.currencyShown.size(); ++c) {
    if (!plan_.currencyShown[c]) continue;
    anyShown = true;
    auto* note = new QLabel(QStringLiteral("«%1» в деньгах: 1 500 ₽ → 1500").arg(QString::fromStdString(plan_.titles[c])));
    note->setObjectName(QStringLiteral("currencyNote_%1").arg(c));
    note->setToolTip(QStringLiteral("Загружается сумма, без знака валюты"));
    formats->addWidget(note);
  }
  static_cast<QHBoxLayout*>(formats)->addStretch();
  formatsRow_->setVisible(anyShown);
}

void importPreview::showPrepared() {
  bool updating = plan_.mode == sheets::ImportMode::Update;

  // Updating, the products that change come first, each changed value shown as "before → after";
  // then the rows that are added.
  struct shownRow {
    const ImportReceipt::ProductChange* change = nullptr;
    const ImportedRow* row = nullptr;
  };
  std::vector<shownRow> rows;
  for (const auto& change : prepared_.updates) {
    if (rows.size() >= static_cast<size_t>(previewRows)) break;
    rows.push_back({&change, nullptr});
  }
  for (const auto& row : prepared_.rows) {
    if (rows.size() >= static_cast<size_t>(previewRows)) break;
    rows.push_back({nullptr, &row});
  }
  auto valueText = [](const AttrMap& attrs, const std::string& key) {
    const AttrValue* v = attrs.find(key);
    return v ? FormatValue(*v) : std::string();
  };
  // A cell's text, and whether it is a value that changes.
  auto textOf = [&](const shownRow& shown, const std::string& key) -> std::pair<QString, bool> {
    if (shown.row) return {QString::fromStdString(key == NameKey ? shown.row->Name : valueText(shown.row->Attrs, key)), false};
    const auto& change = *shown.change;
    std::string before = key == NameKey ? change.NameBefore : valueText(change.Before, key);
    std::string after = key == NameKey ? change.NameAfter : valueText(change.After, key);
    if (before == after) return {QString::fromStdString(after), false};
    return {QString::fromStdString(before + " → " + after), true};
  };
  size_t shownRows = rows.size();
  table_->setRowCount(1 + previewRows);
  // New columns are made in the file's column order, then the sections' column.
  std::vector<std::string> newKeys(plan_.targets.size());
  size_t made = 0;
  for (size_t c = 0; c < plan_.targets.size() && made < prepared_.newColumns.size(); ++c) {
    if (plan_.targets[c].kind == sheets::ColumnTarget::Kind::New) newKeys[c] = prepared_.newColumns[made++].Key;
  }
  std::string sectionKey;
  if (plan_.leaveOut[static_cast<size_t>(sheets::RowKind::Section)]) {
    if (plan_.sectionTarget.kind == sheets::ColumnTarget::Kind::Existing) sectionKey = plan_.sectionTarget.key;
    if (plan_.sectionTarget.kind == sheets::ColumnTarget::Kind::New && made < prepared_.newColumns.size()) {
      sectionKey = prepared_.newColumns[made].Key;
    }
  }
  // The sections' column is shown after the file's own.
  int fileWidth = static_cast<int>(fileCols_.size());
  table_->setColumnCount(fileWidth + (sectionKey.empty() ? 0 : 1));
  if (!sectionKey.empty()) table_->setHorizontalHeaderItem(fileWidth, new QTableWidgetItem(QStringLiteral("Раздел")));
  for (int shown = 0; shown < table_->columnCount(); ++shown) {
    std::string key = sectionKey;
    if (shown < fileWidth) {
      auto c = static_cast<size_t>(fileCols_[static_cast<size_t>(shown)]);
      const auto& t = plan_.targets[c];
      key = t.kind == sheets::ColumnTarget::Kind::Existing ? t.key : newKeys[c];
    }
    for (int r = 0; r < previewRows; ++r) {
      QString text;
      bool changes = false;
      if (static_cast<size_t>(r) < shownRows && !key.empty()) {
        std::tie(text, changes) = textOf(rows[static_cast<size_t>(r)], key);
      } else if (static_cast<size_t>(r) < shownRows) {
        text = QStringLiteral("—");
      }
      auto* item = new QTableWidgetItem(text);
      if (changes) {
        // The values that change stand out from those that stay.
        QFont bold = item->font();
        bold.setBold(true);
        item->setFont(bold);
      }
      if (static_cast<size_t>(r) < shownRows) {
        item->setToolTip(rows[static_cast<size_t>(r)].change ? QStringLiteral("Товар из каталога: изменится")
                                                               : QStringLiteral("Новый товар"));
      }
      table_->setItem(r + 1, shown, item);
    }
  }
  table_->setRowCount(1 + static_cast<int>(shownRows));
  if (!sectionKey.empty()) table_->resizeColumnToContents(fileWidth);

  QString text = QStringLiteral("Товаров: %1").arg(fmtInt(static_cast<int64_t>(prepared_.rows.size())));
  if (updating) {
    text = QStringLiteral("Обновятся: %1 · без изменений: %2 · добавятся: %3")
               .arg(fmtInt(prepared_.updated), fmtInt(prepared_.unchanged),
                    fmtInt(static_cast<int64_t>(prepared_.rows.size())));
    if (prepared_.ambiguous > 0) {
      text += QStringLiteral(" · неоднозначных (код или название у нескольких): %1, не изменятся").arg(fmtInt(prepared_.ambiguous));
    }
    if (prepared_.unmatched > 0) {
      text += QStringLiteral(" · нет в каталоге: %1, не добавятся").arg(fmtInt(prepared_.unmatched));
    }
  }
  if (prepared_.misfits > 0) {
    text += QStringLiteral(" · не подходят к своим колонкам: %1").arg(fmtInt(prepared_.misfits));
    if (prepared_.valuelessCells > 0) {
      text += QStringLiteral(" (из них без значения в файле — формулы без сохранённого результата или битые ссылки: %1)")
                  .arg(fmtInt(prepared_.valuelessCells));
    }
    if (prepared_.tooLongValues > 0) {
      text += QStringLiteral(" (из них длиннее 32 КБ, не загружаются: %1)").arg(fmtInt(prepared_.tooLongValues));
    }
  }
  if (prepared_.codeClashes > 0) {
    text += QStringLiteral(" · коды уже заняты: %1 (эти товары придут без кода)").arg(fmtInt(prepared_.codeClashes));
  }
  if (!prepared_.newColumns.empty()) {
    text += QStringLiteral(" · новых колонок: %1").arg(fmtInt(static_cast<int64_t>(prepared_.newColumns.size())));
  }
  summary_->setText(text);
  ok_->setEnabled(!prepared_.rows.empty() || !prepared_.updates.empty());

  using sheets::RowKind;
  auto count = [this](RowKind k) { return prepared_.rowsOfKind[static_cast<size_t>(k)]; };
  auto show = [this](RowKind k, int64_t n, const QString& label) {
    QCheckBox* box = leaveOut_[static_cast<size_t>(k)];
    box->setText(label.arg(fmtInt(n)));
    box->setVisible(n > 0);
  };
  show(RowKind::Section, count(RowKind::Section), QStringLiteral("Разделы не загружать (%1): их названия — в колонку «Раздел»"));
  show(RowKind::Total, count(RowKind::Total), QStringLiteral("Итоги не загружать (%1)"));
  show(RowKind::RepeatedHeader, count(RowKind::RepeatedHeader), QStringLiteral("Повторы заголовка не загружать (%1)"));
  show(RowKind::SecondHeader, count(RowKind::SecondHeader), QStringLiteral("Вторую строку заголовка не загружать (%1)"));
  show(RowKind::Hidden, hiddenParts_, QStringLiteral("Скрытые строки и колонки не загружать (%1)"));
}

}  // namespace vemra::ui
