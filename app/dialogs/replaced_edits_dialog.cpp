/*
 * Shows replaced cell values in a table and passes the chosen one to a callback that puts it back
 * or forgets it. edits_ and the table are filled together by show(), and row i of the table stands
 * for edits_[i]; chosen() relies on that to turn a selection into an entry. The buttons change
 * neither the list nor the table themselves: a new state appears when show() is called again.
 */
#include "app/dialogs/replaced_edits_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/common/fmt.h"

namespace vemra::ui {
namespace {

// Each check rules out one kind of value, so the final std::get is reached only by raw JSON. A
// number is formatted through a Field with nothing but its type set, so the column's unit is not
// shown.
QString valueText(const AttrValue& v) {
  if (IsAbsent(v)) return QStringLiteral("(пусто)");
  if (std::holds_alternative<double>(v)) {
    Field number;
    number.Type = field_type::Number;
    return shownValue(v, number);
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? QStringLiteral("да") : QStringLiteral("нет");
  if (const auto* s = std::get_if<std::string>(&v)) return QString::fromStdString(*s);
  return QString::fromStdString(std::get<RawJson>(v).text);
}

QString timeText(int64_t ms) {
  // The stored time counts milliseconds from the epoch and is shown in this computer's time zone.
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

}  // namespace

QString replacedEditsText(int64_t n) {
  int64_t tens = n % 100, ones = n % 10;
  // The teens must be tested before the last digit: 11 and 111 end in 1 but take "правок", while
  // 21 and 101 take "правка". 12 is caught here too, while 22 goes on to "правки".
  if (tens >= 11 && tens <= 14) return QStringLiteral("%1 правок заменены").arg(fmtInt(n));
  if (ones == 1) return QStringLiteral("%1 правка заменена").arg(fmtInt(n));
  if (ones >= 2 && ones <= 4) return QStringLiteral("%1 правки заменены").arg(fmtInt(n));
  return QStringLiteral("%1 правок заменены").arg(fmtInt(n));
}

ReplacedEditsDialog::ReplacedEditsDialog(QWidget* parent, std::function<void(const OverwrittenEdit&)> putBack,
                                         std::function<void(const OverwrittenEdit&)> forget)
    : QDialog(parent), putBack_(std::move(putBack)), forget_(std::move(forget)) {
  setObjectName(QStringLiteral("replacedEditsDialog"));
  setWindowTitle(QStringLiteral("Заменённые правки"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(760, 360);
  auto* box = new QVBoxLayout(this);
  auto* about = new QLabel(QStringLiteral("Одну и ту же ячейку изменили на двух компьютерах, пока они не видели друг "
                                          "друга. Осталась более поздняя правка, а заменённое значение сохранено здесь: "
                                          "его можно вернуть (это обычное изменение, его можно отменить) или забыть."));
  about->setWordWrap(true);
  box->addWidget(about);
  table_ = new QTableWidget(0, 6, this);
  table_->setObjectName(QStringLiteral("replacedEditsTable"));
  table_->setHorizontalHeaderLabels({QStringLiteral("Товар"), QStringLiteral("Колонка"), QStringLiteral("Было"),
                                     QStringLiteral("Стало"), QStringLiteral("Где вписано"), QStringLiteral("Когда")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  box->addWidget(table_, 1);
  auto* buttons = new QDialogButtonBox;
  // Both buttons have ActionRole, so using one leaves the dialog open for the next entry.
  putBackBtn_ = buttons->addButton(QStringLiteral("Вернуть"), QDialogButtonBox::ActionRole);
  putBackBtn_->setObjectName(QStringLiteral("putBackEdit"));
  forgetBtn_ = buttons->addButton(QStringLiteral("Забыть"), QDialogButtonBox::ActionRole);
  forgetBtn_->setObjectName(QStringLiteral("forgetEdit"));
  buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
  box->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(putBackBtn_, &QPushButton::clicked, this, [this] {
    if (const OverwrittenEdit* e = chosen()) putBack_(*e);
  });
  connect(forgetBtn_, &QPushButton::clicked, this, [this] {
    if (const OverwrittenEdit* e = chosen()) forget_(*e);
  });
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
    putBackBtn_->setEnabled(chosen() != nullptr);
    forgetBtn_->setEnabled(chosen() != nullptr);
  });
  // This is the overload below, which hides QWidget::show() in this class: it fills the table with
  // nothing and disables both buttons, but does not open the window.
  show({});
}

void ReplacedEditsDialog::show(std::vector<OverwrittenEdit> edits) {
  edits_ = std::move(edits);
  // Rows must exist before setItem can place anything in them; a shorter list drops the surplus
  // rows here.
  table_->setRowCount(static_cast<int>(edits_.size()));
  for (int i = 0; i < static_cast<int>(edits_.size()); ++i) {
    const OverwrittenEdit& e = edits_[static_cast<size_t>(i)];
    const QString cells[] = {
        QString::fromStdString(e.ProductName),
        QString::fromStdString(e.ColumnTitle.empty() ? e.Key : e.ColumnTitle),
        valueText(e.Value),
        valueText(e.Current),
        e.Device.empty() ? QStringLiteral("на другом компьютере") : QString::fromStdString(e.Device),
        timeText(e.EditedAt),
    };
    // The six texts stand in the order of the header labels. The table owns the items and deletes
    // the one a cell held before.
    for (int c = 0; c < 6; ++c) table_->setItem(i, c, new QTableWidgetItem(cells[c]));
  }
  table_->resizeColumnsToContents();
  // Clearing the selection can leave a current row behind, which is why chosen() also looks at the
  // selected items.
  table_->clearSelection();
  // Disabled directly, since no selection signal comes when nothing was selected before.
  putBackBtn_->setEnabled(false);
  forgetBtn_->setEnabled(false);
}

// The pointer leads into edits_ and holds until show() replaces the list. It is null without a
// selected row, so the button handlers do nothing then.
const OverwrittenEdit* ReplacedEditsDialog::chosen() const {
  int row = table_->currentRow();
  if (row < 0 || row >= static_cast<int>(edits_.size()) || table_->selectedItems().isEmpty()) return nullptr;
  return &edits_[static_cast<size_t>(row)];
}

}  // namespace vemra::ui
