/*
 * Leads the user to a catalogue through a chain of screens, each drawn by stepScreen and handed
 * out through screenReady. Every step stores in current_ a closure that draws it again, and a step
 * that leads to another passes a copy of that closure on as the way back. Choices travel forward
 * as parameters and captured callbacks, while facts_ holds the account and the entry mode. The
 * chain ends in createCatalog, which makes the file and emits openRequested, or in
 * importRequested, which leaves the import to the receiver.
 */
#include "app/onboarding/onboarding.h"

#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <memory>

#include "app/common/background.h"
#include "app/common/fmt.h"
#include "app/dialogs/message.h"
#include "app/theme/dark_theme.h"
#include "app/theme/icons.h"
#include "app/widgets/elided_button.h"
#include "app/widgets/tap_card.h"
#include "app/widgets/top_bar.h"
#include "core/catalogs/catalogs.h"

namespace vemra::ui {

namespace {

// The file clock's epoch is not fixed by the standard, so the time goes through to_sys before it
// is counted in seconds since 1970; fractions of a second are dropped. Both texts go into one arg
// call because a chained second call would also replace a "%2" that happens to stand in the
// catalogue's name.
QString catalogLabel(const CatalogInfo& c) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(c.Modified).time_since_epoch())
                  .count();
  return QStringLiteral("%1   ·   %2")
      .arg(QString::fromStdString(c.Name),
           QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("dd.MM.yyyy HH:mm")));
}

QLabel* subdued(const QString& text) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  setImportance(label, Importance::Low);
  return label;
}

QWidget* twoCards(TapCard* left, TapCard* right) {
  auto* row = new QWidget;
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(themePadding);
  box->addWidget(left);
  box->addWidget(right);
  return row;
}

TapCard* card(const char* icon, const QString& title, const QString& subtitle, std::function<void()> onTap) {
  return new TapCard(themeIcon(icon), title, subtitle, std::move(onTap), cardWidth, cardHeight);
}

// Makes the example catalogue under a modal progress dialog, off the window's thread. It is built
// under a hidden name and appears whole or not at all; `done` gets its path on the UI thread, and
// is not called when the making failed (the error is shown).
void buildExampleWithProgress(QWidget* window, std::string dir, std::string name, std::string group, std::string preset,
                              std::function<void(QString)> done) {
  auto* dialog = busy(window, QStringLiteral("Создаю пример…"));
  dialog->setFixedWidth(380);
  auto* bar = dialog->findChild<QProgressBar*>();
  // The range is the number of products, so the running count that SeedExample reports can be set
  // as the bar's value without scaling.
  bar->setRange(0, static_cast<int>(exampleCount));
  bar->setValue(0);
  auto* label = new QLabel(QStringLiteral("%1 товаров парфюма — пара секунд").arg(fmtInt(exampleCount)));
  // The cast is unchecked: it relies on busy giving its dialog a QVBoxLayout, and must change
  // together with that layout. Index 0 puts the text above whatever the dialog already holds.
  static_cast<QVBoxLayout*>(dialog->layout())->insertWidget(0, label);
  // Either widget may be destroyed while the worker runs. These pointers turn null when that
  // happens, so the closures queued for the UI thread can test them where a raw pointer would
  // dangle.
  QPointer<QDialog> guard(dialog);
  QPointer<QWidget> shown(window);
  runBackground([dir = std::move(dir), name = std::move(name), group = std::move(group), preset = std::move(preset),
                 guard, shown, done = std::move(done)] {
    // A failure to create the group or to seed it is returned from this callback and comes out of
    // BuildCatalog in built, so the one check further down covers every stage.
    auto built = BuildCatalog(dir, name, [&](Store& st) -> Status {
      auto groupID = st.CreateGroup(group, preset);
      if (!groupID) return std::unexpected(groupID.error());
      return st.SeedExample(*groupID, exampleCount, [guard](int64_t n) {
        // Runs for each count reported, on the UI thread because widgets may be touched only
        // there. The bar is looked up anew each time, since the dialog can be gone by then.
        onUiThread(guard, [guard, n] {
          if (auto* b = guard ? guard->findChild<QProgressBar*>() : nullptr) b->setValue(static_cast<int>(n));
        });
      });
    });
    // The result is handled on the UI thread in either case: the progress dialog is dismissed
    // first, then the error is shown or done receives the new file's path.
    onUiThread(shown, [guard, shown, built, done] {
      if (guard) guard->deleteLater();
      if (!built) {
        showError(shown, userText(built.error()));
        return;
      }
      done(QString::fromStdString(built->Path));
    });
  });
}

}  // namespace

