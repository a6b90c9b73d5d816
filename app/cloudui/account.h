#pragma once
// The cloud account: logging in and out, the cloud catalogue list, downloads, and the common
// reaction to a failed cloud request.

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/cloudui/token_store.h"
#include "core/catalogs/catalogs.h"
#include "core/cloud/cloud.h"

class QDialog;
class QMenu;
class QPushButton;
class QWidget;

namespace vemra::ui {

class CloudAccount : public QObject {
  Q_OBJECT
 public:
  // cfg: the program's configuration, whose session token, e-mail and service this keeps up to
  // date (reported through configChanged); window: the parent of the dialogs; dir: the catalogues
  // folder, where downloads go; defaultBase: the build's service (or the one a test passes).
  CloudAccount(Config& cfg, QWidget* window, QString dir, std::string defaultBase, QObject* parent);

  // Moves a token found in the configuration file into the desktop's secret store, or takes the
  // one kept there. Called once the configuration's saving is connected.
  void adoptStoredToken();

  // A client with the kept session token; nothing while logged out.
  std::optional<Cloud> cloud() const;
  bool loggedIn() const;
  // The service in use: the configuration's choice, else the build's default.
  const std::string& cloudBase() const { return cloudBase_; }
  // Whether the token lives in the secret store, so that the configuration file must not hold it.
  bool tokenInSecretStore() const { return tokenInSecretStore_; }

  // The account entries of the catalogue menu (logged in: the cloud catalogues and logging out;
  // logged out: logging in).
  void accountItems(QMenu* menu);
  // The account button of the start screens; `changed` runs after a login or a logout through it.
  void accountAction(QPushButton* button, std::function<void()> changed);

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
  // Keeps the session of a successful login: the account's e-mail and its token.
  void keepSession(const std::string& email, const std::string& token);

 signals:
  // The configuration's cloud entries changed and want saving.
  void configChanged();
  // The session ended (a logout); whatever shows the account's state draws it again.
  void loggedOut();
  // A cloud catalogue that is on this computer, or one just downloaded, is to be opened.
  void openRequested(const QString& path);

 private:
  // Switches to the service at base (the user's choice in the login dialog) and keeps the choice;
  // the build's default is kept as no choice at all.
  void useCloudBase(const std::string& base);

  Config& cfg_;
  QWidget* w_;
  QString dir_;
  std::string defaultCloudBase_;  // the build's service (or the one a test passes)
  std::string cloudBase_;         // the one in use: the configuration's cloud_base, else the default
  QString offeredServer_;         // a server typed into a refused login, offered again
  TokenStore tokens_;
  bool tokenInSecretStore_ = false;
};

}  // namespace vemra::ui
