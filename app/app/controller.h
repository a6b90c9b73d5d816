#pragma once
// The owner of the window, the configuration and the open catalogue.

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/catalogs/catalogs.h"
#include "core/cloud/cloud.h"
#include "core/store/store.h"

class QDialog;
class QMainWindow;
class QMenu;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace vemra::ui {

class CloudAccount;
class Exchange;
class Onboarding;
struct OnboardingFacts;
class Workspace;

// The directory of the running executable, or "." when it can't be found.
QString baseDir();

class Controller : public QObject {
  Q_OBJECT
 public:
  // newController: the catalogues directory and the configuration beside base. The cloud service
  // and the interval of the automatic synchronisation are fixed for the program; tests pass their own.
  Controller(QMainWindow* window, const QString& base, std::string cloudBase = DefaultCloudBase(),
             std::chrono::milliseconds autoSyncEvery = std::chrono::seconds(60));
  ~Controller() override;

  // Reopens the last catalogue, or shows the start screen.
  void start();
  // The start screen; wayBackToTable offers the way back to the open catalogue's table.
  void showStart(bool wayBackToTable = false);
  // The open catalogue's table, back on screen.
  void showWorkspace();
  // Closes the open catalogue, and any still closing in the background, before returning; the
  // writes made off the window's thread (the configuration among them) are on disk by then.
  void closeCurrent();
  void exitToStart();
  // Opens the catalogue at path and shows its workspace. Errors are shown and given back.
  std::optional<Error> open(const QString& path);
  // The open catalogue's file name without its extension.
  QString catalogName() const;

  // The user's choices, kept in the configuration: the input mode ("excel" or "cards"), the
  // products a page shows, and the folder of the last file opened or saved.
  void setMode(const std::string& mode);
  void setPageSize(int64_t size);
  void setLastFolder(const std::string& folder);
  // The window's size and place: given it before it is first shown, as it was last on the same
  // screen; remembered when the program ends.
  void placeWindow();
  void rememberWindowPlace();

  // The cloud account: the session, its dialogs and the cloud catalogues.
  CloudAccount* account() const { return account_; }
  // Import and export: the file dialogs' last folder, drops onto the window, new catalogues from files.
  Exchange* exchange() const { return exchange_; }

  QMainWindow* window() const { return w_; }
  const QString& dir() const { return dir_; }
  const Config& cfg() const { return cfg_; }
  const std::shared_ptr<Store>& store() const { return st_; }
  const QString& path() const { return path_; }
  Workspace* ws() const;

 private:
  void saveCfg();
  // Makes `screen` the window's content. The workspace's screen is kept alive under the others.
  void showScreen(QWidget* screen);
  // Damaged catalogues (damaged_catalog.cpp): the open file is checked in the background once its
  // first page is on screen; damage is reported with an offer to save what can be read.
  void checkForDamage();
  void offerRescue(const QString& damagedPath);

  // Lets go of a catalogue at once and closes it on a background task.
  void closeInBackground(std::shared_ptr<Store> st);
  // Draws the onboarding step on show again (after a login or logout).
  void redrawStart();
  // What the onboarding steps show of the configuration.
  OnboardingFacts onboardingFacts() const;

  CloudAccount* account_ = nullptr;
  Exchange* exchange_ = nullptr;
  Onboarding* onboarding_;

  QMainWindow* w_;
  std::chrono::milliseconds autoSyncEvery_;
  QString dir_;
  QString cfgPath_;
  Config cfg_;
  std::shared_ptr<Store> st_;  // shared with background tasks still running on it
  std::vector<std::weak_ptr<Store>> closing_;  // earlier catalogues being closed in the background
  QString path_;
  QPointer<Workspace> ws_;
  QStackedWidget* stack_;
  QPointer<QWidget> screen_;  // the non-workspace screen on show, replaced by the next one
};

}  // namespace vemra::ui
