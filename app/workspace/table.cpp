// The workspace table: cells and headers drawn from the workspace's state, editing in cells, the
// draft row with live filling from the name.

#include "app/workspace/table.h"

#include <QMainWindow>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QUndoStack>
#include <QTableView>

#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/cell_entry.h"
#include "app/widgets/window_undo.h"
#include "app/workspace/frozen_view.h"
#include "app/workspace/workspace.h"
#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/text/text.h"

namespace vemra::ui {

namespace {

std::string ss(const QString& s) { return s.toStdString(); }

// The entry the user is typing in, if it belongs to this table (or to one of its frozen parts).
CellEntry* focusedEntry(QTableView* table) {
  auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
  if (!entry || !table->isAncestorOf(entry)) return nullptr;
  return entry;
}

// The cell under a point of a view's viewport: with a frozen name and draft, the one on screen
// there, whichever view shows it.
QModelIndex cellUnder(QTableView* table, QObject* viewport, QPoint pos) {
  if (auto* frozen = qobject_cast<FrozenTable*>(table)) {
    return frozen->cellAtGlobal(static_cast<QWidget*>(viewport)->mapToGlobal(pos));
  }
  return table->indexAt(pos);
}

// The table and the views laid over it.
std::vector<QTableView*> viewsOf(QTableView* table) {
  if (auto* frozen = qobject_cast<FrozenTable*>(table)) return frozen->views();
  return {table};
}

// Opens the entry of a cell, or gives the focus to the one already open there; the entry, or
// nothing when the cell can't be typed in.
CellEntry* openEntry(QTableView* table, const QModelIndex& index) {
  if (!index.isValid() || !(index.flags() & Qt::ItemIsEditable)) return nullptr;
  if (CellEntry* entry = focusedEntry(table); entry && entry->row() == index.row() && entry->col() == index.column()) {
    return entry;
  }
  table->edit(index);  // the frozen parts open the cells they show
  CellEntry* entry = focusedEntry(table);
  return entry && entry->row() == index.row() && entry->col() == index.column() ? entry : nullptr;
}

// Where the cursor stands in an entry just opened: on its whole text, so that typing replaces it
// as in a spreadsheet, or at its end, to edit the text in place (F2, a double-click).
void placeCursor(CellEntry* entry, bool atEnd) {
  if (atEnd) {
    entry->deselect();
    entry->end(false);
  } else {
    entry->selectAll();
  }
}

}  // namespace

QAbstractItemView::EditTriggers cellOpeners(const QString& mode) {
  return mode == QStringLiteral("excel") ? QAbstractItemView::CurrentChanged : QAbstractItemView::NoEditTriggers;
}

// ---------------------------------------------------------------------------------------------
// PageModel

PageModel::PageModel(std::shared_ptr<Store> store, QUndoStack* undo, QObject* parent)
    : QAbstractTableModel(parent), st_(std::move(store)), undo_(undo) {
  reloadLearnedBrands();
}

void PageModel::reloadLearnedBrands() {
  auto words = st_->LearnedBrandWords();
  if (!words) {
    emit failed(words.error());
    return;
  }
  learned_ = std::make_shared<const LearnedBrands>(std::move(*words));
}

void PageModel::learnBrand(std::string_view name, std::string_view brand) {
  std::string alias = WordToLearn(name, brand);
  if (alias.empty()) return;
  if (auto st = st_->LearnBrandWord(alias, text::TrimSpace(brand)); !st) {
    emit failed(st.error());
    return;
  }
  reloadLearnedBrands();
}

void PageModel::forgetBrand(std::string_view alias) {
  if (auto st = st_->ForgetBrandWord(alias); !st) {
    emit failed(st.error());
    return;
  }
  reloadLearnedBrands();
}

int PageModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(page_.size()) + 1;
}

int PageModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fields_.size()) + 1;
}

QString PageModel::cellText(int row, int col) const {
  if (col < 0 || col >= static_cast<int>(fields_.size())) return {};
  const Field& f = fields_[static_cast<size_t>(col)];
  if (row == 0) {
    if (excel_) return draft_.value(qs(f.Key));
    return f.Key == NameKey ? QStringLiteral("+  Добавить товар") : QString();
  }
  size_t i = static_cast<size_t>(row - 1);
  if (row < 1 || i >= page_.size()) return {};
  QString text = shownValue(page_[i].Value(f.Key), f);
  if (!excel_ && text.isEmpty() && f.Required) return QStringLiteral("— заполнить");
  return text;
}

