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

#include "app/cloudui/token_store.h"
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
  // The start screen; `back` (when given) returns to the open catalogue's table.
  void showStart(std::function<void()> back = {});
  // Closes the open catalogue, and any still closing in the background, before returning.
  void closeCurrent();
  void exitToStart();
  // Opens the catalogue at path and shows its workspace. Errors are shown and given back.
  std::optional<Error> open(const QString& path);
  // The open catalogue's file name without its extension.
  QString catalogName() const;
  void saveCfg();

  // Makes `screen` the window's content. The workspace's screen is kept alive under the others.
  void showScreen(QWidget* screen);

  // The account entries of the catalogue menu (logged in: the cloud catalogues and logging out;
  // logged out: logging in).
  void accountItems(QMenu* menu);
  // The account button of the start screens.
  void accountAction(QPushButton* button);

  // --- cloud account ---
  // A client with the kept session token; nothing while logged out.
  std::optional<Cloud> cloud() const;
  // The login dialog; after a successful login runs followUp.
  void loginDialog(const QString& message, std::function<void()> followUp);
  void logout();
  void cloudCatalogsDialog();
  QDialog* showCloudList(const std::vector<CloudCatalog>& list, const std::map<std::string, std::string>& linked);
  void download(const CloudCatalog& catalog);
  // Reports a failed cloud request; an expired session leads to a new login, then to followUp.
  void cloudError(const Error& error, std::function<void()> followUp);
  // Keeps a new session token (empty: logged out) where it belongs and saves the configuration.
  void setToken(const std::string& token);
  const std::string& cloudBase() const { return cloudBase_; }
  std::chrono::milliseconds autoSyncEvery() const { return autoSyncEvery_; }

  QMainWindow* window() const { return w_; }
  const QString& dir() const { return dir_; }
  Config& cfg() { return cfg_; }
  const std::shared_ptr<Store>& store() const { return st_; }
  const QString& path() const { return path_; }
  Workspace* ws() const;

 private:
  // Damaged catalogues (damaged_catalog.cpp): the open file is checked in the background once its
  // first page is on screen; damage is reported with an offer to save what can be read.
  void checkForDamage();
  void offerRescue(const QString& damagedPath);

  // Switches to the service at base (the user's choice in the login dialog) and keeps the choice;
  // the build's default is kept as no choice at all.
  void useCloudBase(const std::string& base);
  // Lets go of the open catalogue at once and closes it on a background task.
  void closeInBackground();
  // Draws the onboarding step on show again (after a login or logout).
  void redrawStart();
  // What the onboarding steps show of the configuration.
  OnboardingFacts onboardingFacts() const;

  Onboarding* onboarding_;
  std::function<void()> backFromStart_;  // the start screen's way back to the table, if any

  QMainWindow* w_;
  std::string defaultCloudBase_;  // the build's service (or the one a test passes)
  std::string cloudBase_;         // the one in use: the configuration's cloud_base, else the default
  QString offeredServer_;         // a server typed into a refused login, offered again
  std::chrono::milliseconds autoSyncEvery_;
  TokenStore tokens_;
  bool tokenInSecretStore_ = false;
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
