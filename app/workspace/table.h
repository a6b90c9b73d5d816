#pragma once
// The table of the workspace: a model that owns the page on screen (row 0 is the draft row, the
// last column the add-column column) and writes every edit to the catalogue as a step of the undo
// history, and the delegate whose editor is the cell entry.

#include <QAbstractTableModel>
#include <QHash>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <functional>
#include <memory>
#include <vector>

#include "app/widgets/cell_host.h"
#include "app/workspace/edits.h"
#include "core/base/model.h"
#include "core/store/store.h"

class QKeyEvent;
class QTableView;
class QUndoStack;

namespace vemra::ui {

class CellEntry;

class PageModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // Extra roles: the placeholder of a cell, and whether it shows "— заполнить".
  static constexpr int PlaceholderRole = Qt::UserRole + 1;
  static constexpr int ImportanceRole = Qt::UserRole + 2;
  // setData only: a keystroke in the draft row's name cell, which fills the draft from the name.
  static constexpr int TypingRole = Qt::UserRole + 3;
  // A column title's end that stays in view when the title is cut short: the required mark and
  // the sort arrow.
  static constexpr int TitleTailRole = Qt::UserRole + 4;

  // Edits of products become steps of undo; follow lets the screen follow a step's undo and redo.
  PageModel(std::shared_ptr<Store> store, QUndoStack* undo, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // A product row: the text is read as the column's value and stored as one step of undo (a
  // taken code is refused). The draft row: the text is kept in the draft.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

  // "excel": every cell is typed in; otherwise cells are read-only labels.
  void setExcel(bool excel);
  bool excel() const { return excel_; }
  // The group's columns; the draft empties.
  void setFields(int64_t groupID, std::vector<Field> fields);
  const std::vector<Field>& fields() const { return fields_; }
  int64_t groupID() const { return groupID_; }
  // Replaces the page, keeping open editors of rows that stay; rows are numbered from first + 1.
  void setPage(std::vector<Product> page, int64_t first);
  const std::vector<Product>& page() const { return page_; }
  // The sort marks of the header.
  void setSort(const std::string& key, bool desc);
  // The draft row: column key -> text, and the columns typed by hand (no longer filled from the name).
  const QHash<QString, QString>& draft() const { return draft_; }
  bool draftTypedByHand(const QString& key) const { return draftManual_.value(key); }
  void resetDraft();
  // Every cell and header is drawn anew.
  void refresh();
  // The page's copy of a product follows a stored change (or its undoing).
  void follow(const ProductDelta& delta, bool forward);

  // The brand words this catalogue learned, read anew from the file; every name read in the table
  // consults them.
  void reloadLearnedBrands();
  const LearnedBrands* learnedBrands() const { return learned_.get(); }
  // The user gave this product name this brand: the word of the name the dictionary does not know
  // is remembered for the brand, and fills it in the next names that hold it.
  void learnBrand(std::string_view name, std::string_view brand);
  // Forgets a learned word: names holding it no longer get its brand.
  void forgetBrand(std::string_view alias);

  // The text a cell shows and edits.
  QString cellText(int row, int col) const;
  // What copying the cell gives: a product's value in its stored form (the screen shows numbers
  // with a decimal comma, the clipboard keeps the point, as files do), the draft row's text.
  QString copiedText(int row, int col) const;

 signals:
  // A product's cell was refused: the code belongs to another product.
  void codeTaken(const QString& code, const QString& owner);
  // A step of undo was made from a cell; the status line follows.
  void edited();
  // A store write failed.
  void failed(const Error& error);
  // A word was stored in a number column: kept as text, as a price of "договорная" may be.
  void storedAsText(const QString& text, const QString& columnTitle);
  // A step made from a cell was undone or redone.
  void stepFollowed(const ProductDelta& delta, bool forward);

 private:
  std::shared_ptr<const LearnedBrands> learned_ = std::make_shared<LearnedBrands>();
  void typed(const QString& name);
  // A product cell of a number column that holds a word rather than a number.
  bool wordInNumberColumn(int row, int col) const;
  bool storeCell(int row, const Field& column, const QString& text);
  int rowOf(int64_t productID) const;

  std::shared_ptr<Store> st_;
  QUndoStack* undo_;
  bool excel_ = true;
  int64_t groupID_ = 0;
  std::vector<Field> fields_;
  std::vector<Product> page_;
  int64_t first_ = 0;
  std::string sortKey_;
  bool desc_ = false;
  QHash<QString, QString> draft_;
  QHash<QString, bool> draftManual_;
};

// Edits cells: its editor, the cell entry, hands typing and commits to the model, and Enter to
// the screen. Escape in an open cell gives back the stored text without writing anything.
class CellDelegate : public QStyledItemDelegate, public CellHost {
  Q_OBJECT
 public:
  CellDelegate(PageModel* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  void cellTyped(int row, int col, const QString& text) override;
  void cellCommit(int row, int col, const QString& text) override;
  void cellEnter(int row, int col) override;

  // Keys of an open entry that work on the selected range (copy, paste…); true when handled.
  std::function<bool(QKeyEvent*, CellEntry*)> rangeKeys;

 signals:
  void enterPressed(int row, int col);

 protected:
  bool eventFilter(QObject* editor, QEvent* event) override;

 private:
  PageModel* model_;
};

// The column titles: a title too long for its column is cut short with "…" before its required
// mark and sort arrow, which stay in view.
class TitleHeader : public QHeaderView {
 public:
  explicit TitleHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}
  void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override;
};

// What opens a cell's entry by itself in an input mode: in "excel" only the cursor arriving on
// it. Clicks, double-clicks and keys are handled by the table's own wiring instead of the view's
// triggers, so that no key typed while an entry opens is lost or reordered.
QAbstractItemView::EditTriggers cellOpeners(const QString& mode);

class Workspace;
// Wires the view's header clicks, context menus, cell clicks and keys to the workspace.
void connectTable(Workspace& ws, QTableView* table, CellDelegate* delegate);
// Remembers the widths the user gives the columns (column_widths.cpp).
void connectColumnWidths(Workspace& ws, QTableView* table);

}  // namespace vemra::ui
