// Ranges of cells in the workspace table, as in a spreadsheet: copying a range as tab-separated
// text and an HTML table, pasting a block into product cells, clearing a range and deleting the
// selected rows. Each change of the catalogue is one transaction and one step of undo.

#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QProgressDialog>
#include <QTableView>
#include <QUndoStack>
#include <algorithm>
#include <atomic>
#include <utility>
#include <map>
#include <optional>
#include <set>

#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/widgets/cell_entry.h"
#include "app/workspace/clipboard.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/text/text.h"

namespace vemra::ui {

namespace {

std::string ss(const QString& s) { return s.toStdString(); }

// How many misfits one message names; the rest are counted.
constexpr int listedMisfits = 15;
// From this many pasted lines on, a progress dialog shows the products being added.
constexpr size_t progressFromLines = 2000;

// "товар", "товара" or "товаров" after a count.
QString productsWord(int64_t n) {
  int64_t tens = n % 100, ones = n % 10;
  if (tens >= 11 && tens <= 14) return QStringLiteral("товаров");
  if (ones == 1) return QStringLiteral("товар");
  if (ones >= 2 && ones <= 4) return QStringLiteral("товара");
  return QStringLiteral("товаров");
}

// The changes of many products in one transaction, forward or back.
Status writeDeltas(Store& store, const std::vector<ProductDelta>& deltas, bool forward) {
  std::vector<ProductWrite> writes;
  writes.reserve(deltas.size());
  for (const auto& d : deltas) {
    ProductWrite w;
    w.ID = d.id;
    if (d.name) w.Name = forward ? d.name->second : d.name->first;
    for (const auto& v : d.values) w.Values.emplace_back(v.key, forward ? v.after : v.before);
    writes.push_back(std::move(w));
  }
  return store.WriteProducts(writes);
}

// The position of the column with this key, or -1.
int column(const std::vector<Field>& columns, std::string_view key) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].Key == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

QString deleteProductsQuestion(int64_t n) {
  return QStringLiteral("Удалить %1 %2?").arg(n).arg(productsWord(n));
}

std::optional<QRect> Workspace::selectedRange() const {
  auto* selection = table->selectionModel();
  QModelIndexList cells = selection ? selection->selectedIndexes() : QModelIndexList{};
  int columns = static_cast<int>(fields().size());
  QRect range;
  for (const QModelIndex& cell : cells) {
    if (cell.column() >= columns) continue;
    range = range.united(QRect(cell.column(), cell.row(), 1, 1));
  }
  if (range.isValid()) return range;
  QModelIndex current = table->currentIndex();
  if (current.isValid() && current.column() < columns) return QRect(current.column(), current.row(), 1, 1);
  return std::nullopt;
}

std::vector<int64_t> Workspace::selectedProductIDs() const {
  std::vector<int64_t> ids;
  auto* selection = table->selectionModel();
  if (!selection) return ids;
  const auto& rows = page();
  for (const QModelIndex& index : selection->selectedRows()) {
    int row = index.row();
    if (row >= 1 && row - 1 < static_cast<int>(rows.size())) ids.push_back(rows[static_cast<size_t>(row - 1)].ID);
  }
  return ids;
}

void Workspace::copyRange() {
  auto range = selectedRange();
  if (!range) return;
  auto* selection = table->selectionModel();
  bool none = selection->selectedIndexes().isEmpty();
  CellBlock block;
  for (int row = range->top(); row <= range->bottom(); ++row) {
    QStringList line;
    for (int col = range->left(); col <= range->right(); ++col) {
      // A cell inside the range's bounds that is not selected is copied empty.
      bool taken = none || selection->isSelected(model_->index(row, col));
      line << (taken ? model_->copiedText(row, col) : QString());
    }
    block << line;
  }
  if (!model_->excel()) {
    // The "cards" mode shows words in empty cells; the clipboard gets only stored values.
    for (int r = 0; r < block.size(); ++r) {
      for (int c = 0; c < block[r].size(); ++c) {
        int row = range->top() + r;
        const Field& f = fields()[static_cast<size_t>(range->left() + c)];
        if (row == 0) {
          block[r][c].clear();
        } else if (size_t i = static_cast<size_t>(row - 1); i < page().size()) {
          block[r][c] = qs(FormatValue(page()[i].Value(f.Key)));
        }
      }
    }
  }
  QApplication::clipboard()->setMimeData(blockMimeData(block));
}

void Workspace::cutRange() {
  copyRange();
  clearRange();
}

void Workspace::clearRange() {
  auto range = selectedRange();
  if (!range || !model_->excel()) return;
  auto* selection = table->selectionModel();
  bool none = selection->selectedIndexes().isEmpty();
  std::vector<CellText> cells;
  for (int row = std::max(range->top(), 1); row <= range->bottom(); ++row) {
    for (int col = range->left(); col <= range->right(); ++col) {
      if (none || selection->isSelected(model_->index(row, col))) cells.push_back({row, col, QString()});
    }
  }
  writeCells(cells, QStringLiteral("очистка ячеек"));
}

void Workspace::pasteRange() {
  auto range = selectedRange();
  if (!range || !model_->excel()) return;
  CellBlock block = decodeTsv(QApplication::clipboard()->text());
  if (block.isEmpty()) return;
  if (range->top() == 0) {
    if (block.size() == 1 && block[0].size() == 1) {
      // One value goes into the draft cell, as if typed; Enter then makes the product.
      QModelIndex cell = model_->index(0, range->left());
      if (fields()[static_cast<size_t>(range->left())].Key == NameKey) {
        model_->setData(cell, block[0][0], PageModel::TypingRole);
      } else {
        model_->setData(cell, block[0][0]);
      }
      return;
    }
    pasteIntoDraft(block, range->left());
    return;
  }
  std::vector<CellText> cells;
  int columns = static_cast<int>(fields().size());
  int lastRow = static_cast<int>(page().size());
  int left = 0;  // values that fall past the last row or column
  if (block.size() == 1 && block[0].size() == 1 && range->width() * range->height() > 1) {
    // One value into a range fills the range.
    for (int row = range->top(); row <= range->bottom(); ++row) {
      for (int col = range->left(); col <= range->right(); ++col) cells.push_back({row, col, block[0][0]});
    }
  } else {
    for (int r = 0; r < block.size(); ++r) {
      for (int c = 0; c < block[r].size(); ++c) {
        int row = range->top() + r, col = range->left() + c;
        if (row > lastRow || col >= columns) {
          ++left;
          continue;
        }
        cells.push_back({row, col, block[r][c]});
      }
    }
  }
  writeCells(cells, QStringLiteral("вставка"), left);
}

void Workspace::writeCells(const std::vector<CellText>& cells, const QString& stepText, int outside) {
  // Per product: the new name and values, starting from what the page shows.
  struct Pending {
    const Product* product;
    std::string name;
    AttrMap attrs;
    bool nameChanged = false;
  };
  std::map<int, Pending> byRow;
  QStringList misfits;
  std::set<std::string> pastedCodes;
  int misfitCount = 0;
  auto misfit = [&](int row, const Field& f, const QString& text) {
    ++misfitCount;
    if (misfits.size() < listedMisfits) {
      misfits << QStringLiteral("строка %1, «%2»: %3")
                     .arg(model_->headerData(row, Qt::Vertical, Qt::DisplayRole).toString(), qs(f.Title), text);
    }
  };
  for (const CellText& cell : cells) {
    size_t i = static_cast<size_t>(cell.row - 1);
    if (cell.row < 1 || i >= page().size() || cell.col >= static_cast<int>(fields().size())) continue;
    const Field& f = fields()[static_cast<size_t>(cell.col)];
    const Product& product = page()[i];
    if (!ValueFits(ss(cell.text), f)) {
      misfit(cell.row, f, cell.text);
      continue;
    }
    if (f.Key == "code") {
      std::string code(text::TrimSpace(ss(cell.text)));
      if (!code.empty()) {
        auto [owner, taken] = st_->CodeOwner(code, product.ID);
        if (taken || !pastedCodes.insert(code).second) {
          misfit(cell.row, f, cell.text + QStringLiteral(" — код занят"));
          continue;
        }
      }
    }
    auto [it, fresh] = byRow.try_emplace(cell.row, Pending{&product, product.Name, product.Attrs});
    Pending& p = it->second;
    if (f.Key == NameKey) {
      p.name = std::string(text::TrimSpace(ss(cell.text)));
      p.nameChanged = true;
    } else {
      p.attrs.set(f.Key, ParseValue(ss(cell.text), f));
    }
  }
  std::vector<ProductDelta> deltas;
  for (auto& [row, p] : byRow) {
    std::vector<AttrMap::Entry> after;
    if (p.nameChanged) {
      // As when typed: a new name fills the parser columns that the product leaves empty.
      AttrMap parsed;
      ApplyParsers(fields(), p.name, parsed, false, model_->learnedBrands());
      for (const auto& [key, value] : parsed) {
        const AttrValue* now = p.attrs.find(key);
        if (!now || IsAbsent(*now)) p.attrs.set(key, value);
      }
    }
    for (const auto& f : fields()) {
      if (f.Key == NameKey) continue;
      const AttrValue* v = p.attrs.find(f.Key);
      after.emplace_back(f.Key, v ? *v : AttrValue{});
    }
    ProductDelta delta = ProductDelta::between(*p.product, gid, p.name, after);
    if (!delta.empty()) deltas.push_back(std::move(delta));
  }
  if (!deltas.empty()) {
    QPointer<Workspace> self(this);
    int64_t group = gid;
    auto* step = new StoreStep(
        stepText, [st = st_, deltas] { return writeDeltas(*st, deltas, true); },
        [st = st_, deltas] { return writeDeltas(*st, deltas, false); },
        [self, deltas, group](bool forward, bool first) {
          if (!self) return;
          for (const auto& d : deltas) self->model_->follow(d, forward);
          if (first) {
            self->updateStatus();
          } else {
            self->followStep(group);
          }
        },
        reportFailedStep());
    StoreStep::push(undo_, step);
  }
  if (misfitCount > 0 || outside > 0) {
    QString text;
    if (misfitCount > 0) {
      text = QStringLiteral("Эти значения не подходят своим колонкам, ячейки остались как были:\n") +
             misfits.join(QLatin1Char('\n'));
      if (misfitCount > misfits.size()) text += QStringLiteral("\n…и ещё %1").arg(misfitCount - misfits.size());
    }
    if (outside > 0) {
      if (!text.isEmpty()) text += QStringLiteral("\n\n");
      text += QStringLiteral("Не поместились в таблицу (за последней строкой или колонкой): %1").arg(outside);
    }
    showInformation(window(), QStringLiteral("Вставлено не всё"), text);
  }
}

namespace {

// What a paste into the draft row made, and the lines it left out.
struct DraftPaste {
  std::optional<Result<std::vector<int64_t>>> written;  // none when no line made a product
  QStringList problems;                                  // the first few, as the message lists them
  int problemCount = 0;
  int outside = 0;  // values right of the last column
};

// Reads the pasted lines as if typed into the draft row (values by their columns' types, names by
// the parsers) and inserts the products as one transaction, the first line newest. Touches only
// the store and its arguments, so a large paste runs it whole on a worker thread: the look-up of
// the codes and the reading of ten thousand names are work the window's thread need not wait in.
DraftPaste readAndInsertLines(Store& store, int64_t group, const std::vector<Field>& columns, const CellBlock& block,
                              int firstColumn, const ImportProgressFn& progress) {
  DraftPaste out;
  auto problem = [&out](int line, const QString& text) {
    if (out.problems.size() < listedMisfits) out.problems << QStringLiteral("строка %1: %2").arg(line).arg(text);
    ++out.problemCount;
  };
  int codeColumn = column(columns, "code") - firstColumn;
  // The codes held already, asked for all at once.
  std::vector<std::string> pastedCodes;
  if (codeColumn >= 0) {
    for (const QStringList& line : block) {
      if (codeColumn < line.size()) pastedCodes.push_back(ss(line[codeColumn]));
    }
  }
  std::map<std::string, std::string> owners = store.CodeOwners(pastedCodes);
  std::set<std::string> codes;  // the codes of earlier lines of this paste
  std::vector<ImportedRow> rows;
  rows.reserve(static_cast<size_t>(block.size()));
  for (int r = 0; r < block.size(); ++r) {
    ImportedRow row;
    bool anything = false;
    for (int c = 0; c < block[r].size(); ++c) {
      int col = firstColumn + c;
      std::string text(text::TrimSpace(ss(block[r][c])));
      if (text.empty()) continue;
      if (col >= static_cast<int>(columns.size())) {
        ++out.outside;
        continue;
      }
      anything = true;
      const Field& f = columns[static_cast<size_t>(col)];
      if (f.Key == NameKey) {
        row.Name = text;
      } else if (!ValueFits(text, f)) {
        problem(r + 1, QStringLiteral("«%1»: %2").arg(qs(f.Title), qs(text)));
      } else if (f.Key == "code" && owners.contains(text)) {
        problem(r + 1, QStringLiteral("код %1 уже есть у товара «%2»").arg(qs(text), qs(owners[text])));
      } else if (f.Key == "code" && !codes.insert(text).second) {
        problem(r + 1, QStringLiteral("код %1 повторяется во вставке").arg(qs(text)));
      } else {
        row.Attrs.set(f.Key, ParseValue(text, f));
      }
    }
    if (!anything) continue;  // an empty line makes no product
    if (row.Name.empty()) {
      // A product is never made without a name.
      problem(r + 1, QStringLiteral("нет названия, товар не добавлен"));
      continue;
    }
    ApplyParsers(columns, row.Name, row.Attrs, true);  // the name is read as if typed
    rows.push_back(std::move(row));
  }
  if (!rows.empty()) out.written = store.InsertProducts(group, rows, progress);
  return out;
}

}  // namespace

void Workspace::pasteIntoDraft(const CellBlock& block, int firstColumn) {
  int64_t group = gid;
  DraftPaste pasted;
  if (static_cast<size_t>(block.size()) < progressFromLines) {
    pasted = readAndInsertLines(*st_, group, fields(), block, firstColumn, nullptr);
  } else {
    // The lines are read and written on a thread of their own while a dialog that cannot be
    // closed shows the count; the window stays drawn meanwhile.
    QProgressDialog progress(QStringLiteral("Добавление товаров…"), QString(), 0, static_cast<int>(block.size()),
                             window());
    progress.setObjectName(QStringLiteral("pasteProgress"));
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setMinimumDuration(0);
    progress.setCancelButton(nullptr);
    progress.setValue(0);
    auto written = std::make_shared<std::atomic<int64_t>>(0);
    QEventLoop loop;
    QThread* worker = QThread::create([&pasted, &block, written, st = st_, group, firstColumn, columns = fields()] {
      pasted = readAndInsertLines(*st, group, columns, block, firstColumn, [written](int64_t n) {
        written->store(n);
        return true;
      });
    });
    QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &progress, [&progress, written] {
      progress.setValue(static_cast<int>(written->load()));
    });
    tick.start(100);
    worker->start();
    loop.exec();
    worker->wait();
    delete worker;
  }
  if (pasted.written) {
    if (!*pasted.written) {
      showError(window(), QStringLiteral("Товары не добавлены: ") + userText(pasted.written->error()));
      return;
    }
    size_t count = (*pasted.written)->size();
    // Written already: the step's first run only records it; a redo brings the same products back.
    auto ids = std::make_shared<std::vector<int64_t>>(std::move(**pasted.written));
    auto first = std::make_shared<bool>(true);
    bool done = doStep(
        QStringLiteral("вставка %1 %2").arg(count).arg(productsWord(static_cast<int64_t>(count))),
        [st = st_, ids, first]() -> Status {
          if (std::exchange(*first, false)) return {};
          return st->RestoreProducts(*ids);
        },
        [st = st_, ids] { return st->DeleteProducts(*ids); }, [this, group](bool) { followStep(group); });
    if (done) model_->resetDraft();
  }
  if (pasted.problemCount > 0 || pasted.outside > 0) {
    QString text;
    if (pasted.problemCount > 0) {
      text = QStringLiteral("Добавлено не всё:\n") + pasted.problems.join(QLatin1Char('\n'));
      if (pasted.problemCount > pasted.problems.size()) {
        text += QStringLiteral("\n…и ещё %1").arg(pasted.problemCount - pasted.problems.size());
      }
    }
    if (pasted.outside > 0) {
      if (!text.isEmpty()) text += QStringLiteral("\n\n");
      text += QStringLiteral("Не поместились в таблицу (правее последней колонки): %1").arg(pasted.outside);
    }
    showInformation(window(), QStringLiteral("Вставлено не всё"), text);
  }
}

