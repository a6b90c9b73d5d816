// The account dialogs and the workspace's cloud button against the reference server on loopback.

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QUndoStack>
#include <QTimer>
#include <QtTest>
#include <deque>

#include "app/app/controller.h"
#include "app/cloudui/account.h"
#include "app/common/background.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "core/sync/sync.h"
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
  Controller* ctl = nullptr;
  QList<ShownMessage> messages;
  uitest::LoginAnswerer logins;

  void makeProgram(const QString& base, std::chrono::milliseconds autoSync = std::chrono::hours(1)) {
    window = new QMainWindow;
    window->resize(1200, 760);
    ctl = new Controller(window, base, server->baseURL(), autoSync);
    window->show();
  }
  Workspace* ws() { return ctl->ws(); }
  QString button() { return uitest::cloudButton(ws())->text(); }
  QString configText() {
    finishInOrder();  // the configuration is saved off the window's thread
    QFile f(QDir(dir->path()).filePath("vemra.json"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  void openCatalogue(const QString& name) {
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath(name + ".db")));
    QVERIFY(uitest::settle(ws()));
  }
  // Logged in, a new catalogue opened and uploaded without asking.
  void openUploaded(const QString& name) {
    ctl->account()->setToken(server->login());
    openCatalogue(name);
    ws()->runSync(true, true);
    QTRY_VERIFY(!ws()->isSyncing());
    QVERIFY(ws()->store().IsCloudLinked());
  }

 private slots:
  void initTestCase() {
    applyDarkTheme(*qApp);
    vemra::uitest::recordMessages(messages);
    logins.onOpen = [this](QDialog* d) {
      if (logins.messages.size() == 1) uitest::shoot(d, QStringLiteral("login-dialog"));
    };
  }

  void init() {
    messages.clear();
    logins.clear();
    server = std::make_unique<CloudServer>();
    dir = std::make_unique<QTemporaryDir>();
    makeProgram(dir->path());
  }

  void cleanup() {
    ctl->closeCurrent();
    delete window;
    server.reset();
  }

  // Catalogues switched again and again while their queries, damage checks and synchronisations
  // still run: every late result finds its screen gone and is dropped (ASan sees any touch of a
  // deleted screen), and the last catalogue ends up on screen, whole.
  void switchingCataloguesWhileWorkRuns() {
    openUploaded(QStringLiteral("Первый"));
    for (int i = 0; i < 30; ++i) ws()->store().Insert(ws()->currentGroup(), "Товар " + std::to_string(i), {});
    server->injectFault(FaultSpec{.kind = "delay", .count = 1000, .delayMs = 20});
    const QString first = ctl->path();
    const QString second = QDir(ctl->dir()).filePath(QStringLiteral("Второй.db"));
    for (int round = 0; round < 25; ++round) {
      QVERIFY(!ctl->open(round % 2 ? first : second));
      ws()->runSync(false, true);
      uitest::searchField(ws())->setText(QStringLiteral("товар"));
      ws()->reload();
      ws()->goPage(0);
      QTest::qWait(round % 5);  // some results arrive before the switch, most after it
    }
    QVERIFY(!ctl->open(first));
    QVERIFY(uitest::settle(ws()));
    QTRY_VERIFY(!ws()->isSyncing());
    QCOMPARE(ws()->foundCount(), 30);
    QTest::qWait(300);  // the late answers of the other screens arrive and are dropped
  }

  // The same price typed here and, later, on another computer: after the sync the status bar
  // says a typed edit was replaced, and the list puts it back as an undoable step.
  void aReplacedEditIsShownAndPutBack() {
    openUploaded(QStringLiteral("Каталог"));
    Store& here = ws()->store();
    int64_t id = here.Insert(ws()->currentGroup(), "Шанель", AttrMap{{"price", 1.0}}).value();
    ws()->runSync(false, true);
    QTRY_VERIFY(!ws()->isSyncing());
    QTemporaryDir otherDir;
    CloudCatalog catalog{here.CatalogUID(), "Каталог", "owner", 0, "", ""};
    Cloud cloud = NewCloud(server->baseURL(), server->login());
    auto path = DownloadFromCloud(cloud, otherDir.path().toStdString(), catalog, nullptr);
    QVERIFY(path);
    auto other = Open(*path).value();
    QVERIFY(here.SetAttr(id, "price", 5.0));
    QTest::qWait(5);
    int64_t otherGroup = other->Groups().value()[0].ID;
    auto page = other->Find(Query{.GroupID = otherGroup, .Limit = 10}, {}).value().Page;
    QCOMPARE(page.size(), size_t(1));
    QVERIFY(other->SetAttr(page[0].ID, "price", 7.0));
    QVERIFY(other->Sync(cloud, nullptr).second);

    auto* replaced = ws()->root()->findChild<QPushButton*>(QStringLiteral("replacedEditsButton"));
    QVERIFY(replaced && !replaced->isVisible());
    ws()->runSync(false, true);
    QTRY_VERIFY(!ws()->isSyncing());
    QTRY_VERIFY(replaced->isVisible());
    QCOMPARE(replaced->text(), QStringLiteral("1 правка заменена"));
    replaced->click();
    QDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = window->findChild<QDialog*>(QStringLiteral("replacedEditsDialog"))) != nullptr);
    auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("replacedEditsTable"));
    QTRY_COMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("5"));
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("7"));
    uitest::shoot(dialog, QStringLiteral("replaced-edits"));
    table->selectRow(0);
    dialog->findChild<QPushButton*>(QStringLiteral("putBackEdit"))->click();
    QTRY_COMPARE(table->rowCount(), 0);
    QTRY_VERIFY(!replaced->isVisible());
    auto price = [&] { return std::get<double>(*here.Find(Query{.GroupID = ws()->currentGroup(), .Limit = 10}, {})
                                                     .value().Page[0].Attrs.find("price")); };
    QCOMPARE(price(), 5.0);
    ws()->undoStack()->undo();
    QCOMPARE(price(), 7.0);
    ws()->undoStack()->redo();
    QCOMPARE(price(), 5.0);
    dialog->close();
  }

  void aRefusedLoginAsksAgainAndASuccessfulOneIsKept() {
    logins.loginWith(QStringLiteral("  Seller@Example.com "), QStringLiteral("неверно"));
    logins.loginWith(QStringLiteral("SELLER@example.com"), QString::fromUtf8(CloudServer::kPassword));
    bool followed = false;
    ctl->account()->loginDialog({}, [&] { followed = true; });
    QTRY_VERIFY(followed);
    QCOMPARE(logins.messages.size(), 2);
    QVERIFY(!logins.messages[1].isEmpty());  // the service's message, in red
    QCOMPARE(ctl->cfg().CloudEmail, std::string("seller@example.com"));  // as the service returned it
    QVERIFY(!ctl->cfg().CloudToken.empty());
    QVERIFY(configText().contains(QStringLiteral("\"cloud_email\": \"seller@example.com\"")));
    QVERIFY(configText().contains(QString::fromStdString(ctl->cfg().CloudToken)));  // no secret store here

    ctl->account()->logout();
    QVERIFY(ctl->cfg().CloudToken.empty());
    QVERIFY(!configText().contains(QStringLiteral("cloud_token")));
    QCOMPARE(ctl->cfg().CloudEmail, std::string("seller@example.com"));  // offered again next time
  }

  // The start screen's account button leads to a login and then to the cloud catalogues; the step
  // is drawn again with the account's name, and logging out through it draws it back.
  void theStartScreensAccountButtonLogsInAndOut() {
    ctl->start();
    auto accountButton = [this] {
      QWidget* step = uitest::visibleStep(window);
      return step ? step->findChild<QPushButton*>(QStringLiteral("accountButton")) : nullptr;
    };
    QCOMPARE(accountButton()->text(), QStringLiteral("Войти в аккаунт"));
    logins.loginWith(QStringLiteral("seller@example.com"), QString::fromUtf8(CloudServer::kPassword));
    accountButton()->click();
    QTRY_VERIFY(window->findChild<QDialog*>(QStringLiteral("cloudList")));
    QCOMPARE(logins.messages.size(), 1);
    QCOMPARE(accountButton()->text(), QStringLiteral("seller@example.com"));
    delete window->findChild<QDialog*>(QStringLiteral("cloudList"));

    accountButton()->click();
    auto* menu = accountButton()->findChild<QMenu*>();
    QVERIFY(menu);
    QAction* logout = uitest::menuAction(menu, QStringLiteral("Выйти из аккаунта"));
    QVERIFY(logout);
    logout->trigger();
    QVERIFY(ctl->cfg().CloudToken.empty());
    QCOMPARE(accountButton()->text(), QStringLiteral("Войти в аккаунт"));
  }

  // A shop's own service is named in the login dialog: only a safe address is taken, a login to
  // it keeps it in the configuration, and the next start uses it.
  void aServerTypedInTheLoginDialogIsUsedAndKept() {
    const QString unreachable = QStringLiteral("https://cloud.vemra.invalid");
    auto restart = [&] {
      ctl->closeCurrent();
      delete window;
      window = new QMainWindow;
      ctl = new Controller(window, dir->path(), unreachable.toStdString(), std::chrono::hours(1));
    };
    restart();
    auto answerWith = [&](const QString& server, const QString& password) {
      logins.answers.push_back([server, password](QDialog* d) {
        d->findChild<QLineEdit*>(QStringLiteral("email"))->setText(QString::fromUtf8(CloudServer::kEmail));
        d->findChild<QLineEdit*>(QStringLiteral("password"))->setText(password);
        d->findChild<QLineEdit*>(QStringLiteral("server"))->setText(server);
        d->accept();
      });
    };
    const QString own = QString::fromStdString(server->baseURL());
    const QString password = QString::fromUtf8(CloudServer::kPassword);
    answerWith(QStringLiteral("http://192.168.1.5:8080"), password);  // plain http to another machine
    answerWith(own + QStringLiteral("/"), QStringLiteral("неверно"));  // the right server, a wrong password
    answerWith(own + QStringLiteral("/"), password);
    bool followed = false;
    ctl->account()->loginDialog({}, [&] { followed = true; });
    QTRY_VERIFY(followed);
    QCOMPARE(logins.messages.size(), 3);
    QVERIFY(logins.messages[1].contains(QStringLiteral("https://")));
    QVERIFY(!logins.messages[2].isEmpty());
    QCOMPARE(ctl->account()->cloudBase(), server->baseURL());
    QVERIFY(configText().contains(QStringLiteral("\"cloud_base\": \"") + own + QStringLiteral("\"")));
    QVERIFY(ctl->account()->cloud().has_value());

    restart();
    QCOMPARE(ctl->account()->cloudBase(), server->baseURL());
    QVERIFY(ctl->account()->cloud().has_value());
    QVERIFY(ctl->account()->cloud()->Catalogs().has_value());  // the kept session is the own server's
  }

  void uploadSyncAndPendingChanges() {
    ctl->account()->setToken(server->login());
    openCatalogue(QStringLiteral("Парфюм"));
    QCOMPARE(button(), QStringLiteral("В облако"));
    uitest::shoot(window, QStringLiteral("cloud-button-upload"));
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const int uploadWidth = uitest::cloudButton(ws())->width();
    const QString before = QTime::currentTime().toString("HH:mm");
    ws()->cloudAction();  // confirmed by the answerer
    QCOMPARE(messages[0].title, QStringLiteral("Загрузить в облако?"));
    QVERIFY(messages[0].text.startsWith(QStringLiteral("Каталог «Парфюм» появится на сайте 127.0.0.1:")));
    QTRY_COMPARE(messages.size(), 2);
    QCOMPARE(messages[1].title, QStringLiteral("Каталог в облаке"));
    const QString after = QTime::currentTime().toString("HH:mm");  // the minute may turn meanwhile
    QVERIFY2(button() == QStringLiteral("Синхронизировано ") + before ||
                 button() == QStringLiteral("Синхронизировано ") + after,
             qPrintable(button()));
    uitest::shoot(window, QStringLiteral("cloud-button-synced"));

    // The texts that come and go with the synchronisations move nothing beside the button; before
    // the upload the button took no more room than its own text.
    auto* cloud = uitest::cloudButton(ws());
    auto places = [this] {
      QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // the layout as the next paint has it
      return QList<QRect>{uitest::searchField(ws())->geometry(), uitest::filterColumn(ws())->geometry(),
                          uitest::filterValue(ws())->geometry(), uitest::modeButton(ws())->geometry()};
    };
    const QList<QRect> synced = places();
    QVERIFY2(uploadWidth < cloud->width(), qPrintable(QStringLiteral("%1 %2").arg(uploadWidth).arg(cloud->width())));

    ws()->store().Insert(ws()->currentGroup(), "Новый", {});
    QVERIFY(uitest::settle(ws()));
    QCOMPARE(button(), QStringLiteral("Отправить (1)"));
    QCOMPARE(places(), synced);
    uitest::shoot(window, QStringLiteral("cloud-button-pending"));
    ws()->cloudAction();
    QCOMPARE(button(), QStringLiteral("Синхронизация…"));
    QCOMPARE(places(), synced);
    QTRY_VERIFY(button().startsWith(QStringLiteral("Синхронизировано ")));
    QCOMPARE(places(), synced);
    server->injectFault(FaultSpec{.kind = "bad_gateway", .count = 2});
    ws()->runSync(false, true);
    QTRY_VERIFY(!ws()->isSyncing());
    QCOMPARE(button(), QStringLiteral("Нет связи — повторить"));
    QCOMPARE(places(), synced);
  }

  void theCloudListOpensOrDownloads() {
    openUploaded(QStringLiteral("Местный"));
    // A second catalogue, only in the cloud.
    Cloud cloud = *ctl->account()->cloud();
    QVERIFY(cloud.CreateCatalog("f00d", "Чужой").has_value());

    messages.clear();
    ctl->account()->cloudCatalogsDialog();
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
    openUploaded(QStringLiteral("Связь"));
    messages.clear();

    server->injectFault(FaultSpec{.kind = "bad_gateway", .count = 2});
    ws()->runSync(false, true);  // automatic: only the button
    QTRY_VERIFY(!ws()->isSyncing());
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
    openUploaded(QStringLiteral("Сессия"));
    server->expireTokens();
    server->clearRequests();
    logins.loginWith(QString::fromUtf8(CloudServer::kEmail), QString::fromUtf8(CloudServer::kPassword));
    ws()->runSync(false, true);  // even a quiet run asks for the login
    QTRY_COMPARE(logins.messages.size(), 1);
    QCOMPARE(logins.messages[0], QStringLiteral("Вход истёк — войдите ещё раз."));
    QTRY_VERIFY(button().startsWith(QStringLiteral("Синхронизировано ")));
    // The first run was refused; only a repeated run after the login gets its changes answered.
    int refused = 0, answered = 0;
    for (const auto& r : server->requests()) {
      if (r["path"].get<std::string>().find("/changes") == std::string::npos) continue;
      (r["status"] == 200 ? answered : refused)++;
    }
    QCOMPARE(refused, 1);
    QCOMPARE(answered, 1);
  }

  // The old workspace's failed run reports back while that workspace still exists (its deletion
  // is queued behind the result): a report for a screen that is no longer on show says nothing.
  void aResultForAReplacedWorkspaceChangesNothing() {
    openUploaded(QStringLiteral("Первый"));
    server->injectFault(FaultSpec{.kind = "bad_gateway", .count = 10});
    auto saved = runBackground;
    std::function<void()> held;
    runBackground = [&](std::function<void()> fn) { held = std::move(fn); };
    QPointer<Workspace> old = ws();
    old->runSync(false, false);  // by the user: a failure would show a dialog
    runBackground = saved;
    QVERIFY(held);
    messages.clear();
    held();  // the run fails and queues its report
    QVERIFY(!ctl->open(QDir(ctl->dir()).filePath(QStringLiteral("Второй.db"))));
    QVERIFY(old);  // still there when its report is handled
    QVERIFY(uitest::settle(ws()));
    QVERIFY(!old);
    QVERIFY2(messages.isEmpty(), messages.isEmpty() ? "" : qPrintable(messages[0].text));
    QCOMPARE(button(), QStringLiteral("В облако"));
  }

  // Rows pulled by a run show at once: a new column in the header, a new group among the tabs.
  void pulledColumnsAndGroupsShowWithoutAReopen() {
    openUploaded(QStringLiteral("Обмен"));
    std::string group = ws()->store().Groups().value()[0].UID;
    SyncBatch elsewhere;
    int64_t now = nowMS();
    elsewhere.Groups.push_back({"remote-group", "Уходовая косметика", "", 5, now, false});
    elsewhere.Fields.push_back({"remote-field", group, "shade", "Оттенок", "text", "", false, false, {}, "", 50, now, false});
    QVERIFY(ctl->account()->cloud()->Push(ws()->store().CatalogUID(), elsewhere).has_value());

    ws()->runSync(false, true);
    QTRY_VERIFY(!ws()->isSyncing());
    QStringList titles;
    for (int c = 0; c < ws()->model()->columnCount(); ++c) {
      titles << ws()->model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    QVERIFY2(titles.contains(QStringLiteral("Оттенок")), qPrintable(titles.join(", ")));
    bool tabShown = false;
    for (auto* t : ws()->root()->findChildren<QPushButton*>()) {
      tabShown |= t->text().startsWith(QStringLiteral("Уходовая косметика"));
    }
    QVERIFY(tabShown);
  }

  // Codes given out on two computers while apart: the button says how many repeat until they don't.
  void repeatedCodesAreShownUntilFixed() {
    openUploaded(QStringLiteral("Коды"));
    int64_t mine = ws()->store().Insert(ws()->currentGroup(), "Здесь", AttrMap{{"code", std::string("00001")}}).value();
    SyncBatch elsewhere;
    elsewhere.Products.push_back({"there", ws()->store().Groups().value()[0].UID, "Там",
                                  AttrMap{{"code", std::string("00001")}}, nowMS(), nowMS(), false});
    QVERIFY(ctl->account()->cloud()->Push(ws()->store().CatalogUID(), elsewhere).has_value());
    ws()->runSync(false, true);
    QTRY_VERIFY(!ws()->isSyncing());
    QVERIFY2(button().endsWith(QStringLiteral(" · повторяются коды: 1")), qPrintable(button()));
    QVERIFY(ws()->store().SetAttr(mine, "code", std::string("00002")).has_value());
    ws()->updateCloudBtn();
    QVERIFY2(!button().contains(QStringLiteral("повторяются")), qPrintable(button()));
  }

  void automaticRunsComeOnTheirOwn() {
    delete window;
    makeProgram(dir->path(), std::chrono::milliseconds(300));
    openUploaded(QStringLiteral("Авто"));
    ws()->store().Insert(ws()->currentGroup(), "Новый", {});
    QTRY_COMPARE(ws()->store().PendingCount(), int64_t(0));
  }

  // Run under a session bus with an unlocked keyring (see tests/CMakeLists.txt).
  void theTokenLivesInTheSecretStoreWhenThereIsOne() {
    if (qEnvironmentVariableIsEmpty("VEMRA_TEST_KEYRING")) QSKIP("needs a session bus with a keyring");
    logins.loginWith(QString::fromUtf8(CloudServer::kEmail), QString::fromUtf8(CloudServer::kPassword));
    bool done = false;
    ctl->account()->loginDialog({}, [&] { done = true; });
    QTRY_VERIFY(done);
    std::string token = ctl->cfg().CloudToken;
    QVERIFY(!token.empty());
    QVERIFY(!configText().contains(QStringLiteral("cloud_token")));
    QVERIFY(!configText().contains(QString::fromStdString(token)));

    // A new start reads it back from the store.
    delete window;
    makeProgram(dir->path());
    QCOMPARE(ctl->cfg().CloudToken, token);
    ctl->account()->logout();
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
