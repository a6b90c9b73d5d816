#include "app/exchange/import_preview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/common/fmt.h"
#include "app/theme/dark_theme.h"
#include "app/dialogs/message.h"
#include "core/fields/fields.h"
#include "core/sheets/csv_reader.h"

namespace vemra::ui {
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
      book_(std::move(book)),
      columns_(std::move(columns)),
      takenCodes_(std::move(takenCodes)),
      reread_(std::move(reread)),
      existing_(std::move(existing)) {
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
  modeSel_->setVisible(!existing_.empty());
  top->addWidget(modeSel_);
  addUnmatched_ = new QCheckBox(QStringLiteral("Добавлять новые"));
  addUnmatched_->setObjectName(QStringLiteral("addUnmatched"));
  addUnmatched_->setToolTip(QStringLiteral("Строки, которых нет в каталоге ни по коду, ни по названию, добавить как новые товары"));
  addUnmatched_->setChecked(true);
  addUnmatched_->setVisible(false);
  top->addWidget(addUnmatched_);
  sheetSel_ = new QComboBox;
  sheetSel_->setObjectName(QStringLiteral("sheetSel"));
  for (const auto& s : book_.sheets) {
    sheetSel_->addItem(QStringLiteral("Лист: ") + QString::fromStdString(s.name) +
                       (s.hidden ? QStringLiteral(" (скрытый)") : QString()));
  }
  sheetSel_->setVisible(book_.sheets.size() > 1);
  top->addWidget(sheetSel_);
  // A text table's charset, shown so that a wrong guess can be seen and put right.
  charsetSel_ = new QComboBox;
  charsetSel_->setObjectName(QStringLiteral("charsetSel"));
  for (const auto& choice : sheets::TextCharsets()) {
    charsetSel_->addItem(QStringLiteral("Кодировка: ") + QString::fromUtf8(choice.label.data(), static_cast<int>(choice.label.size())),
                         QString::fromUtf8(choice.name.data(), static_cast<int>(choice.name.size())));
  }
  charsetSel_->setCurrentIndex(charsetSel_->findData(QString::fromStdString(book_.charset)));
  charsetSel_->setVisible(!book_.charset.empty() && reread_);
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
        replan();
        return;
      }
      plan_.leaveOut[k] = on;
      refresh();
    });
    leaveOut_[k] = box;
    kinds->addWidget(box);
  }
  kinds->addStretch();
  layout->addLayout(kinds);

  table_ = new QTableWidget;
  table_->setObjectName(QStringLiteral("previewTable"));
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->verticalHeader()->setVisible(false);
  layout->addWidget(table_, 1);

  summary_ = new QLabel;
  summary_->setObjectName(QStringLiteral("importSummary"));
  summary_->setWordWrap(true);
  layout->addWidget(summary_);

  auto* buttons = new QDialogButtonBox;
  ok_ = buttons->addButton(QStringLiteral("Загрузить"), QDialogButtonBox::AcceptRole);
  ok_->setObjectName(QStringLiteral("importOk"));
  ok_->setProperty("importance", "high");
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(sheetSel_, &QComboBox::currentIndexChanged, this, [this](int i) { chooseSheet(i); });
  connect(misfitSel_, &QComboBox::currentIndexChanged, this, [this](int) { refresh(); });
  connect(modeSel_, &QComboBox::currentIndexChanged, this, [this](int i) {
    addUnmatched_->setVisible(i == 1);
    ok_->setText(i == 1 ? QStringLiteral("Обновить") : QStringLiteral("Загрузить"));
    refresh();
  });
  connect(addUnmatched_, &QCheckBox::toggled, this, [this](bool) { refresh(); });
  connect(charsetSel_, &QComboBox::currentIndexChanged, this, [this](int i) { chooseCharset(i); });
  // The first visible sheet with rows (a hidden sheet holds workings, not the list), else the first
  // with rows.
  int first = -1;
  for (size_t i = 0; i < book_.sheets.size() && first < 0; ++i) {
    if (!book_.sheets[i].hidden && !book_.sheets[i].rows.empty()) first = static_cast<int>(i);
  }
  for (size_t i = 0; i < book_.sheets.size() && first < 0; ++i) {
    if (!book_.sheets[i].rows.empty()) first = static_cast<int>(i);
  }
  first = std::max(first, 0);
  if (first != 0) sheetSel_->setCurrentIndex(first);  // chooses it through the signal
  else chooseSheet(0);
}

