/*
 * Logs the user in and out of the cloud service and, with that session, lists the account's
 * catalogues and downloads them. Login, listing and download requests run on background threads
 * and hand their results to the UI thread, where a QPointer drops them if the account object is
 * gone. An action that finds no session opens the login dialog and passes itself along as the step
 * to run after a successful login; cloudError does the same for a refused session. The token in
 * use stays in cfg_, with setToken carrying changes to the secret store, whose TokenStore is bound
 * to one service address.
 */
#include "app/cloudui/account.h"

#include <algorithm>
#include <cstdint>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "core/sync/sync.h"

namespace vemra::ui {

// Members are initialised in the order the class declares them: defaultCloudBase_ copies
// defaultBase before cloudBase_ moves it away, and tokens_ comes after cloudBase_, which it reads.
// Declaring them in another order would break this.
CloudAccount::CloudAccount(Config& cfg, QWidget* window, QString dir, std::string defaultBase, QObject* parent)
    : QObject(parent),
      cfg_(cfg),
      w_(window),
      dir_(std::move(dir)),
      defaultCloudBase_(defaultBase),
      cloudBase_(std::move(defaultBase)),
      tokens_(cloudBase_) {
  // An empty CloudBase stands for the build's default. For another service the token store is made
  // anew, since it looks tokens up by the address it was built with.
  if (!cfg_.CloudBase.empty() && cfg_.CloudBase != cloudBase_) {
    cloudBase_ = cfg_.CloudBase;
    tokens_ = TokenStore(cloudBase_);
  }
}

void CloudAccount::adoptStoredToken() {
  // With a secret store the token lives there; one found in the file moves over.
  if (!tokens_.available()) return;
  if (!cfg_.CloudToken.empty()) {
    // If the write fails, the flag stays false and the token remains the configuration's to keep.
    // If it succeeds, configChanged lets the file be saved again with tokenInSecretStore() now
    // true.
    tokenInSecretStore_ = tokens_.write(cfg_.CloudToken);
    if (tokenInSecretStore_) emit configChanged();
  } else {
    // Set even when the store holds no token, so that the token of the next login goes there.
    tokenInSecretStore_ = true;
    cfg_.CloudToken = tokens_.read().value_or("");
  }
}

// Tells only that a token is kept; whether the service still accepts it shows at the next request.
bool CloudAccount::loggedIn() const { return !cfg_.CloudToken.empty(); }

std::optional<Cloud> CloudAccount::cloud() const {
  if (cfg_.CloudToken.empty()) return std::nullopt;
  return NewCloud(cloudBase_, cfg_.CloudToken);
}

// The flag is settled before configChanged goes out, so a listener that asks tokenInSecretStore()
// gets the answer that fits this token. After a failed write later tokens skip the store, until
// useCloudBase or adoptStoredToken asks it again.
void CloudAccount::setToken(const std::string& token) {
  cfg_.CloudToken = token;
  if (tokenInSecretStore_) {
    if (token.empty()) {
      tokens_.erase();
    } else if (!tokens_.write(token)) {
      tokenInSecretStore_ = false;  // the store stopped answering: the file keeps it from now on
    }
  }
  emit configChanged();
}

void CloudAccount::keepSession(const std::string& email, const std::string& token) {
  // Set before setToken, whose configChanged then covers the e-mail and the token together.
  cfg_.CloudEmail = email;
  setToken(token);
}

void CloudAccount::accountItems(QMenu* menu) {
  if (!cfg_.CloudToken.empty()) {
    menu->addAction(QStringLiteral("Мои каталоги в облаке…"), this, [this] { cloudCatalogsDialog(); });
    menu->addAction(QStringLiteral("Выйти из аккаунта (") + qs(cfg_.CloudEmail) + QStringLiteral(")"), this,
                    [this] { logout(); });
  } else {
    menu->addAction(QStringLiteral("Войти в аккаунт…"), this, [this] { loginDialog({}, {}); });
  }
}

void CloudAccount::accountAction(QPushButton* button, std::function<void()> changed) {
  auto redraw = [changed] {
    if (changed) changed();
  };
  if (cfg_.CloudToken.empty()) {
    // Runs only after a successful login: a cancelled dialog neither redraws nor opens the list.
    loginDialog({}, [this, redraw] {
      redraw();
      cloudCatalogsDialog();
    });
    return;
  }
  // popup() returns at once, so the menu lives on the heap and deletes itself when it closes.
  auto* menu = new QMenu(button);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addAction(QStringLiteral("Мои каталоги в облаке…"), this, [this] { cloudCatalogsDialog(); });
  menu->addAction(QStringLiteral("Выйти из аккаунта"), this, [this, redraw] {
    logout();
    redraw();
  });
  menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

void CloudAccount::loginDialog(const QString& message, std::function<void()> followUp) {
  QDialog dialog(w_);
  dialog.setObjectName(QStringLiteral("loginDialog"));
  dialog.setWindowTitle(QStringLiteral("Вход в аккаунт"));
  dialog.setFixedWidth(440);
  auto* box = new QVBoxLayout(&dialog);
  box->addWidget(new QLabel(QStringLiteral("Аккаунт нужен, чтобы каталог был и на сайте,\nи на других компьютерах.")));
  auto* form = new QFormLayout;
  auto* email = new QLineEdit(qs(cfg_.CloudEmail));
  email->setObjectName(QStringLiteral("email"));
  email->setPlaceholderText(QStringLiteral("name@example.com"));
  auto* password = new QLineEdit;
  password->setObjectName(QStringLiteral("password"));
  password->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Email"), email);
  form->addRow(QStringLiteral("Пароль"), password);
  // A shop that runs its own service names it here; empty means the program's own service.
  auto* server = new QLineEdit(offeredServer_.isEmpty() ? qs(cloudBase_) : offeredServer_);
  server->setObjectName(QStringLiteral("server"));
  server->setPlaceholderText(qs(defaultCloudBase_));
  auto* serverLabel = new QLabel(QStringLiteral("Сервер"));
  // The casts give both entries one type, which a braced list in a range-for needs.
  for (QWidget* small : {static_cast<QWidget*>(server), static_cast<QWidget*>(serverLabel)}) {
    QFont font = small->font();
    font.setPixelSize(DarkTheme::Size(u"text") * 6 / 7);  // 12 to the body text's 14
    small->setFont(font);
  }
  setImportance(serverLabel, Importance::Low);
  form->addRow(serverLabel, server);
  box->addLayout(form);
  auto* note = new QLabel(message);
  note->setObjectName(QStringLiteral("loginMessage"));
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignLeading);
  setImportance(note, Importance::Danger);
  box->addWidget(note);
  // Leads to the service in use when the dialog opens, not to one typed below. The address is
  // escaped because a quote in it would otherwise end the href.
  auto* link = new QLabel(QStringLiteral("<a href=\"%1/register\">Нет аккаунта? Регистрация на сайте</a>")
                              .arg(qs(cloudBase_).toHtmlEscaped()));
  link->setOpenExternalLinks(true);
  box->addWidget(link);
  auto* buttons = new QDialogButtonBox;
  auto* enter = buttons->addButton(QStringLiteral("Войти"), QDialogButtonBox::AcceptRole);
  setImportance(enter, Importance::High);
  buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  connect(password, &QLineEdit::returnPressed, &dialog, &QDialog::accept);
  box->addWidget(buttons);
  // With an e-mail already known only the password is missing, so the cursor starts there. The
  // zero timer fires once exec() runs the event loop, when the dialog is up.
  QLineEdit* first = email->text().isEmpty() ? email : password;
  QTimer::singleShot(0, first, [first] { first->setFocus(); });
  if (dialog.exec() != QDialog::Accepted) return;

  // The e-mail and the server lose stray spaces at their ends; the password is taken exactly as
  // typed, as a space may belong to it.
  QString typed = email->text().trimmed();
  std::string pass = password->text().toStdString();
  QString typedServer = server->text().trimmed();
  std::string base = defaultCloudBase_;
  // The build's own service is trusted as it is; only an address the user names is checked.
  if (!typedServer.isEmpty() && typedServer.toStdString() != defaultCloudBase_) {
    auto checked = CloudBaseFromText(typedServer.toStdString());
    if (!checked) {
      cfg_.CloudEmail = typed.toStdString();  // offered again, not saved
      offeredServer_ = typedServer;
      loginDialog(userText(checked.error()), followUp);
      return;
    }
    base = *checked;
  }
  QDialog* wait = busy(w_, QStringLiteral("Вход…"));
  std::string device = QHostInfo::localHostName().toStdString();
  Cloud anonymous = NewCloud(base, "");
  QPointer<CloudAccount> self(this);
  // Everything is captured by value, since loginDialog has returned by the time the answer comes.
  // The password goes to the worker but not on to the step that handles the result.
  runBackground([self, anonymous, typed, typedServer, base, pass, device, wait, followUp] {
    auto result = anonymous.Login(typed.toStdString(), pass, device);
    onUiThread(self, [self, result, typed, typedServer, base, wait, followUp] {
      delete wait;
      if (!result) {
        self->cfg_.CloudEmail = typed.toStdString();  // offered again, not saved
        self->offeredServer_ = typedServer;
        self->loginDialog(userText(result.error()), followUp);
        return;
      }
      // The order matters: useCloudBase clears the token and changes the store, so the new session
      // is kept after it, under the new address. followUp comes last, when cloud() already gives a
      // client for this session.
      self->offeredServer_.clear();
      self->useCloudBase(base);
      self->keepSession(result->Email, result->Token);
      if (followUp) followUp();
    });
  });
}

// The token is cleared while tokens_ still belongs to the old service, so its entry is the one
// erased. Logging in again to the same service changes nothing here. Asking the new store whether
// it is available can run a local event loop for up to five seconds.
void CloudAccount::useCloudBase(const std::string& base) {
  if (base == cloudBase_) return;
  setToken("");  // the old service's session means nothing to the new one
  cloudBase_ = base;
  cfg_.CloudBase = base == defaultCloudBase_ ? std::string() : base;
  tokens_ = TokenStore(cloudBase_);
  tokenInSecretStore_ = tokens_.available();
  emit configChanged();
}

void CloudAccount::logout() {
  // The client is taken before the token is cleared, as cloud() gives nothing afterwards. The
  // local logout doesn't wait for the request, so it works without a connection too.
  if (auto client = cloud()) {
    runBackground([client = *client] { (void)client.Logout(); });  // the answer changes nothing
  }
  setToken("");
  emit loggedOut();
}

void CloudAccount::cloudCatalogsDialog() {
  auto client = cloud();
  if (!client) {
    loginDialog({}, [this] { cloudCatalogsDialog(); });
    return;
  }
  QDialog* wait = busy(w_, QStringLiteral("Загружаю список…"));
  std::string directory = dir_.toStdString();
  QPointer<CloudAccount> self(this);
  runBackground([self, client = *client, directory, wait] {
    auto list = client.Catalogs();
    std::map<std::string, std::string> linked;
    if (list) {
      // If the folder can't be listed, linked stays empty and each row offers a download instead
      // of opening.
      if (auto files = ListCatalogs(directory)) {
        for (const auto& f : *files) {
          std::string uid = CatalogUIDOf(f.Path);
          if (!uid.empty()) linked[uid] = f.Path;  // a file listed later wins
        }
      }
    }
    onUiThread(self, [self, list, linked, wait] {
      delete wait;
      if (!list) {
        // Called only if the session had expired and a new login succeeded, which is some time
        // later, so it tests the guard again.
        self->cloudError(list.error(), [self] {
          if (self) self->cloudCatalogsDialog();
        });
        return;
      }
      self->showCloudList(*list, linked);
    });
  });
}

// Builds the list from the given data without a request of its own. It returns while the dialog is
// still open; the pointer is good only until the dialog closes, which deletes it.
QDialog* CloudAccount::showCloudList(const std::vector<CloudCatalog>& list,
                                   const std::map<std::string, std::string>& linked) {
  auto* dialog = new QDialog(w_);
  dialog->setObjectName(QStringLiteral("cloudList"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Мои каталоги в облаке"));
  auto* outer = new QVBoxLayout(dialog);
  auto* scroll = new QScrollArea;
  scroll->setMinimumSize(520, 300);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget;
  auto* box = new QVBoxLayout(inner);
  if (list.empty()) {
    box->addWidget(new QLabel(QStringLiteral("В облаке пока нет каталогов.\nЗагрузите каталог кнопкой «В облако» вверху "
                                             "таблицы\nили создайте его на сайте.")));
  }
  for (const CloudCatalog& c : list) {
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    auto* name = new QLabel(qs(c.Name));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    texts->addWidget(name);
    // For 1500 products in a catalogue shared by someone else this reads "1 500 товаров · от " and
    // the owner; one's own catalogue shows the count alone.
    QString detail = QStringLiteral("%1 товаров").arg(fmtInt(c.Products));
    if (c.Role != "owner") detail += QStringLiteral(" · от ") + qs(c.Owner);
    auto* info = new QLabel(detail);
    setImportance(info, Importance::Low);
    texts->addWidget(info);
    row->addLayout(texts, 1);
    QPushButton* action = nullptr;
    // A catalogue whose UID a local file carries is opened from that file, others are downloaded.
    // The click handlers copy the path or the catalogue, because list and linked may be gone by
    // then.
    if (auto it = linked.find(c.UID); it != linked.end()) {
      action = new QPushButton(themeIcon("folderOpen"), QStringLiteral("Открыть"));
      QString path = qs(it->second);
      connect(action, &QPushButton::clicked, this, [this, dialog, path] {
        // Closing deletes the dialog only on a later turn of the event loop, so the button whose
        // click is being handled still exists.
        dialog->close();
        emit openRequested(path);
      });
    } else {
      action = new QPushButton(themeIcon("download"), QStringLiteral("Скачать"));
      setImportance(action, Importance::High);
      connect(action, &QPushButton::clicked, this, [this, dialog, c] {
        dialog->close();
        download(c);
      });
    }
    row->addWidget(action);
    box->addLayout(row);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setObjectName(QStringLiteral("separator"));
    box->addWidget(line);
  }
  box->addStretch(1);
  scroll->setWidget(inner);
  outer->addWidget(scroll);
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  outer->addWidget(buttons);
  dialog->open();
  return dialog;
}

void CloudAccount::download(const CloudCatalog& catalog) {
  auto client = cloud();
  if (!client) {
    loginDialog({}, [this, catalog] { download(catalog); });
    return;
  }
  QDialog* progress = busy(w_, QStringLiteral("Скачиваю «") + qs(catalog.Name) + QStringLiteral("»…"));
  progress->setFixedWidth(380);
  auto* bar = progress->findChild<QProgressBar*>();
  // The bar counts in int and would show endless motion for the range 0 to 0, so 0 products give
  // an end of 1 and 3,000,000,000 give 2,147,483,647.
  int end = static_cast<int>(std::clamp<int64_t>(catalog.Products, 1, INT32_MAX));
  bar->setRange(0, end);
  // Progress steps still queued when the dialog is deleted find this guard null and are dropped.
  QPointer<QDialog> guard(progress);
  QPointer<CloudAccount> self(this);
  std::string directory = dir_.toStdString();
  runBackground([self, client = *client, directory, catalog, guard, end] {
    auto path = DownloadFromCloud(client, directory, catalog, [guard, end](int64_t n) {
      onUiThread(guard, [guard, n, end] {
        if (auto* b = guard ? guard->findChild<QProgressBar*>() : nullptr) {
          // QProgressBar ignores a value outside its range: with an end of 1000, a count of 1200
          // is set as 1000, where otherwise the bar would stay at its last value.
          b->setValue(static_cast<int>(std::min<int64_t>(n, end)));  // beyond the end: full
        }
      });
    });
    onUiThread(self, [self, path, guard, catalog] {
      // Does nothing if the dialog has already gone with its window.
      delete guard.data();
      if (!path) {
        self->cloudError(path.error(), [self, catalog] {
          if (self) self->download(catalog);
        });
        return;
      }
      emit self->openRequested(qs(*path));
    });
  });
}

// A refused session is forgotten without a Logout request. The e-mail stays, so the login dialog
// comes up filled in and waits for the password. Other errors are only shown, and followUp is not
// run.
void CloudAccount::cloudError(const Error& error, std::function<void()> followUp) {
  if (IsAuthError(error)) {
    setToken("");
    loginDialog(QStringLiteral("Вход истёк — войдите ещё раз."), std::move(followUp));
    return;
  }
  showError(w_, userText(error));
}

}  // namespace vemra::ui