QString PageModel::copiedText(int row, int col) const {
  size_t i = static_cast<size_t>(row - 1);
  if (row < 1 || i >= page_.size() || col < 0 || col >= static_cast<int>(fields_.size())) return cellText(row, col);
  const Field& f = fields_[static_cast<size_t>(col)];
  QString text = qs(FormatValue(page_[i].Value(f.Key)));
  if (!excel_ && text.isEmpty() && f.Required) return QStringLiteral("— заполнить");
  return text;
}

QVariant PageModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  int row = index.row(), col = index.column();
  bool fieldColumn = col < static_cast<int>(fields_.size());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      return cellText(row, col);
    case PlaceholderRole: {
      if (!fieldColumn || !excel_) return {};
      const Field& f = fields_[static_cast<size_t>(col)];
      if (row == 0) return f.Key == NameKey ? QStringLiteral("Начните здесь: название товара…") : qs(f.Title);
      return f.Required ? QStringLiteral("заполнить") : QString();
    }
    case ImportanceRole: {
      if (!fieldColumn || excel_) return {};
      if (row == 0) return static_cast<int>(Importance::High);
      const Field& f = fields_[static_cast<size_t>(col)];
      size_t i = static_cast<size_t>(row - 1);
      bool emptyValue = i < page_.size() && FormatValue(page_[i].Value(f.Key)).empty();
      return static_cast<int>(emptyValue && f.Required ? Importance::Danger : Importance::Medium);
    }
    case Qt::TextAlignmentRole:
      // Numbers to the right, words to the left, as a spreadsheet shows them.
      if (row >= 1 && fieldColumn && fields_[static_cast<size_t>(col)].Type == field_type::Number &&
          !wordInNumberColumn(row, col)) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      }
      return {};
    case Qt::ToolTipRole:
      return wordInNumberColumn(row, col) ? QVariant(QStringLiteral("Не число")) : QVariant();
    case Qt::ForegroundRole:
      return wordInNumberColumn(row, col) ? QVariant(DarkTheme::Color(u"disabled")) : QVariant();
    case Qt::FontRole:
      if (wordInNumberColumn(row, col)) {
        QFont italic = QApplication::font();
        italic.setItalic(true);
        return italic;
      }
      if (!excel_ && row == 0 && fieldColumn && fields_[static_cast<size_t>(col)].Key == NameKey) {
        QFont bold = QApplication::font();
        bold.setBold(true);
        return bold;
      }
      return {};
    default:
      return {};
  }
}

bool PageModel::wordInNumberColumn(int row, int col) const {
  if (row < 1 || col < 0 || col >= static_cast<int>(fields_.size())) return false;
  const Field& f = fields_[static_cast<size_t>(col)];
  size_t i = static_cast<size_t>(row - 1);
  if (f.Type != field_type::Number || i >= page_.size()) return false;
  return std::holds_alternative<std::string>(page_[i].Value(f.Key));
}

QVariant PageModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Vertical) {
    if (role == Qt::DisplayRole) {
      if (section == 0) return QStringLiteral("+");
      return QString::number(section + first_);
    }
    if (role == Qt::FontRole && section == 0) {
      QFont bold = QApplication::font();
      bold.setBold(true);
      return bold;
    }
    return {};
  }
  if (role == Qt::FontRole) {
    QFont bold = QApplication::font();
    bold.setBold(true);
    return bold;
  }
  if ((role != Qt::DisplayRole && role != TitleTailRole) || section < 0) return {};
  if (section >= static_cast<int>(fields_.size())) return role == TitleTailRole ? QString() : QStringLiteral("+ колонка");
  const Field& f = fields_[static_cast<size_t>(section)];
  QString tail;
  if (f.Required) tail += QStringLiteral(" *");
  if (sortKey_ == f.Key) tail += desc_ ? QStringLiteral("  ↓") : QStringLiteral("  ↑");
  if (role == TitleTailRole) return tail;
  QString title = qs(f.Title);
  if (!f.Unit.empty()) title += QStringLiteral(", ") + qs(f.Unit);
  return title + tail;
}

