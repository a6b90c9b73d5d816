// The workspace table: cells and headers drawn from the workspace's state, editing in cells, the
// draft row with live filling from the name.

#include "app/workspace/table.h"

#include <QMainWindow>
#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QTableView>

#include "app/app/background.h"
#include "app/app/controller.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/cell_entry.h"
#include "app/workspace/workspace.h"
#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/text/text.h"

namespace vemra::ui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

bool isExcel(const Workspace& ws) { return ws.mode == QStringLiteral("excel"); }

// The entry the user is typing in, if it belongs to this table.
CellEntry* focusedEntry(QTableView* table) {
  auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
  if (!entry || !table->viewport()->isAncestorOf(entry)) return nullptr;
  return entry;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// pageModel

PageModel::PageModel(Workspace& ws, QObject* parent) : QAbstractTableModel(parent), ws_(ws) {}

int PageModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(ws_.page.size()) + 1;
}

int PageModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(ws_.fields.size()) + 1;
}

QString PageModel::cellText(int row, int col) const {
  if (col < 0 || col >= static_cast<int>(ws_.fields.size())) return {};
  const Field& f = ws_.fields[static_cast<size_t>(col)];
  if (row == 0) {
    if (isExcel(ws_)) return ws_.draft.value(qs(f.Key));
    return f.Key == NameKey ? QStringLiteral("+  Добавить товар") : QString();
  }
  size_t i = static_cast<size_t>(row - 1);
  if (i >= ws_.page.size()) return {};
  QString text = qs(FormatValue(ws_.page[i].Value(f.Key)));
  if (!isExcel(ws_) && text.isEmpty() && f.Required) return QStringLiteral("— заполнить");
  return text;
}

QVariant PageModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  int row = index.row(), col = index.column();
  bool fieldColumn = col < static_cast<int>(ws_.fields.size());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      return cellText(row, col);
    case PlaceholderRole: {
      if (!fieldColumn || !isExcel(ws_)) return {};
      const Field& f = ws_.fields[static_cast<size_t>(col)];
      if (row == 0) return f.Key == NameKey ? QStringLiteral("Начните здесь: название товара…") : qs(f.Title);
      return f.Required ? QStringLiteral("заполнить") : QString();
    }
    case ImportanceRole: {
      if (!fieldColumn || isExcel(ws_)) return {};
      if (row == 0) return static_cast<int>(Importance::High);
      const Field& f = ws_.fields[static_cast<size_t>(col)];
      size_t i = static_cast<size_t>(row - 1);
      bool emptyValue = i < ws_.page.size() && FormatValue(ws_.page[i].Value(f.Key)).empty();
      return static_cast<int>(emptyValue && f.Required ? Importance::Danger : Importance::Medium);
    }
    case Qt::FontRole:
      if (!isExcel(ws_) && row == 0 && fieldColumn && ws_.fields[static_cast<size_t>(col)].Key == NameKey) {
        QFont bold = QApplication::font();
        bold.setBold(true);
        return bold;
      }
      return {};
    default:
      return {};
  }
}

QVariant PageModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Vertical) {
    if (role == Qt::DisplayRole) {
      if (section == 0) return QStringLiteral("+");
      return QString::number(section + ws_.pageNo * ws_.pageSize);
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
  if (role != Qt::DisplayRole) return {};
  if (section >= static_cast<int>(ws_.fields.size())) return QStringLiteral("+ колонка");
  const Field& f = ws_.fields[static_cast<size_t>(section)];
  QString title = qs(f.Title);
  if (!f.Unit.empty()) title += QStringLiteral(", ") + qs(f.Unit);
  if (f.Required) title += QStringLiteral(" *");
  if (ws_.sortKey == f.Key) title += ws_.desc ? QStringLiteral("  ↓") : QStringLiteral("  ↑");
  return title;
}

Qt::ItemFlags PageModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = Qt::ItemIsEnabled;
  bool fieldColumn = index.column() < static_cast<int>(ws_.fields.size());
  if (isExcel(ws_) && fieldColumn && index.row() <= static_cast<int>(ws_.page.size())) flags |= Qt::ItemIsEditable;
  return flags;
}

