// The account dialogs and the workspace's cloud button against the reference server on loopback.

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <deque>

#include "app/app/controller.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "support/cloud_server.h"
#include "tests/app/ui_test_util.h"

using namespace vemra;
using namespace vemra::ui;
using testsupport::CloudServer;
using testsupport::FaultSpec;

class CloudUiTest : public QObject {
  Q_OBJECT

  std::unique_ptr<CloudServer> server;
  std::unique_ptr<QTemporaryDir> dir;
  QMainWindow* window = nullptr;
  controller* ctl = nullptr;
  QList<shownMessage> messages;
  // What to do with each login dialog that opens, in order.
  std::deque<std::function<void(QDialog*)>> loginAnswers;
  QStringList loginMessages;
  QTimer dialogWatch;

  void makeProgram(const QString& base, std::chrono::milliseconds autoSync = std::chrono::hours(1)) {
    window = new QMainWindow;
    window->resize(1200, 760);
    ctl = new controller(window, base, server->baseURL(), autoSync);
    window->show();
  }
  workspace* ws() { return ctl->ws(); }
  QString button() { return ws()->cloudBtn->text(); }
  static void fillLogin(QDialog* d, const QString& email, const QString& password) {
    d->findChild<QLineEdit*>("email")->setText(email);
    d->findChild<QLineEdit*>("password")->setText(password);
    d->accept();
  }
  void loginWith(const QString& email, const QString& password) {
    loginAnswers.push_back([email, password](QDialog* d) { fillLogin(d, email, password); });
  }
  QString configText() {
    QFile f(QDir(dir->path()).filePath("vemra.json"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  void openCatalogue(const QString& name) {
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath(name + ".db")));
    QVERIFY(uitest::settle(ws()));
  }

 private slots:
  void initTestCase() {
    applyDarkTheme(*qApp);
    vemra::uitest::recordMessages(messages);
    // Answers login dialogs as they open; a dialog with no scripted answer is cancelled.
    connect(&dialogWatch, &QTimer::timeout, this, [this] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d || d->objectName() != "loginDialog" || !d->isVisible()) return;
      loginMessages << d->findChild<QLabel*>("loginMessage")->text();
      if (loginMessages.size() == 1) uitest::shoot(d, QStringLiteral("login-dialog"));
      if (loginAnswers.empty()) {
        d->reject();
        return;
      }
      auto answer = loginAnswers.front();
      loginAnswers.pop_front();
      answer(d);
    });
    dialogWatch.start(20);
  }

  void init() {
    messages.clear();
    loginAnswers.clear();
    loginMessages.clear();
    server = std::make_unique<CloudServer>();
    dir = std::make_unique<QTemporaryDir>();
    makeProgram(dir->path());
  }

  void cleanup() {
    ctl->closeCurrent();
    delete window;
    server.reset();
  }

  void aRefusedLoginAsksAgainAndASuccessfulOneIsKept() {
    loginWith(QStringLiteral("  Seller@Example.com "), QStringLiteral("неверно"));
    loginWith(QStringLiteral("SELLER@example.com"), QString::fromUtf8(CloudServer::kPassword));
    bool followed = false;
    ctl->loginDialog({}, [&] { followed = true; });
    QTRY_VERIFY(followed);
    QCOMPARE(loginMessages.size(), 2);
    QVERIFY(!loginMessages[1].isEmpty());  // the service's message, in red
    QCOMPARE(ctl->cfg().CloudEmail, std::string("seller@example.com"));  // as the service returned it
    QVERIFY(!ctl->cfg().CloudToken.empty());
    QVERIFY(configText().contains(QStringLiteral("\"cloud_email\": \"seller@example.com\"")));
    QVERIFY(configText().contains(QString::fromStdString(ctl->cfg().CloudToken)));  // no secret store here

    ctl->logout();
    QVERIFY(ctl->cfg().CloudToken.empty());
    QVERIFY(!configText().contains(QStringLiteral("cloud_token")));
    QCOMPARE(ctl->cfg().CloudEmail, std::string("seller@example.com"));  // offered again next time
  }

  void uploadSyncAndPendingChanges() {
    ctl->setToken(server->login());
    openCatalogue(QStringLiteral("Парфюм"));
    QCOMPARE(button(), QStringLiteral("В облако"));
    uitest::shoot(window, QStringLiteral("cloud-button-upload"));
    ws()->cloudAction();  // confirmed by the answerer
    QCOMPARE(messages[0].title, QStringLiteral("Загрузить в облако?"));
    QVERIFY(messages[0].text.startsWith(QStringLiteral("Каталог «Парфюм» появится на сайте 127.0.0.1:")));
    QTRY_COMPARE(messages.size(), 2);
    QCOMPARE(messages[1].title, QStringLiteral("Каталог в облаке"));
    QVERIFY(button().startsWith(QStringLiteral("Синхронизировано ")));
    QCOMPARE(button(), QStringLiteral("Синхронизировано ") + QTime::currentTime().toString("HH:mm"));
    uitest::shoot(window, QStringLiteral("cloud-button-synced"));

    ws()->store().Insert(ws()->gid, "Новый", {});
    QVERIFY(uitest::settle(ws()));
    QCOMPARE(button(), QStringLiteral("Отправить (1)"));
    uitest::shoot(window, QStringLiteral("cloud-button-pending"));
    ws()->cloudAction();
    QTRY_VERIFY(button().startsWith(QStringLiteral("Синхронизировано ")));
  }

  void theCloudListOpensOrDownloads() {
    ctl->setToken(server->login());
    openCatalogue(QStringLiteral("Местный"));
    ws()->runSync(true, true);  // upload without asking
    QTRY_VERIFY(!ws()->syncing);
    // A second catalogue, only in the cloud.
    Cloud cloud = *ctl->cloud();
    QVERIFY(cloud.CreateCatalog("f00d", "Чужой").has_value());

    messages.clear();
    ctl->cloudCatalogsDialog();
    QDialog* list = nullptr;
    QTRY_VERIFY((list = window->findChild<QDialog*>("cloudList")) != nullptr);
    QStringList buttons;
    for (auto* b : list->findChildren<QPushButton*>()) buttons << b->text();
    QVERIFY(buttons.contains("Открыть"));
    QVERIFY(buttons.contains("Скачать"));
    uitest::shoot(list, QStringLiteral("cloud-list"));
    for (auto* b : list->findChildren<QPushButton*>()) {
      if (b->text() == "Скачать") {
        b->click();
        break;
      }
    }
    QTRY_COMPARE(window->windowTitle(), QStringLiteral("Вемра — Чужой"));
    QVERIFY(ws()->store().IsCloudLinked());
    QCOMPARE(ws()->store().CatalogUID(), std::string("f00d"));
  }

  void quietAndLoudFailures() {
    ctl->setToken(server->login());
    openCatalogue(QStringLiteral("Связь"));
    ws()->runSync(true, true);
    QTRY_VERIFY(!ws()->syncing);
    messages.clear();

    server->injectFault(FaultSpec{.kind = "bad_gateway", .count = 2});
    ws()->runSync(false, true);  // automatic: only the button
    QTRY_VERIFY(!ws()->syncing);
    QCOMPARE(button(), QStringLiteral("Нет связи — повторить"));
    QVERIFY(messages.isEmpty());
    uitest::shoot(window, QStringLiteral("cloud-button-error"));
    ws()->cloudAction();  // by the user: the dialog too
    QTRY_COMPARE(messages.size(), 1);
    QCOMPARE(messages[0].text, QStringLiteral("сервер ответил 502 (bad_json)"));
    ws()->runSync(false, true);
    QTRY_VERIFY(button().startsWith(QStringLiteral("Синхронизировано ")));  // the next success clears it
  }

  void anExpiredSessionAsksForALoginAndRepeatsTheRun() {
    ctl->setToken(server->login());
    openCatalogue(QStringLiteral("Сессия"));
    ws()->runSync(true, true);
    QTRY_VERIFY(!ws()->syncing);
    server->expireTokens();
    server->clearRequests();
    loginWith(QString::fromUtf8(CloudServer::kEmail), QString::fromUtf8(CloudServer::kPassword));
    ws()->runSync(false, true);  // even a quiet run asks for the login
    QTRY_COMPARE(loginMessages.size(), 1);
    QCOMPARE(loginMessages[0], QStringLiteral("Вход истёк — войдите ещё раз."));
    QTRY_VERIFY(button().startsWith(QStringLiteral("Синхронизировано ")));
    int changes = 0;
    for (const auto& r : server->requests()) changes += r["path"].get<std::string>().find("/changes") != std::string::npos;
    QVERIFY(changes >= 1);  // the run was repeated after the login
  }

  void aResultForAReplacedWorkspaceChangesNothing() {
    ctl->setToken(server->login());
    openCatalogue(QStringLiteral("Первый"));
    ws()->runSync(true, true);
    QTRY_VERIFY(!ws()->syncing);
    server->injectFault(FaultSpec{.kind = "delay", .delayMs = 500});
    QPointer<workspace> old = ws();
    old->runSync(false, false);
    openCatalogue(QStringLiteral("Второй"));
    messages.clear();
    QTest::qWait(900);
    QVERIFY(messages.isEmpty());
    QCOMPARE(button(), QStringLiteral("В облако"));
  }

  void automaticRunsComeOnTheirOwn() {
    delete window;
    makeProgram(dir->path(), std::chrono::milliseconds(300));
    ctl->setToken(server->login());
    openCatalogue(QStringLiteral("Авто"));
    ws()->runSync(true, true);
    QTRY_VERIFY(!ws()->syncing);
    ws()->store().Insert(ws()->gid, "Новый", {});
    QTRY_COMPARE_WITH_TIMEOUT(ws()->store().PendingCount(), int64_t(0), 5000);
  }

  // Run under a session bus with an unlocked keyring (see tests/CMakeLists.txt).
  void theTokenLivesInTheSecretStoreWhenThereIsOne() {
    if (qEnvironmentVariableIsEmpty("VEMRA_TEST_KEYRING")) QSKIP("needs a session bus with a keyring");
    loginWith(QString::fromUtf8(CloudServer::kEmail), QString::fromUtf8(CloudServer::kPassword));
    bool done = false;
    ctl->loginDialog({}, [&] { done = true; });
    QTRY_VERIFY(done);
    std::string token = ctl->cfg().CloudToken;
    QVERIFY(!token.empty());
    QVERIFY(!configText().contains(QStringLiteral("cloud_token")));
    QVERIFY(!configText().contains(QString::fromStdString(token)));

    // A new start reads it back from the store.
    delete window;
    makeProgram(dir->path());
    QCOMPARE(ctl->cfg().CloudToken, token);
    ctl->logout();
    delete window;
    makeProgram(dir->path());
    QVERIFY(ctl->cfg().CloudToken.empty());

    // A token left in the file by an older version moves into the store.
    Config cfg = LoadConfig(QDir(dir->path()).filePath("vemra.json").toStdString());
    cfg.CloudToken = "from-the-file";
    QVERIFY(cfg.Save(QDir(dir->path()).filePath("vemra.json").toStdString()).has_value());
    delete window;
    makeProgram(dir->path());
    QCOMPARE(ctl->cfg().CloudToken, std::string("from-the-file"));
    QVERIFY(!configText().contains(QStringLiteral("from-the-file")));
  }
};

QTEST_MAIN(CloudUiTest)
#include "cloud_ui_test.moc"