void TitleHeader::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const {
  QHeaderView::initStyleOptionForIndex(option, logicalIndex);
  QString tail = model() ? model()->headerData(logicalIndex, orientation(), PageModel::TitleTailRole).toString() : QString();
  QVariant font = model() ? model()->headerData(logicalIndex, orientation(), Qt::FontRole) : QVariant();
  QFontMetrics metrics = font.canConvert<QFont>() ? QFontMetrics(font.value<QFont>()) : option->fontMetrics;
  // The room the style leaves for the label (its padding and margins taken off).
  QStyleOptionHeader probe = *option;
  probe.rect = QRect(0, 0, sectionSize(logicalIndex), height());
  int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, &probe, this);
  int room = std::min(style()->subElementRect(QStyle::SE_HeaderLabel, &probe, this).width(),
                      probe.rect.width() - 2 * margin) - 2;
  if (metrics.horizontalAdvance(option->text) <= room) return;
  QString head = option->text.left(option->text.size() - tail.size());
  option->text = metrics.elidedText(head, Qt::ElideRight, std::max(room - metrics.horizontalAdvance(tail), 0)) + tail;
}

Qt::ItemFlags PageModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  bool fieldColumn = index.column() < static_cast<int>(fields_.size());
  Qt::ItemFlags flags = Qt::ItemIsEnabled;
  if (fieldColumn) flags |= Qt::ItemIsSelectable;
  if (excel_ && fieldColumn && index.row() <= static_cast<int>(page_.size())) flags |= Qt::ItemIsEditable;
  return flags;
}

bool PageModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return false;
  int row = index.row(), col = index.column();
  if (col >= static_cast<int>(fields_.size()) || !excel_) return false;
  const Field column = fields_[static_cast<size_t>(col)];
  QString text = value.toString();
  if (role == TypingRole) {
    if (row != 0 || column.Key != NameKey) return false;
    typed(text);
    return true;
  }
  if (role != Qt::EditRole) return false;
  if (row == 0) {
    QString key = qs(column.Key);
    draft_[key] = text;
    if (column.Key != NameKey) draftManual_[key] = !text::TrimSpace(ss(text)).empty();
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    return true;
  }
  return storeCell(row, column, text);
}

void PageModel::typed(const QString& name) {
  draft_[QStringLiteral("name")] = name;
  AttrMap parsed;
  ApplyParsers(fields_, ss(name), parsed, false, learned_.get());
  for (const auto& f : fields_) {
    QString key = qs(f.Key);
    if (f.Parser.empty() || draftManual_.value(key)) continue;
    const AttrValue* v = parsed.find(f.Key);
    draft_[key] = v ? shownValue(*v, f) : QString();
  }
  // Only the draft row changes; the name cell under the cursor keeps its text.
  emit dataChanged(index(0, 0), index(0, columnCount() - 1), {Qt::DisplayRole, Qt::EditRole});
}