QLabel* bigTitle(const QString& text) {
  auto* label = new QLabel(text);
  label->setFont(titleFont(label->font()));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

Onboarding::Onboarding(QString dir, QObject* parent) : QObject(parent), dir_(std::move(dir)) {}

// An empty back function is what stepScreen takes as "no back button", so without withBack the
// start screen offers no way out to the table.
void Onboarding::showStart(const OnboardingFacts& facts, bool withBack) {
  facts_ = facts;
  std::function<void()> back;
  if (withBack) back = [this] { emit backRequested(); };
  showStartScreen(std::move(back));
}

// Takes in changed facts, such as another account, and draws the step the user is on instead of
// returning to the start. Before the first screen was shown current_ is empty, and only the facts
// are kept.
void Onboarding::redraw(const OnboardingFacts& facts) {
  facts_ = facts;
  if (current_) current_();
}

// Builds a whole new screen on every call: a top bar with back, account and open buttons, and the
// step's content centred below it. The screen has no parent when it is emitted, so the receiver of
// screenReady has to place it and takes over its lifetime. The account label and the catalogue
// list are read here, which is why a change in either needs a redraw.
QWidget* Onboarding::stepScreen(std::function<void()> back, const QString& backLabel, const QString& title,
                                const QString& subtitle, QWidget* content, const QString& footnote) {
  auto* screen = new QWidget;
  screen->setObjectName(QStringLiteral("stepScreen"));
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* bar = new TopBar;
  auto* top = bar->row();
  if (back) {
    auto* backBtn = new QPushButton(themeIcon("arrowBack"), backLabel);
    backBtn->setObjectName(QStringLiteral("backButton"));
    setImportance(backBtn, Importance::Low);
    QObject::connect(backBtn, &QPushButton::clicked, screen, [back] { back(); });
    top->addWidget(backBtn);
  }
  top->addStretch(1);

  bool loggedIn = !facts_.accountEmail.isEmpty();
  auto* account =
      new ElidedButton(themeIcon("account"), loggedIn ? facts_.accountEmail : QStringLiteral("Войти в аккаунт"));
  account->setObjectName(QStringLiteral("accountButton"));
  setImportance(account, Importance::Low);
  QObject::connect(account, &QPushButton::clicked, screen, [this, account] { emit accountRequested(account); });
  top->addWidget(account);

  auto catalogs = ListCatalogs(dir_.toStdString());
  // A folder that cannot be listed is treated like an empty one: the button is left out and no
  // error is shown.
  if (catalogs && !catalogs->empty()) {
    auto* openBtn = new QPushButton(themeIcon("folderOpen"), QStringLiteral("Войти в существующий каталог"));
    openBtn->setObjectName(QStringLiteral("openButton"));
    std::vector<CatalogInfo> list = *catalogs;  // taken now: a file added later shows at the next drawing
    // The menu is made on each click and deletes itself on closing. Its actions carry the path by
    // value, so they do not depend on the list once the menu is built.
    QObject::connect(openBtn, &QPushButton::clicked, screen, [this, openBtn, list] {
      auto* menu = new QMenu(openBtn);
      menu->setAttribute(Qt::WA_DeleteOnClose);
      for (const auto& c : list) {
        QString path = QString::fromStdString(c.Path);
        menu->addAction(catalogLabel(c), this, [this, path] { emit openRequested(path); });
      }
      menu->popup(openBtn->mapToGlobal(QPoint(0, openBtn->height())));
    });
    top->addWidget(openBtn);
  }
  outer->addWidget(bar);

  auto* middle = new QWidget;
  auto* box = new QVBoxLayout(middle);
  box->setSpacing(themePadding);
  // This stretch and the equal one after the content share the spare height, which keeps the block
  // in the vertical middle.
  box->addStretch(1);
  box->addWidget(bigTitle(title));
  if (!subtitle.isEmpty()) box->addWidget(subdued(subtitle));
  box->addWidget(new QLabel);
  box->addWidget(content, 0, Qt::AlignHCenter);
  if (!footnote.isEmpty()) {
    box->addWidget(new QLabel);
    box->addWidget(subdued(footnote));
  }
  box->addStretch(1);
  outer->addWidget(middle, 1);
  // Set before the signal, so a receiver already finds the new screen in place. createCatalog
  // later asks it for the top-level window to parent its dialogs.
  screen_ = screen;
  emit screenReady(screen);
  return screen;
}

void Onboarding::showStartScreen(std::function<void()> back) {
  current_ = [this, back] { showStartScreen(back); };
  // A copy, because current_ is overwritten as soon as the next step is drawn, while the cards
  // must still lead back to this one.
  auto self = current_;
  auto* create = card("folderNew", QStringLiteral("Создать каталог"),
                      QStringLiteral("Ваша таблица товаров: с нуля или из файла Excel"),
                      [this, self] { showTemplateStep(self); });
  auto* example = card("visibility", QStringLiteral("Быстрый пример"),
                       QStringLiteral("%1 товаров парфюма — посмотреть, как всё работает. Удаляется одной кнопкой")
                           .arg(fmtInt(exampleCount)),
                       [this, self] {
                         // The example skips the template and fill steps. It asks for the entry
                         // mode only if none is known yet, and back from that question returns
                         // here.
                         withMode(self, [this] { createCatalog(QStringLiteral("Пример"), "example", true); });
                       });
  stepScreen(back, QStringLiteral("Назад к таблице"), QStringLiteral("С чего начнём?"),
             QStringLiteral("Каталог — это ваша таблица товаров, как книга Excel"), twoCards(create, example), {});
}

void Onboarding::showTemplateStep(std::function<void()> back) {
  current_ = [this, back] { showTemplateStep(back); };
  auto self = current_;
  // The name and the preset are fixed together here and carried on unchanged: "perfume" for this
  // card, an empty preset for the free table, which createCatalog turns into its default group.
  auto* perfume = card("file", QStringLiteral("Парфюм"),
                       QStringLiteral("Бренд, объём, тестер, отливант — заполнятся сами из названия"),
                       [this, self] { showFillStep(QStringLiteral("Парфюм"), "perfume", self); });
  auto* free = card("grid", QStringLiteral("Свободная таблица"),
                    QStringLiteral("Только название, код и цена — остальные колонки добавите сами"),
                    [this, self] { showFillStep(QStringLiteral("Мои товары"), "", self); });
  stepScreen(back, QStringLiteral("Назад"), QStringLiteral("Какой каталог создаём?"),
             QStringLiteral("Свои колонки можно добавить в любой момент"), twoCards(perfume, free),
             QStringLiteral("Скоро: косметика, одежда, электроника…"));
}

// The import card emits the preset alone and asks for no entry mode here. The empty table always
// goes through the mode choice, even when a mode is already known, and creates the catalogue after
// it.
void Onboarding::showFillStep(const QString& name, const std::string& preset, std::function<void()> back) {
  current_ = [this, name, preset, back] { showFillStep(name, preset, back); };
  auto self = current_;
  auto* excel = card("upload", QStringLiteral("Загрузить из Excel"),
                     QStringLiteral("Перетащите файл — колонки и товары распознаются сами"),
                     [this, preset] { emit importRequested(preset); });
  auto* empty = card("documentCreate", QStringLiteral("Начать с пустой таблицы"),
                     QStringLiteral("Вносите товары вручную — прямо в таблице или через карточку"),
                     [this, name, preset, self] {
                       showModeChoice([this, name, preset] { createCatalog(name, preset, false); }, self);
                     });
  QString templ = preset == "perfume" ? QStringLiteral("Парфюм") : QStringLiteral("Свободная таблица");
  stepScreen(back, QStringLiteral("Назад"), QStringLiteral("Как наполним каталог?"),
             QStringLiteral("Шаблон: ") + templ, twoCards(excel, empty), {});
}

void Onboarding::showModeChoice(std::function<void()> then, std::function<void()> back) {
  current_ = [this, then, back] { showModeChoice(then, back); };
  // The mode is stored and announced before then runs, so whatever follows, such as opening the
  // new catalogue, comes after the receivers have heard of the choice.
  auto choose = [this, then](const char* mode) {
    facts_.mode = mode;
    emit modeChosen(facts_.mode);
    then();
  };
  auto* excel = card("grid", QStringLiteral("Как в Excel"),
                     QStringLiteral("Пишете прямо в ячейках таблицы. Enter — следующая строка"),
                     [choose] { choose("excel"); });
  auto* cards = card("documentCreate", QStringLiteral("Через карточку товара"),
                     QStringLiteral("Как карточка товара в привычных учётных программах: нажали на товар — заполнили "
                                    "окно"),
                     [choose] { choose("cards"); });
  stepScreen(back, QStringLiteral("Назад"), QStringLiteral("Как удобнее вносить товары?"),
             QStringLiteral("Товары и колонки одни и те же — меняется только способ ввода"), twoCards(excel, cards),
             QStringLiteral("Переключить можно в любой момент кнопкой «Ввод» вверху таблицы"));
}

// With a mode known, then runs at once and back is not used; otherwise both are handed to the mode
// screen, which calls then after the choice.
void Onboarding::withMode(std::function<void()> back, std::function<void()> then) {
  if (!facts_.mode.empty()) {
    then();
    return;
  }
  showModeChoice(std::move(then), std::move(back));
}

void Onboarding::createCatalog(const QString& name, const std::string& preset, bool seed) {
  QWidget* window = screen_ ? screen_->window() : nullptr;
  // The preset decides the first group's name: "perfume" gives "Парфюм", "example" gives "Пример",
  // and anything else, the empty preset included, gives "Мои товары".
  std::string group = preset == "perfume" ? "Парфюм" : preset == "example" ? "Пример" : "Мои товары";
  if (seed) {
    // Seeding ends long after this method has returned, so the callback holds a guarded pointer.
    // If the object is gone by then, the catalogue stays on disk and no signal is sent.
    QPointer<Onboarding> self(this);
    buildExampleWithProgress(window, dir_.toStdString(), name.toStdString(), group, preset, [self](QString path) {
      if (self) emit self->openRequested(path);
    });
    return;
  }
  // An unseeded catalogue is made directly on the calling thread. It comes back open and is closed
  // before its path is announced, so the receiver opens the file itself, just as it does for the
  // example.
  auto created = CreateCatalog(dir_.toStdString(), name.toStdString(), group, preset);
  if (!created) {
    showError(window, userText(created.error()));
    return;
  }
  (void)created->Opened->Close();
  emit openRequested(QString::fromStdString(created->Path));
}

}  // namespace vemra::ui
