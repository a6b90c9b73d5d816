#include "app/app/controller.h"
#include "app/exchange/exchange.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <charconv>
#include <utility>

#include "app/app/catalog_menu.h"
#include "app/app/window_place.h"
#include "app/cloudui/account.h"
#include "app/common/background.h"
#include "app/dialogs/message.h"
#include "app/onboarding/onboarding.h"
#include "app/workspace/workspace.h"

namespace vemra::ui {

namespace {

constexpr int64_t defaultPageSize = 100;

std::optional<int64_t> parseID(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

QString baseDir() {
  QString dir = QCoreApplication::applicationDirPath();
  return dir.isEmpty() ? QStringLiteral(".") : dir;
}

Controller::Controller(QMainWindow* window, const QString& base, std::string cloudBase,
                       std::chrono::milliseconds autoSyncEvery)
    : QObject(window), w_(window), autoSyncEvery_(autoSyncEvery) {
  dir_ = QDir(base).filePath(QStringLiteral("catalogs"));
  cfgPath_ = QDir(base).filePath(QStringLiteral("vemra.json"));
  QDir().mkpath(dir_);  // a failure shows up later as a catalogue that can't be created
  cfg_ = LoadConfig(cfgPath_.toStdString());
  // A missing, zero or (hand-edited) negative page size means the default.
  if (cfg_.PageSize <= 0) cfg_.PageSize = defaultPageSize;
  account_ = new CloudAccount(cfg_, w_, dir_, std::move(cloudBase), this);
  connect(account_, &CloudAccount::configChanged, this, &Controller::saveCfg);
  connect(account_, &CloudAccount::loggedOut, this, [this] {
    if (ws_) ws_->updateCloudBtn();
  });
  connect(account_, &CloudAccount::openRequested, this, [this](const QString& path) { open(path); });
  account_->adoptStoredToken();
  stack_ = new QStackedWidget(w_);
  w_->setCentralWidget(stack_);
  exchange_ = new Exchange(w_, dir_, QString::fromStdString(cfg_.LastFolder), this);
  connect(exchange_, &Exchange::lastFolderChanged, this, &Controller::setLastFolder);
  connect(exchange_, &Exchange::catalogImported, this, [this](const QString& path) { open(path); });
  acceptFileDrops(exchange_);

  onboarding_ = new Onboarding(dir_, this);
  connect(onboarding_, &Onboarding::screenReady, this, &Controller::showScreen);
  connect(onboarding_, &Onboarding::backRequested, this, &Controller::showWorkspace);
  connect(onboarding_, &Onboarding::accountRequested, this,
          [this](QPushButton* button) { account_->accountAction(button, [this] { redrawStart(); }); });
  connect(onboarding_, &Onboarding::modeChosen, this, &Controller::setMode);
  connect(onboarding_, &Onboarding::openRequested, this, [this](const QString& path) { open(path); });
  connect(onboarding_, &Onboarding::importRequested, this,
          [this](const std::string& preset) { importNewCatalog(exchange_, preset); });
}

Controller::~Controller() { closeCurrent(); }

void Controller::start() {
  // The name comes from a file that anyone may have edited: only a catalogue of the catalogs
  // directory is reopened, anything else is left alone.
  if (auto path = CatalogFileIn(dir_.toStdString(), cfg_.LastCatalog); path && !open(QString::fromStdString(*path))) {
    return;
  }
  showStart();
}

void Controller::showStart(bool wayBackToTable) {
  w_->setWindowTitle(QStringLiteral("Вемра"));
  onboarding_->showStart(onboardingFacts(), wayBackToTable && ws_);
}

void Controller::showWorkspace() {
  if (!ws_) return;
  w_->setWindowTitle(QStringLiteral("Вемра — ") + catalogName());
  showScreen(ws_->root());
}

OnboardingFacts Controller::onboardingFacts() const {
  return {.accountEmail = cfg_.CloudToken.empty() ? QString() : QString::fromStdString(cfg_.CloudEmail),
          .mode = cfg_.Mode};
}

void Controller::redrawStart() { onboarding_->redraw(onboardingFacts()); }

void Controller::showScreen(QWidget* screen) {
  if (screen_ && screen_ != screen && (!ws_ || screen_ != ws_->root())) screen_->deleteLater();
  if (stack_->indexOf(screen) < 0) stack_->addWidget(screen);
  stack_->setCurrentWidget(screen);
  bool isWorkspace = ws_ && screen == ws_->root();
  screen_ = isWorkspace ? nullptr : screen;
}

void Controller::closeCurrent() {
  // The writes made off the window's thread land first: the group shown last, the configuration.
  finishInOrder();
  // What follows may need the files closed (a rename, a deletion): the catalogues still closing in
  // the background are closed now too (a second Close waits for the first and does nothing).
  for (const auto& closing : closing_) {
    if (auto st = closing.lock()) (void)st->Close();
  }
  closing_.clear();
  if (!st_) return;
  (void)st_->Close();  // waits for a query that is running; later ones get an error
  st_.reset();
  path_.clear();
}

void Controller::closeInBackground(std::shared_ptr<Store> st) {
  if (!st) return;
  // Freeing a million cached rows, or waiting out a load still running, would hold up the window.
  // The task keeps the catalogue alive until it is closed, so the rows are freed there. It closes
  // after the writes queued for the catalogue (the group shown last) and before those of the next
  // one, whose file is then the one written last.
  std::erase_if(closing_, [](const std::weak_ptr<Store>& closing) { return closing.expired(); });
  closing_.push_back(st);
  runInOrder([st = std::move(st)] { (void)st->Close(); });
}

void Controller::exitToStart() {
  closeCurrent();
  cfg_.LastCatalog.clear();
  saveCfg();
  showStart();
}

namespace {

// The group a catalogue opens at: the one shown last, else the first; a catalogue without groups
// gets one. An error, saying which, when the groups can't be read or the first one can't be made.
Result<int64_t> groupToOpen(Store& store) {
  auto groups = store.Groups(/*countUpTo=*/0);  // only which groups there are: the tabs count them
  if (!groups) return std::unexpected(wrap("не читается список групп", groups.error()));
  if (groups->empty()) {
    auto created = store.CreateGroup("Мои товары", "");
    if (!created) return std::unexpected(wrap("не создаётся первая группа", created.error()));
    return created;
  }
  int64_t groupID = groups->front().ID;
  if (auto last = parseID(store.Setting("last_group"))) {
    for (const auto& g : *groups) {
      if (g.ID == *last) groupID = g.ID;
    }
  }
  return groupID;
}

}  // namespace

std::optional<Error> Controller::open(const QString& path) {
  // The catalogue open until now stays open and on screen until the new one is ready to be shown:
  // a file that does not open, or whose groups can't be read, changes nothing but the message.
  auto refused = [this](const Error& error, const QString& text) {
    showError(w_, text);
    // Nothing open (closed for a rename, say): the table of a closed catalogue must not stay.
    if (!st_ && ws_ && stack_->currentWidget() == ws_->root()) showStart();
    return error;
  };
  auto opened = Open(path.toStdString());
  if (!opened) return refused(opened.error(), userText(opened.error()));
  std::shared_ptr<Store> next(std::move(*opened));
  auto group = groupToOpen(*next);
  if (!group) {
    (void)next->Close();
    return refused(group.error(), QStringLiteral("Каталог «%1» не открыт — %2")
                                      .arg(QFileInfo(path).completeBaseName(), userText(group.error())));
  }
  int64_t groupID = *group;

  // The catalogue open until now is closed once the new screen is built: freeing its rows in the
  // background would take a processor from the building.
  std::shared_ptr<Store> previous = std::exchange(st_, std::move(next));
  path_ = path;
  cfg_.LastCatalog = QFileInfo(path).fileName().toStdString();
  saveCfg();
  w_->setWindowTitle(QStringLiteral("Вемра — ") + catalogName());

  // Read before the group's background tasks start on the catalogue's connection.
  bool cloudLinked = st_->IsCloudLinked();
  if (ws_) {
    ws_->retire();  // deleted later: what still arrives for it meanwhile ends there
    stack_->removeWidget(ws_->root());
    ws_->root()->deleteLater();
    ws_->deleteLater();
  }
  std::string mode = cfg_.Mode.empty() ? "excel" : cfg_.Mode;
  ws_ = new Workspace(st_, catalogName(), QString::fromStdString(mode), cfg_.PageSize, account_, autoSyncEvery_, this);
  connect(ws_, &Workspace::catalogMenuRequested, this, [this](QPoint pos) { catalogMenu(this, true, pos); });
  connect(ws_, &Workspace::startRequested, this, [this] { showStart(true); });
  connect(ws_, &Workspace::deleteCatalogRequested, this, [this] { deleteDialog(this); });
  connect(ws_, &Workspace::pageSizeChosen, this, &Controller::setPageSize);
  connect(ws_, &Workspace::inputModeChosen, this, &Controller::setMode);
  connect(ws_, &Workspace::exportRequested, this,
          [this, ws = ws_.data()](bool shownOnly) { exportDialog(exchange_, ws, shownOnly); });
  exchange_->setWorkspace(ws_);
  showScreen(ws_->build(stack_));
  closeInBackground(std::move(previous));  // before the new catalogue's writes, which land after it
  ws_->loadGroup(groupID);
  connect(ws_, &Workspace::pageShown, this, &Controller::checkForDamage, Qt::SingleShotConnection);
  if (cloudLinked && !cfg_.CloudToken.empty()) ws_->runSync(false, true);
  ws_->startAutoSync();
  return std::nullopt;
}

Workspace* Controller::ws() const { return ws_; }

QString Controller::catalogName() const { return QFileInfo(path_).completeBaseName(); }

void Controller::setMode(const std::string& mode) {
  cfg_.Mode = mode;
  saveCfg();
}

void Controller::setPageSize(int64_t size) {
  cfg_.PageSize = size;
  saveCfg();
}

void Controller::setLastFolder(const std::string& folder) {
  if (folder == cfg_.LastFolder) return;
  cfg_.LastFolder = folder;
  saveCfg();
}

void Controller::placeWindow() { ui::placeWindow(*w_, cfg_.Windows); }

void Controller::rememberWindowPlace() {
  auto before = cfg_.Windows;
  rememberPlace(*w_, cfg_.Windows);
  if (cfg_.Windows != before) saveCfg();
}

void Controller::saveCfg() {
  Config onDisk = cfg_;
  if (account_ && account_->tokenInSecretStore()) onDisk.CloudToken.clear();  // kept in the secret store instead
  // Writing the file safely waits for the disk, which a busy machine makes the window feel. The
  // saves land in the order made, so the newest choices are the ones kept.
  runInOrder([onDisk = std::move(onDisk), path = cfgPath_.toStdString()] { (void)onDisk.Save(path); });
}

}  // namespace vemra::ui
