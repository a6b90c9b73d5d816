#pragma once
// The table of the workspace: a model of the page on screen (row 0 is the draft row, the last
// column the add-column column) and the delegate whose editor is the cell entry.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <vector>

#include "core/store/model.h"

class QTableView;

namespace vemra::ui {

class Workspace;

class PageModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // Extra roles: the placeholder of a cell, and whether it shows "— заполнить".
  static constexpr int PlaceholderRole = Qt::UserRole + 1;
  static constexpr int ImportanceRole = Qt::UserRole + 2;

  PageModel(Workspace& ws, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Replaces the page, keeping open editors of rows that stay.
  void setPage(std::vector<Product> page);
  // Around a change of the workspace's column list.
  void beginFieldsChange();
  void endFieldsChange();
  // Every cell and header shows the workspace's state anew.
  void refresh();

  // The text a cell shows and edits.
  QString cellText(int row, int col) const;

 private:
  Workspace& ws_;
};

class CellDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  CellDelegate(Workspace& ws, QObject* parent) : QStyledItemDelegate(parent), ws_(ws) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  Workspace& ws_;
};

// Wires the view's header clicks, context menus and cell clicks to the workspace.
void connectTable(Workspace& ws, QTableView* table);

}  // namespace vemra::ui