bool PageModel::storeCell(int row, const Field& column, const QString& text) {
  size_t i = static_cast<size_t>(row - 1);
  if (i >= page_.size()) return false;
  const Product& product = page_[i];

  if (column.Key == "code") {
    auto [owner, taken] = st_->CodeOwner(ss(text), product.ID);
    if (taken) {
      // Later, so no dialog opens inside the commit of a cell; the entry then shows the stored code.
      QPointer<PageModel> self(this);
      QString ownerName = qs(owner);
      int64_t id = product.ID;
      runLater(this, [self, text, ownerName, id] {
        if (!self) return;
        emit self->codeTaken(text, ownerName);
        if (int r = self->rowOf(id); r > 0) {
          emit self->dataChanged(self->index(r, 0), self->index(r, self->columnCount() - 1));
        }
      });
      return false;
    }
  }
  ProductDelta delta;
  if (column.Key == NameKey) {
    std::string name(text::TrimSpace(ss(text)));
    AttrMap filled = product.Attrs;
    ApplyParsers(fields_, name, filled, true, learned_.get());  // parser columns that have a value keep it
    std::vector<AttrMap::Entry> after(filled.begin(), filled.end());
    delta = ProductDelta::between(product, groupID_, name, after);
  } else {
    AttrValue value = ParseValue(ss(text), column);
    if (column.Type == field_type::Number && std::holds_alternative<std::string>(value)) {
      emit storedAsText(text.trimmed(), qs(column.Title));
    }
    delta = ProductDelta::between(product, groupID_, product.Name, {{column.Key, std::move(value)}});
    // A brand typed for a name teaches the name's unknown word; a learned word never writes a
    // cell itself, it only fills names read later.
    if (column.Parser == parser_name::Brand && !delta.empty()) learnBrand(product.Name, ss(text));
  }
  if (delta.empty()) return true;  // nothing changed: no write, no step

  QPointer<PageModel> self(this);
  auto* step = new StoreStep(
      QStringLiteral("изменение «%1»").arg(qs(column.Title)),
      [store = st_, delta] { return delta.write(*store, true); },
      [store = st_, delta] { return delta.write(*store, false); },
      [self, delta](bool forward, bool first) {
        if (!self) return;
        self->follow(delta, forward);
        if (first) {
          emit self->edited();
        } else {
          emit self->stepFollowed(delta, forward);
        }
      },
      [self](const Error& e) {
        if (self) emit self->failed(e);
      });
  return StoreStep::push(undo_, step);
}

int PageModel::rowOf(int64_t productID) const {
  for (size_t i = 0; i < page_.size(); ++i) {
    if (page_[i].ID == productID) return static_cast<int>(i) + 1;
  }
  return -1;
}

void PageModel::follow(const ProductDelta& delta, bool forward) {
  int row = rowOf(delta.id);
  if (row < 0) return;
  delta.applyTo(page_[static_cast<size_t>(row - 1)], forward);
  emit dataChanged(index(row, 0), index(row, columnCount() - 1), {Qt::DisplayRole, Qt::EditRole});
}

void PageModel::setExcel(bool excel) {
  if (excel == excel_) return;
  excel_ = excel;
  emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void PageModel::setFields(int64_t groupID, std::vector<Field> fields) {
  beginResetModel();
  groupID_ = groupID;
  fields_ = std::move(fields);
  endResetModel();
}

void PageModel::setSort(const std::string& key, bool desc) {
  sortKey_ = key;
  desc_ = desc;
  emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

void PageModel::refresh() {
  emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
  emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
  emit headerDataChanged(Qt::Vertical, 0, rowCount() - 1);
}

void PageModel::resetDraft() {
  draft_.clear();
  draftManual_.clear();
  emit dataChanged(index(0, 0), index(0, columnCount() - 1));
}

void PageModel::setPage(std::vector<Product> page, int64_t first) {
  // An entry open on a product row that now shows another product is left first, so what was
  // typed goes to the product it was typed for.
  auto* table = qobject_cast<QTableView*>(QObject::parent());
  if (auto* entry = table ? focusedEntry(table) : nullptr; entry && entry->row() >= 1) {
    size_t i = static_cast<size_t>(entry->row() - 1);
    bool same = i < page_.size() && i < page.size() && page_[i].ID == page[i].ID;
    if (!same) table->setFocus();
  }
  first_ = first;
  // Rows that stay get their new products in place (an open editor stays with its cell); rows
  // beyond them come or go.
  size_t oldRows = page_.size(), newRows = page.size(), kept = std::min(oldRows, newRows);
  if (newRows < oldRows) {
    beginRemoveRows({}, static_cast<int>(newRows) + 1, static_cast<int>(oldRows));
    page_.resize(newRows);
    endRemoveRows();
  }
  for (size_t i = 0; i < kept; ++i) page_[i] = std::move(page[i]);
  if (newRows > oldRows) {
    beginInsertRows({}, static_cast<int>(oldRows) + 1, static_cast<int>(newRows));
    page_.insert(page_.end(), std::make_move_iterator(page.begin() + static_cast<ptrdiff_t>(oldRows)),
                 std::make_move_iterator(page.end()));
    endInsertRows();
  }
  emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
  emit headerDataChanged(Qt::Vertical, 0, rowCount() - 1);
}

// ---------------------------------------------------------------------------------------------
// CellDelegate

QWidget* CellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
  auto* entry = new CellEntry(const_cast<CellDelegate*>(this), parent);
  entry->setObjectName(QStringLiteral("cellEntry"));  // drawn flat, as a cell being typed in
  WindowUndoPassage::install(entry);
  return entry;
}

void CellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* entry = static_cast<CellEntry*>(editor);
  entry->set(index.row(), index.column(), index.data(Qt::EditRole).toString(),
             index.data(PageModel::PlaceholderRole).toString());
}

void CellDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {
  // Nothing: the entry commits what was typed when it is left (cellCommit), once.
}

void CellDelegate::cellTyped(int row, int col, const QString& text) {
  if (row == 0) model_->setData(model_->index(row, col), text, PageModel::TypingRole);
}

void CellDelegate::cellCommit(int row, int col, const QString& text) {
  model_->setData(model_->index(row, col), text, Qt::EditRole);
}

void CellDelegate::cellEnter(int row, int col) { emit enterPressed(row, col); }

bool CellDelegate::eventFilter(QObject* editor, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
      if (auto* entry = qobject_cast<CellEntry*>(editor)) entry->revert();
    } else if (auto* entry = qobject_cast<CellEntry*>(editor); entry && rangeKeys && rangeKeys(key, entry)) {
      return true;
    }
  }
  return QStyledItemDelegate::eventFilter(editor, event);
}

void CellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                        const QModelIndex&) const {
  editor->setGeometry(option.rect);
}

void CellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  QVariant importance = index.data(PageModel::ImportanceRole);
  if (importance.isValid()) {
    auto level = static_cast<Importance>(importance.toInt());
    if (level == Importance::High) opt.palette.setColor(QPalette::Text, DarkTheme::Color(u"primary"));
    if (level == Importance::Danger) opt.palette.setColor(QPalette::Text, DarkTheme::Color(u"error"));
  }
  QString placeholder = index.data(PageModel::PlaceholderRole).toString();
  if (opt.text.isEmpty() && !placeholder.isEmpty()) {
    opt.text = placeholder;
    opt.palette.setColor(QPalette::Text, DarkTheme::Color(u"placeholder"));
  }
  // Drawn directly: the base class would set the option up again from the model.
  const QWidget* widget = opt.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
}

// ---------------------------------------------------------------------------------------------
// Wiring

namespace {

// The keys of a closed cell, as in a spreadsheet: Delete and Backspace clear it, Enter and F2
// open it; in the "cards" mode Enter and Space open the row's card.
class TableKeys : public QObject {
 public:
  TableKeys(Workspace& ws, QTableView* table) : QObject(table), ws_(ws), table_(table) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || focusedEntry(table_)) return false;  // an open cell keeps its keys
    auto* key = static_cast<QKeyEvent*>(event);
    if (ws_.rangeKey(key, nullptr)) return true;
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    QModelIndex current = table_->currentIndex();
    if (!current.isValid()) return false;
    bool excel = ws_.model()->excel();
    switch (key->key()) {
      case Qt::Key_Delete:
      case Qt::Key_Backspace:
        if (!excel || current.row() == 0) return false;
        ws_.model()->setData(current, QString());
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_F2:
        if (excel) {
          if (CellEntry* entry = openEntry(table_, current)) placeCursor(entry, key->key() == Qt::Key_F2);
          return true;
        }
        if (key->key() == Qt::Key_F2) return false;
        ws_.openRowCard(current.row());
        return true;
      case Qt::Key_Space:
        if (excel) break;  // typed, as any other character
        ws_.openRowCard(current.row());
        return true;
      default:
        break;
    }
    // A character typed on a closed cell replaces its text, as in a spreadsheet: the entry opens
    // and gets this very key, so the keys that follow, already on their way, land after it.
    if (!excel || key->text().isEmpty() || !key->text().front().isPrint()) return false;
    CellEntry* entry = openEntry(table_, current);
    if (!entry) return false;
    placeCursor(entry, false);
    QKeyEvent again(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                    static_cast<quint16>(key->count()));
    QApplication::sendEvent(entry, &again);
    return true;
  }

 private:
  Workspace& ws_;
  QTableView* table_;
};

