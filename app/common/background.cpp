#include "app/common/background.h"

#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMetaObject>
#include <QProgressBar>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

#include "app/theme/dark_theme.h"

namespace vemra::ui {

namespace {
std::atomic<int> unfinished{0};
}  // namespace

int unfinishedTasks() { return unfinished.load(); }

std::function<void()> countedTask(std::function<void()> fn) {
  ++unfinished;
  // Counted down when the task is destroyed, run or not: a pool that ends drops what it never ran.
  auto done = std::shared_ptr<void>(nullptr, [](void*) { --unfinished; });
  return [fn = std::move(fn), done = std::move(done)] { fn(); };
}

std::function<void(std::function<void()>)> runBackground = [](std::function<void()> fn) {
  // A pool of the program's own: Qt paints large areas with the threads of its global pool and
  // waits for them, so a long task there (loading a million products, the damage check) would
  // hold up every frame of the window until it ends. Owned by the application, which waits for
  // the tasks when it ends.
  static QThreadPool* pool = new QThreadPool(QCoreApplication::instance());
  pool->start(countedTask(std::move(fn)));
};

namespace {

QThreadPool* inOrderPool() {
  // One thread: the pool takes tasks of equal priority first come, first served. Owned by the
  // application, which waits for the tasks when it ends.
  static QThreadPool* pool = [] {
    auto* one = new QThreadPool(QCoreApplication::instance());
    one->setMaxThreadCount(1);
    return one;
  }();
  return pool;
}

}  // namespace

void runInOrder(std::function<void()> fn) { inOrderPool()->start(countedTask(std::move(fn))); }

void finishInOrder() { inOrderPool()->waitForDone(); }

void runWhenIdle(std::function<void(std::stop_token)> fn) {
  // A pool of its own whose threads the system runs only on a processor nothing else wants
  // (SCHED_IDLE): reading a whole catalogue right after it opens would otherwise take a core away
  // from the user's first paste or import on a two-core machine. Set when the pool starts its
  // threads, as an unprivileged thread cannot raise its priority back once lowered.
  // The program's end waits for these tasks, and a busy machine may give them no processor at
  // all: they are asked to stop first (the application's destroyed comes before its children go).
  static std::stop_source ending;
  static QThreadPool* pool = [] {
    auto* idle = new QThreadPool(QCoreApplication::instance());
    idle->setThreadPriority(QThread::IdlePriority);
    QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] { ending.request_stop(); });
    return idle;
  }();
  pool->start(countedTask([fn = std::move(fn), stop = ending.get_token()] { fn(stop); }));
}

void runLater(QObject* context, std::function<void()> fn) { QTimer::singleShot(0, context, std::move(fn)); }

void postToUi(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

namespace {

// Ignores Escape and the window's close button: the work decides when the dialog goes.
class BusyDialog : public QDialog {
 public:
  using QDialog::QDialog;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(e);
  }
  void reject() override {}
};

}  // namespace

QDialog* busy(QWidget* window, const QString& message) {
  auto* dialog = new BusyDialog(window);
  dialog->setWindowTitle(message);
  dialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  dialog->setModal(true);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(themePadding * 2, themePadding * 2, themePadding * 2, themePadding * 2);
  auto* bar = new QProgressBar(dialog);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  layout->addWidget(bar);
  dialog->setFixedWidth(320);
  dialog->show();
  return dialog;
}

}  // namespace vemra::ui
