/*
 * Builds a widget that offers a new empty catalogue, an example or those found on disk, and hands
 * the chosen path to the controller's open. An empty catalogue's path goes there at once. The
 * example is first made here: its store is opened, given a group, seeded in the background and
 * closed, and only then is its path passed on. The background job posts its progress and its
 * outcome to the UI thread, where the widgets are touched.
 */
#include "app/onboarding/start_screen.h"

#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app/background.h"
#include "app/app/controller.h"
#include "app/app/fmt.h"
#include "app/workspace/workspace.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "core/catalogs/catalogs.h"

namespace vemra::ui {

startScreen::startScreen(controller* ctl, std::function<void()> back) : ctl_(ctl) {
  setObjectName(QStringLiteral("startScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setAlignment(Qt::AlignCenter);
  auto* column = new QWidget;
  column->setFixedWidth(520);
  auto* box = new QVBoxLayout(column);
  box->setSpacing(themePadding * 2);

  auto* title = new QLabel(QStringLiteral("Вемра"));
  QFont big = title->font();
  big.setPointSize(26);
  big.setBold(true);
  title->setFont(big);
  title->setAlignment(Qt::AlignCenter);
  box->addWidget(title);

  auto* create = new QPushButton(themeIcon("contentAdd"), QStringLiteral("Создать каталог"));
  setImportance(create, Importance::High);
  connect(create, &QPushButton::clicked, this, [this] { createEmpty(); });
  box->addWidget(create);
  auto* example = new QPushButton(themeIcon("visibility"), QStringLiteral("Быстрый пример"));
  connect(example, &QPushButton::clicked, this, [this] { createExample(); });
  box->addWidget(example);

  auto catalogs = ListCatalogs(ctl_->dir().toStdString());
  // A folder that can't be listed and one without catalogues look alike here: the whole section is
  // left out.
  if (catalogs && !catalogs->empty()) {
    auto* label = new QLabel(QStringLiteral("Открыть каталог"));
    setImportance(label, Importance::Low);
    box->addWidget(label);
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("catalogList"));
    for (const auto& c : *catalogs) {
      // The file clock's time is converted to the system clock and cut to whole seconds, which Qt
      // then shows in local time.
      auto when = QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(c.Modified).time_since_epoch()).count());
      auto* item = new QListWidgetItem(QStringLiteral("%1   ·   %2").arg(QString::fromStdString(c.Name),
                                                                     when.toString(QStringLiteral("dd.MM.yyyy HH:mm"))));
      item->setData(Qt::UserRole, QString::fromStdString(c.Path));
      list->addItem(item);
    }
    // Room for at most six rows of 36 pixels, plus 8: three catalogues give 116, ten give 224 and
    // the rest are scrolled to.
    list->setFixedHeight(std::min(6, list->count()) * 36 + 8);
    connect(list, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { ctl_->open(item->data(Qt::UserRole).toString()); });
    connect(list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { ctl_->open(item->data(Qt::UserRole).toString()); });
    box->addWidget(list);
  }
  // An empty function means there is nothing to go back to, and calling one would throw, so the
  // button exists only when it is set.
  if (back) {
    auto* backBtn = new QPushButton(themeIcon("arrowBack"), QStringLiteral("Назад к таблице"));
    setImportance(backBtn, Importance::Low);
    connect(backBtn, &QPushButton::clicked, this, [back] { back(); });
    box->addWidget(backBtn);
  }
  outer->addWidget(column);
}

void startScreen::createEmpty() {
  auto free = FreeCatalogPath(ctl_->dir().toStdString(), "Мой каталог");
  if (!free) {
    showError(ctl_->window(), QString::fromStdString(free.error().text()));
    return;
  }
  ctl_->open(QString::fromStdString(free->Path));
}

void startScreen::createExample() {
  auto free = FreeCatalogPath(ctl_->dir().toStdString(), "Пример");
  if (!free) {
    showError(ctl_->window(), QString::fromStdString(free.error().text()));
    return;
  }
  std::string path = free->Path;
  auto opened = Open(path);
  if (!opened) {
    showError(ctl_->window(), QString::fromStdString(opened.error().text()));
    return;
  }
  // Shared, because the background job has to keep the store alive after this method has returned.
  std::shared_ptr<Store> st(std::move(*opened));
  auto group = st->CreateGroup("Пример", "example");
  if (!group) {
    showError(ctl_->window(), QString::fromStdString(group.error().text()));
    return;
  }
  (void)st->SetSetting("last_group", std::to_string(*group));

  // A modal progress dialog that the user can't close; the seeding runs in the background.
  auto* dialog = busy(ctl_->window(), QStringLiteral("Создаю пример…"));
  auto* bar = dialog->findChild<QProgressBar*>();
  bar->setRange(0, static_cast<int>(exampleCount));
  bar->setTextVisible(true);
  bar->setFormat(QStringLiteral("%v из %m"));
  // Turns null if the dialog is destroyed before the job ends, so the steps posted back check it
  // first.
  QPointer<QDialog> guard(dialog);
  controller* ctl = ctl_;
  int64_t groupID = *group;
  // Everything is captured by value and this screen is not among it, so the job doesn't need the
  // screen to stay alive.
  runBackground([st, groupID, guard, ctl, path] {
    auto seeded = st->SeedExample(groupID, exampleCount, [guard](int64_t n) {
      onUiThread(guard, [guard, n] {
        if (auto* bar = guard ? guard->findChild<QProgressBar*>() : nullptr) bar->setValue(static_cast<int>(n));
      });
    });
    (void)st->Close();
    // Posted after the job has closed its store, so the file is opened afresh or deleted only once
    // the seeding is over.
    onUiThread(ctl, [guard, ctl, path, seeded] {
      if (guard) guard->deleteLater();
      // A partly filled example is not kept: the error is shown, the file deleted and nothing
      // opened.
      if (!seeded) {
        showError(ctl->window(), QString::fromStdString(seeded.error().text()));
        (void)DeleteCatalog(path);
        return;
      }
      ctl->open(QString::fromStdString(path));
    });
  });
}

}  // namespace vemra::ui