// Dragging the mouse over cells selects their range. The view would not: the cell pressed opens
// its entry at once, and the view leaves a drag alone while an entry of the pressed cell is open.
// With Shift held the drag goes on from the range's start, as Shift+click does.
class DragSelect : public QObject {
 public:
  explicit DragSelect(QTableView* table) : QObject(table), table_(table) {}

 protected:
  bool eventFilter(QObject* viewport, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto held = mouse->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
        bool left = mouse->button() == Qt::LeftButton;
        auto* frozen = qobject_cast<FrozenTable*>(table_);
        if (left && !held) {
          anchor_ = cellUnder(table_, viewport, mouse->position().toPoint());
        } else if (left && frozen && held == Qt::ShiftModifier) {
          anchor_ = frozen->rangeStart();
        } else {
          anchor_ = QPersistentModelIndex();
        }
        dragging_ = false;
        return false;
      }
      case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!anchor_.isValid() || !(mouse->buttons() & Qt::LeftButton)) return false;
        QModelIndex over = cellUnder(table_, viewport, mouse->position().toPoint());
        if (!over.isValid() || (!dragging_ && over == anchor_)) return dragging_;
        dragging_ = true;
        int lastField = table_->model()->columnCount() - 2;  // the add-column column is never part of a range
        int col = std::min(over.column(), lastField);
        auto* model = table_->model();
        QModelIndex topLeft = model->index(std::min(anchor_.row(), over.row()), std::min(anchor_.column(), col));
        QModelIndex bottomRight = model->index(std::max(anchor_.row(), over.row()), std::max(anchor_.column(), col));
        table_->selectionModel()->select(QItemSelection(topLeft, bottomRight), QItemSelectionModel::ClearAndSelect);
        if (focusedEntry(table_)) table_->setFocus();  // the keys now work on the range
        return true;
      }
      case QEvent::MouseButtonRelease:
        anchor_ = QPersistentModelIndex();
        return false;
      default:
        return false;
    }
  }

 private:
  QTableView* table_;
  QPersistentModelIndex anchor_;
  bool dragging_ = false;
};