void PageModel::setPage(std::vector<Product> page) {
  // An entry open on a product row that now shows another product is left first, so what was
  // typed goes to the product it was typed for.
  auto* table = qobject_cast<QTableView*>(QObject::parent());
  if (auto* entry = table ? focusedEntry(table) : nullptr; entry && entry->row() >= 1) {
    size_t i = static_cast<size_t>(entry->row() - 1);
    bool same = i < ws_.page.size() && i < page.size() && ws_.page[i].ID == page[i].ID;
    if (!same) table->setFocus();
  }
  int oldRows = static_cast<int>(ws_.page.size());
  int newRows = static_cast<int>(page.size());
  if (newRows > oldRows) {
    beginInsertRows({}, oldRows + 1, newRows);
    ws_.page = std::move(page);
    endInsertRows();
  } else if (newRows < oldRows) {
    beginRemoveRows({}, newRows + 1, oldRows);
    ws_.page = std::move(page);
    endRemoveRows();
  } else {
    ws_.page = std::move(page);
  }
  refresh();
}

void PageModel::beginFieldsChange() { beginResetModel(); }
void PageModel::endFieldsChange() { endResetModel(); }

void PageModel::refresh() {
  emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
  emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
  emit headerDataChanged(Qt::Vertical, 0, rowCount() - 1);
}

// ---------------------------------------------------------------------------------------------
// cellDelegate

QWidget* CellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
  auto* entry = new CellEntry(&ws_, parent);
  entry->setObjectName(QStringLiteral("cellEntry"));  // drawn flat, as a cell being typed in
  return entry;
}

void CellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* entry = static_cast<CellEntry*>(editor);
  entry->set(index.row(), index.column(), index.data(Qt::EditRole).toString(),
             index.data(PageModel::PlaceholderRole).toString());
}

void CellDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {
  // Nothing: the entry commits through the workspace when it is left.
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

void connectTable(Workspace& ws, QTableView* table) {
  auto* header = table->horizontalHeader();
  QObject::connect(header, &QHeaderView::sectionClicked, &ws, [&ws](int section) {
    if (section < static_cast<int>(ws.fields.size())) {
      ws.toggleSort(ws.fields[static_cast<size_t>(section)].Key);
    } else {
      ws.addFieldDialog();
    }
  });
  QObject::connect(header, &QHeaderView::customContextMenuRequested, &ws, [&ws, header](QPoint pos) {
    int section = header->logicalIndexAt(pos);
    if (section < 0 || section >= static_cast<int>(ws.fields.size())) return;
    ws.columnMenu(header->viewport()->mapToGlobal(pos), ws.fields[static_cast<size_t>(section)]);
  });
  QObject::connect(table, &QTableView::clicked, &ws, [&ws, table](const QModelIndex& index) {
    table->clearSelection();
    if (ws.mode != QStringLiteral("cards")) return;
    if (index.row() == 0) {
      ws.cardDialog(std::nullopt);
    } else if (index.row() - 1 < static_cast<int>(ws.page.size())) {
      ws.cardDialog(ws.page[static_cast<size_t>(index.row() - 1)]);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// workspace: the table's part

void Workspace::redrawTable() {
  model_->refresh();
  focusPending();
}

void Workspace::focusPending() {
  if (!pendingFocus || mode != QStringLiteral("excel")) return;
  auto [row, col] = *pendingFocus;
  if (row >= model_->rowCount() || col >= static_cast<int>(fields.size())) return;
  pendingFocus.reset();
  QPointer<Workspace> self(this);
  runLater(this, [self, row, col] {
    if (self) self->editCell(row, col);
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
  model_->refresh();
  reload();
}

void Workspace::cellTyped(int row, int col, const QString& text) {
  if (mode != QStringLiteral("excel") || row != 0 || col < 0 || col >= static_cast<int>(fields.size())) return;
  if (fields[static_cast<size_t>(col)].Key != NameKey) return;
  draft[QStringLiteral("name")] = text;
  AttrMap parsed;
  ApplyParsers(fields, ss(text), parsed, false);
  for (const auto& f : fields) {
    QString key = qs(f.Key);
    if (f.Parser.empty() || draftManual.value(key)) continue;
    const AttrValue* v = parsed.find(f.Key);
    draft[key] = v ? qs(FormatValue(*v)) : QString();
  }
  // Only the draft row changes; the name cell under the cursor keeps its text.
  emit model_->dataChanged(model_->index(0, 0), model_->index(0, model_->columnCount() - 1));
}

void Workspace::cellCommit(int row, int col, const QString& text) {
  if (col < 0 || col >= static_cast<int>(fields.size())) return;
  const Field column = fields[static_cast<size_t>(col)];
  QString key = qs(column.Key);
  if (mode == QStringLiteral("excel") && row == 0) {
    draft[key] = text;
    if (column.Key != NameKey) draftManual[key] = !text::TrimSpace(ss(text)).empty();
    return;
  }
  size_t i = static_cast<size_t>(row - 1);
  if (row < 1 || i >= page.size()) return;
  Product& product = page[i];
  QPointer<Workspace> self(this);

  if (column.Key == "code") {
    auto [owner, taken] = st_->CodeOwner(ss(text), product.ID);
    if (taken) {
      QString ownerName = qs(owner);
      runLater(this, [self, text, ownerName] {
        if (!self) return;
        self->codeTaken(text, ownerName);
        self->redrawTable();
      });
      return;
    }
  }
  if (column.Key == NameKey) {
    std::string name(text::TrimSpace(ss(text)));
    product.Name = name;
    ApplyParsers(fields, name, product.Attrs, true);
    (void)st_->UpdateProduct(product.ID, name, product.Attrs);  // the next reload shows what was kept
    runLater(this, [self] {
      if (self) self->redrawTable();
    });
  } else {
    AttrValue value = ParseValue(ss(text), column);
    product.Attrs.set(column.Key, value);
    (void)st_->SetAttr(product.ID, column.Key, value);
  }
  runLater(this, [self] {
    if (self) self->updateStatus();
  });
}

void Workspace::cellEnter(int row, int col) {
  if (mode == QStringLiteral("excel") && row == 0) {
    createFromDraft();
    pendingFocus = std::make_pair(0, 0);
    redrawTable();
    return;
  }
  if (row + 1 > static_cast<int>(page.size())) return;  // the last row keeps the focus
  pendingFocus = std::make_pair(row + 1, col);
  table->scrollTo(model_->index(row + 1, col));
  redrawTable();
}

void Workspace::createFromDraft() {
  std::string name(text::TrimSpace(ss(draft.value(QStringLiteral("name")))));
  AttrMap attrs;
  for (const auto& f : fields) {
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
  ApplyParsers(fields, name, attrs, true);
  auto inserted = st_->Insert(gid, name, attrs);
  if (!inserted) {
    showError(ctl_->window(), qs(inserted.error().text()));
    return;
  }
  // Enter has closed the name cell's entry; it opens again on the empty draft for the next product.
  resetDraft();
  reload();
  refreshTabs();
}

void Workspace::codeTaken(const QString& code, const QString& owner) {
  showInformation(ctl_->window(), QStringLiteral("Код занят"),
                  QStringLiteral("Код «%1» уже есть у товара «%2».\nКоды в каталоге не повторяются — впишите другой\n"
                                 "или нажмите правой кнопкой на заголовок «Код» → «Присвоить коды».")
                      .arg(code, owner));
}

}  // namespace vemra::ui
