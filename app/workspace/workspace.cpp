/*
 * Builds the main screen of a catalogue (top bar, table, paging bar, tab strip) and keeps it in
 * step with the store. The search, filter, sort and page number are plain members: reload() copies
 * them into a query, runs it in the background and brings the result back to the UI thread, where
 * the model, the status line and the empty-state panel take it over. Product changes go onto one
 * undo stack as pairs of store writes, and after a step the screen reads itself anew through
 * followStep(). build() has to run before loadGroup(), which uses the widgets and the model made
 * there.
 */
#include "app/workspace/workspace.h"

#include <QAction>
#include <algorithm>
#include <utility>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QUndoStack>
#include <QVBoxLayout>

#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/card_dialog.h"
#include "app/dialogs/message.h"
#include "app/dialogs/replaced_edits_dialog.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "app/widgets/elided_button.h"
#include "app/widgets/top_bar.h"
#include "app/widgets/window_undo.h"
#include "app/workspace/frozen_view.h"
#include "app/workspace/table.h"
#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/store/code_search.h"
#include "core/text/text.h"

namespace vemra::ui {

namespace {

// The quiet time after the last change of the search or filter before a query is made. Each change
// restarts the wait, so a word typed quickly costs one query instead of one per letter.
constexpr int debounceMs = 150;
constexpr int filterCellWidth = 170;
constexpr int watchMs = 1000;
// At the starting width of the window the top bar just holds the filter, the search with room
// for most of its placeholder, the cloud button's state word and the start of a long catalogue name.
constexpr int catalogButtonWidth = 240;
constexpr int searchMinWidth = 150;

QFrame* separator(QFrame::Shape shape) {
  auto* line = new QFrame;
  line->setFrameShape(shape);
  line->setObjectName(QStringLiteral("separator"));
  return line;
}

// Without a focus policy a click leaves the keyboard focus where it was, for instance in the
// search field or in an open cell.
QPushButton* iconButton(const char* icon, const QString& text = {}) {
  auto* b = new QPushButton(themeIcon(icon), text);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

// A button whose text changes while the screen shows: cut short rather than widening the window.
ElidedButton* elidedButton(const char* icon, const QString& text, const QString& least) {
  auto* b = new ElidedButton(themeIcon(icon), text);
  b->setLeastText(least);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

}  // namespace

// Makes no widgets; build() does that. A page size of zero or less becomes 100, because pages()
// divides by it. The parameters mode and pageSize hide the members of the same name inside the
// initialisers, so the values read there are the arguments.
Workspace::Workspace(std::shared_ptr<Store> st, QString catalogName, QString mode, int64_t pageSize,
                     CloudAccount* account, std::chrono::milliseconds autoSyncEvery, QObject* parent)
    : QObject(parent),
      mode(std::move(mode)),
      pageSize(pageSize > 0 ? pageSize : 100),
      st_(std::move(st)),
      catalogName_(std::move(catalogName)),
      account_(account),
      autoSyncEvery_(autoSyncEvery),
      undo_(new QUndoStack(this)) {}

Workspace::~Workspace() = default;

// The top-level window that holds the screen, used as the parent of dialogs and menus; null until
// build() has made root_.
QWidget* Workspace::window() const { return root_ ? root_->window() : nullptr; }

// Creates the widgets, the model and the timers, and returns the root, which belongs to the given
// parent. No group is loaded here: the status line keeps its loading text until loadGroup() leads
// to a first page.
QWidget* Workspace::build(QWidget* parent) {
  // Built from the root down, each box in its place before what goes in it: a widget given a new
  // parent has its whole subtree told of a style change and matched against the style sheet again.
  root_ = new QWidget(parent);
  auto* layout = new QVBoxLayout(root_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  layout->addWidget(buildTopBar());
  // The example's banner and the empty-state panel are made when first shown: most catalogues
  // never show them.
  auto* bannerBox = new QWidget(root_);
  layout->addWidget(bannerBox);
  bannerSlot = new QVBoxLayout(bannerBox);
  bannerSlot->setContentsMargins(themePadding, 0, themePadding, themePadding);

  // The table, and over its middle the empty-state panel; the draft row stays usable.
  auto* centre = new QWidget(root_);
  layout->addWidget(centre, 1);
  centreGrid = new QGridLayout(centre);
  centreGrid->setContentsMargins(0, 0, 0, 0);
  table = new FrozenTable(centre);  // the name column and the draft row stay in view
  table->setObjectName(QStringLiteral("productTable"));
  // Replaces the table's header object, so it has to come before the horizontalHeader() settings
  // further down: they would otherwise be made on the header that is thrown away.
  table->setHorizontalHeader(new TitleHeader(table));
  // The model shares the undo stack with this class, so edits typed in cells and edits made in a
  // card or on the tabs are undone in the one order in which they were made.
  model_ = new PageModel(st_, undo_, table);
  model_->setExcel(mode == "excel");
  delegate_ = new CellDelegate(model_, table);
  connect(model_, &PageModel::codeTaken, this, &Workspace::codeTaken);
  connect(model_, &PageModel::edited, this, [this] { updateStatus(); });
  // Only keeps the note. It reaches the screen with the next updateStatus(), which shows it and
  // empties it.
  connect(model_, &PageModel::storedAsText, this, [this](const QString& text, const QString& title) {
    statusNote = QStringLiteral("«%1» в колонке «%2» — не число, сохранено как текст").arg(text, title);
  });
  connect(model_, &PageModel::failed, this,
          [this](const Error& e) {
            showError(window(), QStringLiteral("Изменение не записано: ") + userText(e));
          });
  // A cell's step that is undone or redone may belong to a group that is no longer on screen, so
  // it goes through the same followStep() as the steps made here.
  connect(model_, &PageModel::stepFollowed, this, [this](const ProductDelta& d, bool) { followStep(d.groupID); });
  table->setModel(model_);
  table->setItemDelegate(delegate_);
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The triggers depend on the input mode, so toggleMode() has to set them again together with the
  // model's excel flag.
  table->setEditTriggers(cellOpeners(mode));
  table->verticalHeader()->setFixedWidth(64);
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->verticalHeader()->setDefaultSectionSize(34);
  table->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
  table->horizontalHeader()->setSectionsClickable(true);
  table->horizontalHeader()->setHighlightSections(false);
  table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
  table->setWordWrap(false);
  table->setTextElideMode(Qt::ElideRight);
  connectTable(*this, table, delegate_);
  centreGrid->addWidget(table, 0, 0);

  layout->addWidget(buildBottomBar());
  layout->addWidget(separator(QFrame::HLine));
  auto* tabScroll = new QScrollArea(root_);
  layout->addWidget(tabScroll);
  tabScroll->setWidgetResizable(true);
  tabScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tabScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tabScroll->setFrameShape(QFrame::NoFrame);
  auto* tabRow = new QWidget;
  tabs = new QHBoxLayout(tabRow);
  tabRow->setObjectName(QStringLiteral("groupTabs"));
  tabs->setContentsMargins(themePadding, themePadding / 2, themePadding, themePadding / 2);
  tabs->setSpacing(themePadding / 2);
  tabScroll->setWidget(tabRow);
  // Measured while the row holds no tabs yet, so the size hint covers little more than the
  // layout's margins; the rest is added by hand. The height then stays fixed however many tabs
  // showTabs() puts in.
  tabScroll->setFixedHeight(tabRow->sizeHint().height() + 2 * themePadding + 16);

  // Undo and redo anywhere in the window while this screen shows; a text field being typed in
  // undoes its own typing first.
  QAction* undo = undo_->createUndoAction(root_, QStringLiteral("Отменить"));
  undo->setObjectName(QStringLiteral("undoAction"));
  undo->setShortcuts(QKeySequence::Undo);
  undo->setShortcutContext(Qt::WindowShortcut);  // also when nothing has the focus
  root_->addAction(undo);
  QAction* redo = undo_->createRedoAction(root_, QStringLiteral("Повторить"));
  redo->setObjectName(QStringLiteral("redoAction"));
  redo->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
  redo->setShortcutContext(Qt::WindowShortcut);  // also when nothing has the focus
  root_->addAction(redo);
  tagsAction_ = new QAction(QStringLiteral("Печать ценников…"), root_);
  tagsAction_->setObjectName(QStringLiteral("printTagsAction"));
  tagsAction_->setShortcut(QKeySequence::Print);
  // Narrower than undo and redo: the print shortcut works only while the focus is on this screen's
  // root or a widget inside it.
  tagsAction_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(tagsAction_, &QAction::triggered, this, [this] { printTags(); });
  root_->addAction(tagsAction_);
  // The same entries in the table's context menu, named after the change they undo or redo.
  table->setContextMenuPolicy(Qt::CustomContextMenu);
  // The menu borrows the very QAction objects made above, so their texts and enabled states follow
  // the undo stack by themselves. They belong to root_ and outlive the menu, which deletes itself
  // on closing.
  connect(table, &QWidget::customContextMenuRequested, this, [this, undo, redo](QPoint pos) {
    auto* menu = new QMenu(window());
    menu->setObjectName(QStringLiteral("tableMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(undo);
    menu->addAction(redo);
    menu->addSeparator();
    addTagsItem(menu);
    // popup() returns at once, which is why the menu lives on the heap. The position arrives in
    // the viewport's coordinates, not the table's, because the table is a scroll area.
    menu->popup(table->viewport()->mapToGlobal(pos));
  });

  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  timer_->setInterval(debounceMs);
  // A changed search or filter gives a different list, so the old page number means nothing in it
  // and the view starts again from the first page.
  connect(timer_, &QTimer::timeout, this, [this] {
    pageNo = 0;
    reload();
  });
  connectScanner();
  // Another window or program writing to the same file is noticed within a second or two.
  auto* watch = new QTimer(this);
  watch->setInterval(watchMs);
  connect(watch, &QTimer::timeout, this, [this] { watchFile(); });
  watch->start();
  return root_;
}

// Creates the search and filter fields, whose handlers only store the new value and call
// reloadLater(). The query itself is made when the timer fires or when reloadFields() asks for the
// page at once.
QWidget* Workspace::buildTopBar() {
  auto* bar = new TopBar(root_);
  auto* row = bar->row();

  catalogBtn = elidedButton("folderOpen", catalogName_, QStringLiteral("Катал"));
  catalogBtn->setObjectName(QStringLiteral("catalogButton"));
  catalogBtn->setMaximumWidth(catalogButtonWidth);
  connect(catalogBtn, &QPushButton::clicked, this, [this] {
    emit catalogMenuRequested(catalogBtn->mapToGlobal(QPoint(0, catalogBtn->height())));
  });
  row->addWidget(catalogBtn);

  searchEntry = new QLineEdit;
  searchEntry->setObjectName(QStringLiteral("searchField"));
  searchEntry->setPlaceholderText(QStringLiteral("Поиск по названию, бренду и колонкам…"));
  searchEntry->setToolTip(
      QStringLiteral("Находит товары, у которых слово есть в названии или в любой текстовой колонке и "
                     "списке. Бренд находится и латиницей, и по-русски: «dior» и «диор» дают одно и то же. "
                     "«ё» и «е» не различаются."));
  searchEntry->setMinimumWidth(searchMinWidth);
  searchEntry->addAction(themeIcon("search"), QLineEdit::TrailingPosition);
  connect(searchEntry, &QLineEdit::textChanged, this, [this](const QString& text) {
    search = text;
    reloadLater();
  });
  row->addWidget(searchEntry, 1);

  filterEntry = new QLineEdit;
  filterEntry->setObjectName(QStringLiteral("filterValue"));
  WindowUndoPassage::install(searchEntry);
  WindowUndoPassage::install(filterEntry);
  filterEntry->setPlaceholderText(QStringLiteral("значение"));
  filterSel = new QComboBox(bar);  // a select moved under a parent would make its pop-up list there and then
  filterSel->setObjectName(QStringLiteral("filterColumn"));
  filterSel->setPlaceholderText(QStringLiteral("Фильтр: колонка"));
  filterSel->setFixedWidth(filterCellWidth);
  filterEntry->setFixedWidth(filterCellWidth);
  connect(filterSel, &QComboBox::currentTextChanged, this, [this](const QString& title) {
    // Emptied first, so that clearing the choice (index -1 gives an empty title) leaves no filter
    // column behind. The box knows only titles, while the query needs the column's key.
    filterKey.clear();
    if (!title.isEmpty()) {
      for (const auto& f : fields()) {
        if (QString::fromStdString(f.Title) == title) filterKey = f.Key;  // the last of equal titles
      }
    }
    reloadLater();
  });
  connect(filterEntry, &QLineEdit::textChanged, this, [this](const QString& text) {
    filterVal = text;
    reloadLater();
  });
  row->addWidget(filterSel);
  row->addWidget(filterEntry);

  auto* clear = iconButton("contentClear");
  clear->setToolTip(QStringLiteral("Сбросить поиск и фильтр"));
  // Up to three change handlers run here, and each restarts the same timer, so resetting
  // everything still ends in a single query.
  connect(clear, &QPushButton::clicked, this, [this] {
    searchEntry->setText({});
    filterEntry->setText({});
    filterSel->setCurrentIndex(-1);
  });
  row->addWidget(clear);
  row->addWidget(separator(QFrame::VLine));

  // The state word always shows; the time and the rest are cut only when the window is narrow.
  cloudBtn = elidedButton("upload", QStringLiteral("В облако"), QStringLiteral("Синхронизировано"));
  cloudBtn->setObjectName(QStringLiteral("cloudButton"));
  connect(cloudBtn, &QPushButton::clicked, this, [this] { cloudAction(); });
  row->addWidget(cloudBtn);

  updateCloudBtn();

  modeBtn = iconButton("viewRefresh");
  modeBtn->setObjectName(QStringLiteral("modeButton"));
  updateModeBtn();
  connect(modeBtn, &QPushButton::clicked, this, [this] { toggleMode(); });
  row->addWidget(modeBtn);

  addBtn = iconButton("contentAdd", QStringLiteral("Товар"));
  addBtn->setObjectName(QStringLiteral("addButton"));
  setImportance(addBtn, Importance::High);
  connect(addBtn, &QPushButton::clicked, this, [this] { cardDialog(std::nullopt); });
  row->addWidget(addBtn);
  return bar;
}

QWidget* Workspace::buildBottomBar() {
  bottom = new QWidget(root_);
  bottom->setObjectName(QStringLiteral("bottomBar"));
  auto* row = new QHBoxLayout(bottom);
  row->setContentsMargins(themePadding, themePadding, themePadding, themePadding);
  status = new QLabel(QStringLiteral("Загрузка…"));  // until the first page is on screen
  status->setObjectName(QStringLiteral("statusLine"));
  status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // a long error must not widen the window
  setImportance(status, Importance::Low);
  row->addWidget(status, 1);
  // Shown while edits typed on one computer were replaced by later ones from another.
  replacedBtn = new QPushButton(bottom);
  replacedBtn->setObjectName(QStringLiteral("replacedEditsButton"));
  replacedBtn->setFlat(true);
  replacedBtn->setIcon(themeIcon("warning"));
  replacedBtn->setToolTip(QStringLiteral("Показать заменённые правки и вернуть нужные"));
  replacedBtn->hide();
  connect(replacedBtn, &QPushButton::clicked, this, [this] { openReplacedEdits(true); });
  row->addWidget(replacedBtn);

  // The paging buttons stay enabled on the first and last page: goPage() ignores a number out of
  // range, so a step back from page 0 asks for -1 and nothing happens.
  auto pageButton = [&](const char* icon, auto onClick) {
    auto* b = iconButton(icon);
    setImportance(b, Importance::Low);
    connect(b, &QPushButton::clicked, this, onClick);
    row->addWidget(b);
  };
  pageButton("mediaSkipPrevious", [this] { goPage(0); });
  pageButton("arrowBack", [this] { goPage(pageNo - 1); });
  pageLbl = new QLabel;
  pageLbl->setObjectName(QStringLiteral("pageLabel"));
  // As wide as the widest label of a catalogue of millions, so the arrows never move.
  pageLbl->setFixedWidth(pageLbl->fontMetrics().horizontalAdvance(QStringLiteral("Стр. 888 888 из 888 888")) + 2 * themePadding);
  pageLbl->setAlignment(Qt::AlignCenter);
  row->addWidget(pageLbl);
  pageButton("arrowForward", [this] { goPage(pageNo + 1); });
  // pages() is read at the click, not when the button is made, so the jump goes by the total of
  // the latest result.
  pageButton("mediaSkipNext", [this] { goPage(pages() - 1); });
  row->addWidget(new QLabel(QStringLiteral("по")));

  pageSizeSel = new QComboBox(bottom);
  pageSizeSel->setObjectName(QStringLiteral("pageSize"));
  pageSizeSel->addItems({QStringLiteral("50"), QStringLiteral("100"), QStringLiteral("200")});
  pageSizeSel->setCurrentIndex(pageSizeSel->findText(QString::number(pageSize)));  // -1: a size of its own
  // Connected after the current index is set, otherwise building the bar would already announce a
  // chosen size and start a query. A size outside the list, such as 75, leaves the box without a
  // selection but stays in force in pageSize.
  connect(pageSizeSel, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    bool ok = false;
    int64_t size = text.toLongLong(&ok);
    // Text that is not a positive number is ignored; a zero here would reach the division in
    // pages().
    if (!ok || size <= 0) return;
    pageSize = size;
    emit pageSizeChosen(size);
    pageNo = 0;
    reload();
  });
  row->addWidget(pageSizeSel);
  return bottom;
}

// The panel shown over the table of a group without products; updateEmpty() makes it once and
// afterwards only shows or hides it. Its button does what fits the input mode: it opens a card, or
// sends the cursor to the draft row.
QWidget* Workspace::emptyState() {
  auto* panel = new QWidget;
  auto* box = new QVBoxLayout(panel);
  auto* title = new QLabel(QStringLiteral("В группе пока нет товаров"));
  title->setFont(titleFont(title->font()));
  title->setAlignment(Qt::AlignCenter);
  box->addWidget(title);
  auto* hint = new QLabel(QStringLiteral("Нажмите кнопку ниже или строку «+» вверху таблицы"));
  hint->setAlignment(Qt::AlignCenter);
  setImportance(hint, Importance::Low);
  box->addWidget(hint);
  box->addWidget(new QLabel);
  auto* add = iconButton("contentAdd", QStringLiteral("Добавить первый товар"));
  setImportance(add, Importance::High);
  connect(add, &QPushButton::clicked, this, [this] {
    if (mode == "cards") {
      cardDialog(std::nullopt);
      return;
    }
    // Row 0 is the draft row, so this pair is the first cell of a new product. It is left for the
    // redraw to act on.
    pendingFocus = std::make_pair(0, 0);
    redrawTable();
  });
  box->addWidget(add, 0, Qt::AlignCenter);
  return panel;
}

// The banner changes nothing itself: both buttons only emit signals, so starting an own table and
// deleting the catalogue are left to whoever is connected to them.
QWidget* Workspace::exampleBanner() {
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("exampleBanner"));  // its fill and corners: the theme's style sheet
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(themePadding * 2, themePadding, themePadding, themePadding);
  bannerText = new QLabel(QStringLiteral("Это пример: %1 товаров, чтобы потренироваться — сортируйте, фильтруйте, "
                                         "правьте. Ваши настоящие товары сюда не попадут.")
                              .arg(fmtInt(exampleCount)));
  bannerText->setObjectName(QStringLiteral("bannerText"));
  bannerText->setWordWrap(true);
  row->addWidget(bannerText, 1);
  auto* own = iconButton("contentAdd", QStringLiteral("Начать свою таблицу"));
  setImportance(own, Importance::High);
  connect(own, &QPushButton::clicked, this, [this] { emit startRequested(); });
  row->addWidget(own);
  auto* remove = iconButton("delete", QStringLiteral("Удалить пример"));
  setImportance(remove, Importance::Danger);
  connect(remove, &QPushButton::clicked, this, [this] { emit deleteCatalogRequested(); });
  row->addWidget(remove);
  return frame;
}

// Switches the screen to another group with sort, search, filter and page reset. gid comes first
// because reloadFields() and refreshTabs() read it. Emptying a field that held text starts the
// debounce timer; reloadFields() stops it again, so the switch makes one query instead of two.
void Workspace::loadGroup(int64_t groupID) {
  gid = groupID;
  sortKey.clear();
  desc = false;
  model_->setSort(sortKey, desc);
  pageNo = 0;
  searchEntry->setText({});
  filterEntry->setText({});
  reloadFields();
  refreshTabs();
  // A write that waits for the disk: off the window's thread, and after its reads above, which
  // would wait for it on the catalogue's connection. The group chosen last lands last.
  runInOrder([st = st_, groupID] { (void)st->SetSetting("last_group", std::to_string(groupID)); });
}

// Reads the group's columns and passes them on in a fixed order: the model first, since the
// widths, the filter list and the query all take the columns from it. If the read fails, the error
// is shown and the columns on screen stay.
void Workspace::reloadFields() {
  auto loaded = st_->Fields(gid);
  if (!loaded) {
    showError(window(), userText(loaded.error()));
    return;
  }
  model_->setFields(gid, std::move(*loaded));
  applyColumnWidths();
  QStringList titles;
  for (const auto& f : fields()) titles << QString::fromStdString(f.Title);
  {
    QSignalBlocker quiet(filterSel);  // one handler run below, not one per item
    filterSel->clear();
    filterSel->addItems(titles);
    filterSel->setCurrentIndex(-1);
  }
  // Cleared by hand, because the blocked signals kept the combo box's own handler from doing it.
  filterKey.clear();
  // The page is asked for now, with the search and filter as they stand: a debounced step still
  // pending would only ask for it again, a second full query of the group.
  if (timer_ && timer_->isActive()) {
    timer_->stop();
    pageNo = 0;  // as the pending step would have
  }
  reload();
}

int Workspace::titleWidth(int column) const {
  // The widest the title gets: its text with the unit, the required mark and a sort arrow.
  QString title = model_->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
  QString tail = model_->headerData(column, Qt::Horizontal, PageModel::TitleTailRole).toString();
  // The header text already ends in the tail, so it is cut off before the widest possible tail is
  // added below. The width then does not depend on whether the column is sorted at the moment.
  title.chop(tail.size());
  QFont bold = table->horizontalHeader()->font();
  bold.setBold(true);
  const int margin = table->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, table->horizontalHeader());
  return QFontMetrics(bold).horizontalAdvance(title + QStringLiteral(" *  ↓")) + 4 * margin + 8;
}

// Gives each column its starting width: a fixed one by key or type, or the title's width where
// that is larger. A number column starts from 110, but with a title that needs 150 it gets 150.
// The keys are tested before the types, so the name and code columns keep their widths whatever
// type they have.
void Workspace::applyColumnWidths() {
  applyingWidths = true;  // these widths are not the user's to remember
  const auto& columns = fields();
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& f = columns[i];
    int width = 170;
    if (f.Key == "name") width = 360;
    else if (f.Key == "code") width = 140;  // a 13-digit barcode shows whole
    else if (f.Type == "bool") width = 95;
    else if (f.Type == "number") width = 110;
    else if (f.Type == "select") width = 120;
    table->setColumnWidth(static_cast<int>(i), std::max(width, titleWidth(static_cast<int>(i))));
  }
  // The index after the last field is the add-column column, which has no Field of its own.
  table->setColumnWidth(static_cast<int>(columns.size()), 130);
  // Comes last, so that the widths it sets win over the defaults above, and still under
  // applyingWidths, so that they are not taken for a change made by the user.
  restoreColumnWidths();
  applyingWidths = false;
}

// Asks for the current page without blocking the window. All that the worker needs is copied
// first, since the members and the model may change while it runs; widgets are touched only inside
// onUiThread(). Does nothing before the table exists.
void Workspace::reload() {
  if (!table) return;
  // Numbers the query so that only the newest one may change the screen. If query 6 starts while 5
  // is still running, the result of 5 finds seq at 6 and is dropped, even when it arrives last.
  int64_t n = ++seq;
  Query q;
  q.GroupID = gid;
  q.Search = search.toStdString();
  q.FilterKey = filterKey;
  q.FilterVal = filterVal.toStdString();
  q.SortKey = sortKey;
  q.Desc = desc;
  q.Limit = pageSize;
  // pageNo counts from zero: page 2 with 100 rows a page skips 200 products and shows the 201st to
  // the 300th.
  q.Offset = pageSize * pageNo;
  std::shared_ptr<Store> st = st_;
  std::vector<Field> columns = fields();
  QPointer<Workspace> self(this);
  runBackground([self, st, q, columns = std::move(columns), n] {
    auto result = FindWithCode(*st, q, columns);
    onUiThread(self, [self, result = std::move(result), n]() mutable {
      if (!self || n != self->seq) return;  // a newer query was started: this result is stale
      if (!result) {
        // The previous page, total and page label stay as they were; only the status text changes.
        // pageShown is emitted here too, so whoever waits for the end of a load also hears of a
        // failed one.
        self->status->setText(QStringLiteral("Ошибка: ") + userText(result.error()));
        emit self->pageShown();
        return;
      }
      self->total = result->Total;
      self->took = result->Elapsed;
      // total has to be stored before this test, because pages() reads it. With 201 products and
      // 100 a page, the last page is 2; after one is deleted there are two pages, so pageNo
      // becomes 1 and the query is repeated. The repeated query emits pageShown, not this one. An
      // empty result counts as one page, so the retry stops at page 0 at the latest.
      if (self->pageNo > 0 && self->pageNo >= self->pages()) {  // the data shrank under this page
        self->pageNo = self->pages() - 1;
        self->reload();
        return;
      }
      self->fromFile = result->FromFile;
      // The second argument is the number of products before this page; the model numbers the rows
      // from it plus one.
      self->model_->setPage(std::move(result->Page), self->pageNo * self->pageSize);
      self->updateStatus();
      self->updateEmpty();
      if (self->fromFile) self->reloadWhenCached();
      emit self->pageShown();
    });
  });
}

// Repeats the query once the group's cache is ready. The flag allows one waiter at a time, however
// many results come straight from the file meanwhile.
void Workspace::reloadWhenCached() {
  if (awaitingCache) return;
  awaitingCache = true;
  std::shared_ptr<Store> st = st_;
  QPointer<Workspace> self(this);
  runBackground([self, st, group = gid] {
    st->WaitUntilCached(group);
    onUiThread(self, [self] {
      // Lowered before the reload, so that its result can start a new wait. That happens when the
      // user has moved to another group whose cache is still being read.
      self->awaitingCache = false;
      self->reload();
    });
  });
}

// Looks for changes made outside this window, off the UI thread because the look may have to wait
// for the catalogue. The flag keeps the ticks of the timer from piling up behind a slow look.
void Workspace::watchFile() {
  if (watching_) return;  // the last look is still waiting for the catalogue
  watching_ = true;
  std::shared_ptr<Store> st = st_;
  QPointer<Workspace> self(this);
  runBackground([self, st] {
    bool changed = st->ChangedElsewhere();
    onUiThread(self, [self, changed] {
      self->watching_ = false;
      if (!changed) return;
      self->reload();
      self->refreshTabs();
    });
  });
}

void Workspace::reloadLater() {
  if (timer_) timer_->start();  // restarting a running timer drops the pending step
}

// Rounds up: 201 products at 100 a page make 3 pages, 200 make 2. An empty list still counts as
// one page, so page 0 is valid and the label reads 1 of 1.
int64_t Workspace::pages() const {
  if (total == 0) return 1;
  return (total + pageSize - 1) / pageSize;
}

// Checks the number against the total of the last result, then moves. The table scrolls up at
// once, while the rows of the new page come when the query ends.
void Workspace::goPage(int64_t n) {
  if (n < 0 || n >= pages() || n == pageNo) return;
  pageNo = n;
  reload();
  table->scrollToTop();
}

void Workspace::updateStatus() {
  int unfilled = 0;
  // Counts products, not empty cells: the break leaves after the first unfilled required column,
  // so a product lacking three of them adds one. Only the page on screen is examined, not the
  // whole group.
  for (const auto& p : page()) {
    for (const auto& f : fields()) {
      if (!f.Required) continue;
      // The name is a member of its own and not an attribute, so it is tested apart; other columns
      // count as unfilled when the product has no entry for the key.
      bool missing = f.Key == "name" ? p.Name.empty() : p.Attrs.find(f.Key) == nullptr;
      if (missing) {
        ++unfilled;
        break;
      }
    }
  }
  // Taken in microseconds because whole milliseconds would drop the fraction: 1250 microseconds
  // are shown from 1.25 ms, not from 1.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  QString text = QStringLiteral("Найдено: %1 · запрос %2 мс")
                     .arg(fmtInt(total))
                     .arg(decimalComma(static_cast<double>(micros) / 1000.0, 1));
  if (unfilled > 0) text += QStringLiteral(" · на странице не заполнено: %1").arg(unfilled);
  if (!statusNote.isEmpty()) text += QStringLiteral(" · ") + std::exchange(statusNote, QString());  // said once
  if (fromFile) text += QStringLiteral(" · …");  // the group's cache is still being read
  status->setText(text);
  pageLbl->setText(QStringLiteral("Стр. %1 из %2").arg(fmtInt(pageNo + 1), fmtInt(pages())));
  updateCloudBtn();
}

// The panel means that the group itself is empty, so a search or filter without hits must not
// bring it up. Text made of spaces alone counts as no search.
void Workspace::updateEmpty() {
  bool blank = text::TrimSpace(search.toStdString()).empty() && text::TrimSpace(filterVal.toStdString()).empty();
  bool shown = total == 0 && blank;
  if (shown && !empty) {
    empty = emptyState();
    empty->setObjectName(QStringLiteral("emptyHint"));
    centreGrid->addWidget(empty, 0, 0, Qt::AlignCenter);  // over the table, as made after it
  }
  if (empty) empty->setVisible(shown);
}

// The new mode has to be stored first, since the button's text, the model's flag and the edit
// triggers are all worked out from it. Any value other than "excel" switches to "excel".
void Workspace::toggleMode() {
  mode = mode == "excel" ? QStringLiteral("cards") : QStringLiteral("excel");
  emit inputModeChosen(mode.toStdString());
  updateModeBtn();
  model_->setExcel(mode == "excel");
  table->setEditTriggers(cellOpeners(mode));
  redrawTable();
}

void Workspace::updateModeBtn() {
  modeBtn->setText(mode == "excel" ? QStringLiteral("Ввод: как Excel") : QStringLiteral("Ввод: карточки"));
}

// Opens the card of a product, or an empty one for std::nullopt. The card does not write to the
// catalogue through these handlers itself: it emits what was entered, and the handlers turn that
// into undo steps.
ProductCard* Workspace::cardDialog(std::optional<Product> product) {
  auto* card = new ProductCard(root_->window(), st_, fields(), std::move(product));
  connect(card, &ProductCard::saveRequested, this,
          [this](const Product& product, const std::string& name, const std::vector<AttrMap::Entry>& values,
                 const QString& takenCode, const QString& owner) {
            bool saved = false;
            // An ID of 0 marks a product not yet stored, which is inserted into the current group;
            // any other ID is changed in place.
            if (product.ID == 0) {
              AttrMap attrs;
              for (const auto& [key, value] : values) attrs.set(key, value);
              saved = insertProduct(name, attrs);
            } else {
              saved = changeProduct(product, name, values);
            }
            // A brand given in the card teaches the name's unknown word, as in the table.
            for (const auto& [key, value] : values) {
              const Field* f = nullptr;
              for (const auto& c : fields()) {
                if (c.Key == key) f = &c;
              }
              const auto* brand = std::get_if<std::string>(&value);
              // Teaches only after a successful save, only from a column read by the brand parser,
              // and only if the text differs from what the product held before. product is still
              // the state before the edit, so saving a card with its brand untouched teaches
              // nothing.
              if (saved && f && f->Parser == parser_name::Brand && brand && FormatValue(product.Value(key)) != *brand) {
                model_->learnBrand(name, *brand);
              }
            }
            // A taken code is reported only when the rest was saved. The report is put off with
            // runLater(), so this handler finishes first, and the guard covers a screen closed in
            // between.
            if (!saved || takenCode.isEmpty()) return;
            QPointer<Workspace> self(this);
            runLater(this, [self, takenCode, owner] {
              if (self) self->codeTaken(takenCode, owner);
            });
          });
  // A failure is reported; the reload shows what the catalogue holds.
  connect(card, &ProductCard::deleteRequested, this, [this](const Product& product) { (void)deleteProduct(product); });
  card->open();
  return card;
}

// The model owns the columns and the page, and these return references into it. setFields() and
// setPage() replace the contents, so code that outlives the current call needs a copy, as reload()
// takes.
const std::vector<Field>& Workspace::fields() const { return model_->fields(); }
const std::vector<Product>& Workspace::page() const { return model_->page(); }

// Brings the screen to where a step took effect. A step in another live group switches to it, and
// loadGroup() then reads the page and tabs itself. If that group is gone or the list cannot be
// read, the current group stays and is read again.
void Workspace::followStep(int64_t groupID) {
  if (groupID != gid) {
    auto groups = st_->Groups(/*countUpTo=*/0);  // only which groups are live
    bool alive = groups && std::ranges::any_of(*groups, [groupID](const Group& g) { return g.ID == groupID; });
    if (alive) {
      loadGroup(groupID);
      return;
    }
  }
  reload();
  refreshTabs();
}

namespace {

QString productTitle(const std::string& name) {
  return name.empty() ? QStringLiteral("без названия") : QString::fromStdString(name);
}

}  // namespace

// The callback given to each step made here. The guarded pointer lets it be called after the
// screen is gone, when it does nothing.
std::function<void(const Error&)> Workspace::reportFailedStep() {
  QPointer<Workspace> self(this);
  return [self](const Error& e) {
    if (self) showError(self->window(), QStringLiteral("Изменение не записано: ") + userText(e));
  };
}

// Turns a pair of store writes into one undo step; the group changes on the tabs go through it.
// The writes should hold what they need by value, such as the shared store and IDs, because undo
// may run them long after the caller's variables are gone.
bool Workspace::doStep(const QString& text, std::function<Status()> forward, std::function<Status()> backward,
                       std::function<void(bool forward)> follow) {
  QPointer<Workspace> self(this);
  auto* step = new StoreStep(
      text, std::move(forward), std::move(backward),
      [self, follow = std::move(follow)](bool forward, bool) {
        if (self && follow) follow(forward);
      },
      reportFailedStep());
  return StoreStep::push(undo_, step);
}

// Adds a product to the current group as one step. The group is noted now, because the user may be
// in another one when the step is undone.
bool Workspace::insertProduct(const std::string& name, const AttrMap& attrs) {
  QPointer<Workspace> self(this);
  auto id = std::make_shared<int64_t>(0);
  int64_t group = gid;
  auto* step = new StoreStep(
      QStringLiteral("добавление «%1»").arg(productTitle(name)),
      [st = st_, id, group, name, attrs]() -> Status {
        // The shared id links the runs of this step. The first run inserts and keeps the new ID,
        // say 57; undo deletes 57, and redo restores 57 instead of inserting a second product.
        // Later steps in the history refer to that ID, so it has to stay the same.
        if (*id != 0) return st->Restore(*id);
        auto inserted = st->Insert(group, name, attrs);
        if (!inserted) return std::unexpected(inserted.error());
        *id = *inserted;
        return {};
      },
      [st = st_, id] { return st->Delete(*id); },
      [self, group](bool, bool) {
        if (self) self->followStep(group);
      },
      reportFailedStep());
  return StoreStep::push(undo_, step);
}

// Stores an edit of name and values as one step. The delta carries both directions, and the last
// argument of write() chooses between them.
bool Workspace::changeProduct(const Product& product, const std::string& name,
                              const std::vector<AttrMap::Entry>& values) {
  ProductDelta delta = ProductDelta::between(product, gid, name, values);
  // Nothing differs, so no empty step enters the history. It still counts as success, since the
  // caller takes false for a failed save.
  if (delta.empty()) return true;
  QPointer<Workspace> self(this);
  auto* step = new StoreStep(
      QStringLiteral("изменение «%1»").arg(productTitle(name)), [st = st_, delta] { return delta.write(*st, true); },
      [st = st_, delta] { return delta.write(*st, false); },
      [self, delta](bool forward, bool) {
        if (!self) return;
        // The page's copy is changed at once, and the reload begun by followStep() follows in the
        // background; until it ends, the table already shows the new values.
        self->model_->follow(delta, forward);
        self->followStep(delta.groupID);
      },
      reportFailedStep());
  return StoreStep::push(undo_, step);
}

// Keeps only the product's ID for undo: Restore() brings the same row back, so its values need not
// be copied into the step.
bool Workspace::deleteProduct(const Product& product) {
  QPointer<Workspace> self(this);
  int64_t id = product.ID, group = gid;
  auto* step = new StoreStep(
      QStringLiteral("удаление «%1»").arg(productTitle(product.Name)), [st = st_, id] { return st->Delete(id); },
      [st = st_, id] { return st->Restore(id); },
      [self, group](bool, bool) {
        if (self) self->followStep(group);
      },
      reportFailedStep());
  return StoreStep::push(undo_, step);
}

}  // namespace vemra::ui