// The row numbers select whole rows, as in a spreadsheet: a click one row, Shift+click or a drag
// the rows between, Ctrl+click one more; no entry opens. Their context menu deletes the rows.
void connectRowHeader(Workspace& ws, QTableView* table) {
  auto* rows = table->verticalHeader();
  auto anchor = std::make_shared<int>(-1);
  auto selectRows = [table](int from, int to, QItemSelectionModel::SelectionFlags how) {
    auto* model = table->model();
    QItemSelection range(model->index(std::min(from, to), 0),
                         model->index(std::max(from, to), model->columnCount() - 1));
    table->selectionModel()->select(range, how | QItemSelectionModel::Rows);
    table->setFocus();  // an open entry is left; Delete now deletes the rows
  };
  QObject::connect(rows, &QHeaderView::sectionPressed, &ws, [table, anchor, selectRows](int row) {
    auto modifiers = QApplication::keyboardModifiers();
    if (!(modifiers & Qt::ShiftModifier) || *anchor < 0 || *anchor >= table->model()->rowCount()) *anchor = row;
    selectRows(*anchor, row,
               modifiers & Qt::ControlModifier ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect);
  });
  QObject::connect(rows, &QHeaderView::sectionEntered, &ws, [anchor, selectRows](int row) {
    if (*anchor >= 0 && (QApplication::mouseButtons() & Qt::LeftButton)) {
      selectRows(*anchor, row, QItemSelectionModel::ClearAndSelect);
    }
  });
  rows->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(rows, &QHeaderView::customContextMenuRequested, &ws, [&ws, table, rows, selectRows](QPoint pos) {
    int row = rows->logicalIndexAt(pos);
    if (row < 1) return;  // the draft row is no product
    if (!table->selectionModel()->isRowSelected(row)) selectRows(row, row, QItemSelectionModel::ClearAndSelect);
    auto n = static_cast<int64_t>(ws.selectedProductIDs().size());
    if (n == 0) return;
    auto* menu = new QMenu(table);
    menu->setObjectName(QStringLiteral("rowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* remove = menu->addAction(deleteProductsQuestion(n).chopped(1));
    remove->setObjectName(QStringLiteral("deleteRows"));
    QObject::connect(remove, &QAction::triggered, &ws, [&ws] { ws.deleteSelectedRows(); });
    ws.addTagsItem(menu);
    menu->popup(rows->viewport()->mapToGlobal(pos));
  });
}

}  // namespace

void connectTable(Workspace& ws, QTableView* table, CellDelegate* delegate) {
  auto* dragSelect = new DragSelect(table);
  // The frozen parts over the table behave as the table itself: the same titles, clicks and
  // drags, and each edits its cells through a delegate of its own.
  for (QTableView* view : viewsOf(table)) {
    auto* header = view->horizontalHeader();
    // A click on a title sorts; the table's own reaction (marking the column and making its first
    // cell, the draft cell, current and open) is dropped. Likewise for the row numbers.
    QObject::disconnect(header, SIGNAL(sectionPressed(int)), view, nullptr);
    QObject::disconnect(header, SIGNAL(sectionEntered(int)), view, nullptr);
    QObject::disconnect(view->verticalHeader(), SIGNAL(sectionPressed(int)), view, nullptr);
    QObject::disconnect(view->verticalHeader(), SIGNAL(sectionEntered(int)), view, nullptr);
    QObject::connect(header, &QHeaderView::sectionClicked, &ws, [&ws](int section) {
      const auto& fields = ws.fields();
      if (section < static_cast<int>(fields.size())) {
        ws.toggleSort(fields[static_cast<size_t>(section)].Key);
      } else {
        ws.addFieldDialog();
      }
    });
    QObject::connect(header, &QHeaderView::customContextMenuRequested, &ws, [&ws, header](QPoint pos) {
      int section = header->logicalIndexAt(pos);
      const auto& fields = ws.fields();
      if (section < 0 || section >= static_cast<int>(fields.size())) return;
      ws.columnMenu(header->viewport()->mapToGlobal(pos), fields[static_cast<size_t>(section)]);
    });
    // A click on the current cell opens it at once, its text selected so that typing replaces it
    // (another cell opens as it becomes current); a double-click edits in place, the cursor at the
    // end. Shift and Ctrl make ranges instead.
    QObject::connect(view, &QTableView::pressed, &ws, [&ws, table](const QModelIndex& index) {
      ws.cellPressed();
      auto modifiers = QApplication::keyboardModifiers();
      if (!ws.model()->excel() || (modifiers & (Qt::ShiftModifier | Qt::ControlModifier))) return;
      if (QApplication::mouseButtons() != Qt::LeftButton || focusedEntry(table)) return;
      if (CellEntry* entry = openEntry(table, index)) placeCursor(entry, false);
    });
    QObject::connect(view, &QTableView::doubleClicked, &ws, [&ws, table](const QModelIndex& index) {
      if (!ws.model()->excel()) return;
      if (CellEntry* entry = openEntry(table, index)) placeCursor(entry, true);
    });
    QObject::connect(view, &QTableView::clicked, &ws, [&ws](const QModelIndex& index) {
      if (!ws.model()->excel()) ws.openRowCard(index.row());
    });
    view->viewport()->installEventFilter(dragSelect);
    if (view != table) {
      auto* own = new CellDelegate(ws.model(), view);
      view->setItemDelegate(own);
      own->rangeKeys = [&ws](QKeyEvent* key, CellEntry* entry) { return ws.rangeKey(key, entry); };
      QObject::connect(own, &CellDelegate::enterPressed, &ws, &Workspace::cellEnter);
      // The draft's row number acts as the table's.
      QObject::connect(view->verticalHeader(), &QHeaderView::sectionPressed, table->verticalHeader(),
                       &QHeaderView::sectionPressed);
      QObject::connect(view->verticalHeader(), &QHeaderView::sectionEntered, table->verticalHeader(),
                       &QHeaderView::sectionEntered);
    }
  }
  table->installEventFilter(new TableKeys(ws, table));
  delegate->rangeKeys = [&ws](QKeyEvent* key, CellEntry* entry) { return ws.rangeKey(key, entry); };
  connectRowHeader(ws, table);
  connectColumnWidths(ws, table);
  QObject::connect(delegate, &CellDelegate::enterPressed, &ws, &Workspace::cellEnter);
}

// ---------------------------------------------------------------------------------------------
// Workspace: the table's part

void Workspace::openRowCard(int row) {
  const auto& rows = page();
  if (row == 0) {
    cardDialog(std::nullopt);
  } else if (row >= 1 && row - 1 < static_cast<int>(rows.size())) {
    cardDialog(rows[static_cast<size_t>(row - 1)]);
  }
}

void Workspace::redrawTable() {
  model_->refresh();
  focusPending();
}

void Workspace::focusPending() {
  if (!pendingFocus || mode != QStringLiteral("excel")) return;
  auto [row, col] = *pendingFocus;
  if (row >= model_->rowCount() || col >= static_cast<int>(fields().size())) return;
  pendingFocus.reset();
  QPointer<Workspace> self(this);
  runLater(this, [self, row, col, presses = cellPresses] {
    // A click that came meanwhile chose the cell the typing goes to.
    if (self && self->cellPresses == presses) self->editCell(row, col);
  });
}

void Workspace::editCell(int row, int col) {
  QModelIndex index = model_->index(row, col);
  if (!index.isValid()) return;
  table->scrollTo(index);
  // Moving the current cell opens its entry by itself; on the current cell it is opened here.
  if (table->currentIndex() != index) {
    table->setCurrentIndex(index);
  } else {
    table->edit(index);
  }
}

void Workspace::toggleSort(const std::string& key) {
  if (sortKey != key) {
    sortKey = key;
    desc = false;
  } else if (!desc) {
    desc = true;
  } else {
    sortKey.clear();
    desc = false;
  }
  pageNo = 0;
  model_->setSort(sortKey, desc);
  reload();
}

void Workspace::cellEnter(int row, int col) {
  if (mode == QStringLiteral("excel") && row == 0) {
    // A product is never made without a name: Enter in a draft that has none (values typed into
    // the cells right of the name) takes the cursor to the name cell and keeps the draft.
    if (text::TrimSpace(ss(model_->draft().value(QStringLiteral("name")))).empty()) {
      pendingFocus = std::make_pair(0, 0);
      redrawTable();
      return;
    }
    createFromDraft();
    pendingFocus = std::make_pair(0, 0);
    redrawTable();
    return;
  }
  if (row + 1 > static_cast<int>(page().size())) return;  // the last row keeps the focus
  pendingFocus = std::make_pair(row + 1, col);
  table->scrollTo(model_->index(row + 1, col));
  redrawTable();
}

void Workspace::createFromDraft() {
  const auto& draft = model_->draft();
  std::string name(text::TrimSpace(ss(draft.value(QStringLiteral("name")))));
  AttrMap attrs;
  for (const auto& f : fields()) {
    if (f.Key == NameKey) continue;
    attrs.set(f.Key, ParseValue(ss(draft.value(qs(f.Key))), f));
  }
  if (name.empty() && attrs.empty()) return;
  if (const AttrValue* code = attrs.find("code")) {
    const auto* text = std::get_if<std::string>(code);
    if (text && !text->empty()) {
      auto [owner, taken] = st_->CodeOwner(*text, 0);
      if (taken) {
        QPointer<Workspace> self(this);
        runLater(this, [self, code = qs(*text), owner = qs(owner)] {
          if (self) self->codeTaken(code, owner);
        });
        return;
      }
    }
  }
  for (const auto& f : fields()) {
    // A brand typed by hand in the draft teaches the name's unknown word, as in a product's cell.
    if (f.Parser == parser_name::Brand && model_->draftTypedByHand(qs(f.Key))) {
      model_->learnBrand(name, ss(draft.value(qs(f.Key))));
    }
  }
  ApplyParsers(fields(), name, attrs, true, model_->learnedBrands());
  if (!insertProduct(name, attrs)) return;
  // Enter has closed the name cell's entry; it opens again on the empty draft for the next product.
  model_->resetDraft();
}

void Workspace::codeTaken(const QString& code, const QString& owner) {
  showInformation(window(), QStringLiteral("Код занят"),
                  QStringLiteral("Код «%1» уже есть у товара «%2».\nКоды в каталоге не повторяются — впишите другой\n"
                                 "или нажмите правой кнопкой на заголовок «Код» → «Присвоить коды».")
                      .arg(code, owner));
}

}  // namespace vemra::ui