void importPreview::chooseSheet(int index) {
  if (index < 0 || index >= static_cast<int>(book_.sheets.size())) return;
  sheetNo_ = index;
  replan();
}

void importPreview::replan() {
  // The switches stay as the user set them; the rows and columns are told anew.
  auto leaveOut = plan_.leaveOut;
  plan_ = sheets::PlanImport(sheet(), columns_, keepHidden_);
  plan_.leaveOut = leaveOut;
  rebuildTable();
  refresh();
}

void importPreview::chooseCharset(int index) {
  std::string charset = charsetSel_->itemData(index).toString().toStdString();
  if (!reread_ || charset.empty() || charset == book_.charset) return;
  auto book = reread_(charset);
  if (!book) {
    // The table stays as it was read, and so does the choice shown.
    QSignalBlocker quiet(charsetSel_);
    charsetSel_->setCurrentIndex(charsetSel_->findData(QString::fromStdString(book_.charset)));
    showError(this, QStringLiteral("Не удалось прочитать файл в этой кодировке: ") + userText(book.error()));
    return;
  }
  book_ = std::move(*book);
  chooseSheet(0);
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
    Field proposed = target.field;
    if (target.kind != sheets::ColumnTarget::Kind::New) {
      std::vector<const sheets::Cell*> values;
      for (size_t r = static_cast<size_t>(plan_.headerRow + 1); r < sheet().rows.size(); ++r) {
        const auto& row = sheet().rows[r];
        values.push_back(static_cast<size_t>(c) < row.size() && !row[static_cast<size_t>(c)].empty()
                             ? &row[static_cast<size_t>(c)]
                             : nullptr);
      }
      proposed = sheets::InferColumn(plan_.titles[static_cast<size_t>(c)], values);
    }
    sel->addItem(QStringLiteral("Новая колонка (%1)").arg(typeLabel(proposed.Type)), QString::fromLatin1(newColumnData));
    for (const Field& f : columns_) sel->addItem(QString::fromStdString(f.Title), QString::fromStdString(f.Key));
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
      refresh();
    });
    table_->setCellWidget(0, shown, sel);
  }
  table_->resizeColumnsToContents();
}

void importPreview::refresh() {
  plan_.misfits = misfitSel_->currentIndex() == 1 ? sheets::MisfitRule::Skip : sheets::MisfitRule::KeepAsText;
  bool updating = modeSel_->currentIndex() == 1;
  plan_.mode = updating ? sheets::ImportMode::Update : sheets::ImportMode::Add;
  plan_.addUnmatched = addUnmatched_->isChecked();
  prepared_ = sheets::PrepareImport(sheet(), plan_, columns_, takenCodes_, existing_);

  auto shownRows = std::min<size_t>(prepared_.rows.size(), previewRows);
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
      if (static_cast<size_t>(r) < shownRows && !key.empty()) {
        const auto& row = prepared_.rows[static_cast<size_t>(r)];
        text = key == NameKey ? QString::fromStdString(row.Name)
                              : QString::fromStdString(FormatValue(row.Attrs.find(key) ? *row.Attrs.find(key) : AttrValue{}));
      } else if (static_cast<size_t>(r) < shownRows) {
        text = QStringLiteral("—");
      }
      table_->setItem(r + 1, shown, new QTableWidgetItem(text));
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
  // Hidden rows and columns are counted in the sheet: when they are kept, no row is of that kind.
  const sheets::Sheet& s = sheet();
  int64_t hidden = 0;
  for (size_t r = static_cast<size_t>(plan_.headerRow + 1); r < s.rows.size(); ++r) hidden += s.marked(r, sheets::Sheet::HiddenRow);
  hidden += std::count(s.hiddenColumns.begin(), s.hiddenColumns.end(), true);
  show(RowKind::Hidden, hidden, QStringLiteral("Скрытые строки и колонки не загружать (%1)"));
}

}  // namespace vemra::ui