void Workspace::deleteSelectedRows() {
  std::vector<int64_t> ids = selectedProductIDs();
  if (ids.empty()) return;
  auto n = static_cast<int64_t>(ids.size());
  if (!askConfirm(window(), QStringLiteral("Удаление товаров"), deleteProductsQuestion(n))) return;
  int64_t group = gid;
  bool done = doStep(
      QStringLiteral("удаление %1 %2").arg(n).arg(productsWord(n)), [st = st_, ids] { return st->DeleteProducts(ids); },
      [st = st_, ids] { return st->RestoreProducts(ids); },
      [this, group](bool) { followStep(group); });
  if (done) table->clearSelection();
}

bool Workspace::rangeKey(QKeyEvent* key, CellEntry* entry) {
  auto* selection = table->selectionModel();
  if (!selection) return false;
  int selected = static_cast<int>(selection->selectedIndexes().size());
  bool typing = entry && entry->isDirty();
  if (key == QKeySequence::Copy) {
    if (entry && entry->hasSelectedText() && selected <= 1) return false;  // the entry copies its text
    copyRange();
    return true;
  }
  if (key == QKeySequence::Cut) {
    if (entry && (typing || entry->hasSelectedText()) && selected <= 1) return false;
    cutRange();
    return true;
  }
  if (key == QKeySequence::Paste) {
    QString text = QApplication::clipboard()->text();
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'))) text.chop(1);
    bool block = text.contains(QLatin1Char('\t')) || text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
    if (entry && !block && selected <= 1) return false;  // one value goes into the entry as typed
    table->setFocus();  // an open entry that was not typed in closes without writing
    pasteRange();
    return true;
  }
  bool arrow = key->key() == Qt::Key_Left || key->key() == Qt::Key_Right || key->key() == Qt::Key_Up ||
               key->key() == Qt::Key_Down;
  if (entry && !typing && arrow && (key->modifiers() & Qt::ShiftModifier)) {
    // An entry not typed in is a cell the cursor rests on: Shift+arrows widen the range.
    QApplication::sendEvent(table, key);
    return true;
  }
  if (key == QKeySequence::SelectAll) {
    if (typing) return false;
    table->selectAll();
    return true;
  }
  if ((key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) && !typing) {
    if (key->key() == Qt::Key_Delete && !selectedProductIDs().empty()) {
      deleteSelectedRows();
      return true;
    }
    if (!entry && selected > 1) {
      clearRange();
      return true;
    }
  }
  return false;
}

}  // namespace vemra::ui
