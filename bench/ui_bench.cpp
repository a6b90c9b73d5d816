// The program's screen on the 50 000-product example (--products=N sets another size), offscreen:
// opening the catalogue, a keystroke in the draft name, the next page, a search and deleting a
// product, each until it is on screen. Beside them, the bare Find of the same query, so the cost of
// the screen itself shows. `longest_window_turn_ms` is the longest the window's thread was busy
// at once (one turn of its event loop, or a call it made itself): what the user feels as a stall.
// `longest_window_turn_cpu_ms` is the most processor time one turn took: on a busy machine the
// difference between the two is the time other threads had the processor. The example is made
// once beside the program (example-N.db) and each run works on a copy.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QTableView>
#include <QTemporaryDir>
#include <QUndoStack>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/app/controller.h"
#include "app/theme/dark_theme.h"
#include "app/widgets/cell_entry.h"
#include "app/workspace/table.h"
#include "app/workspace/workspace.h"
#include "bench/products_flag.h"
#include "core/store/store.h"

namespace {

using namespace vemra;
using namespace vemra::ui;

int64_t catalogueSize = 50000;

// The longest stretch the window's thread spent in one event-loop turn or one direct call since
// the last reset.
double longestTurnMs = 0;
double longestTurnCpuMs = 0;

// The processor time the calling thread has had.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class Fn>
void timedTurn(Fn&& fn) {
  QElapsedTimer t;
  double cpuBefore = threadCpuMs();
  t.start();
  fn();
  longestTurnCpuMs = std::max(longestTurnCpuMs, threadCpuMs() - cpuBefore);
  longestTurnMs = std::max(longestTurnMs, static_cast<double>(t.nsecsElapsed()) / 1e6);
}

// The example of catalogueSize products, made once beside the program and kept for later runs.
std::string cachedExample() {
  std::filesystem::path dir = VEMRA_BENCH_DATA_DIR;
  std::string path = (dir / ("example-" + std::to_string(catalogueSize) + ".db")).string();
  if (std::filesystem::exists(path)) return path;
  // Made under another name and renamed when complete, so an interrupted run leaves no half file.
  std::string partial = path + ".partial";
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(partial + end);
  std::fprintf(stderr, "making the %lld-product example in %s (once)...\n", static_cast<long long>(catalogueSize),
               path.c_str());
  {
    auto made = std::move(Open(partial).value());
    int64_t g = made->CreateGroup("Пример", "example").value();
    if (!made->SeedExample(g, catalogueSize, nullptr) || !made->Close()) std::abort();
  }
  std::filesystem::rename(partial, path);
  return path;
}

struct Fixture {
  QTemporaryDir dir;
  QString path;
  QMainWindow window;
  Controller* ctl;

  Fixture() {
    QDir().mkpath(dir.filePath("catalogs"));
    path = dir.filePath("catalogs/Пример.db");
    // The runs change the catalogue (a setting, undone deletions): each works on a copy.
    std::filesystem::copy_file(cachedExample(), path.toStdString());
    window.resize(1200, 760);
    ctl = new Controller(&window, dir.path());
    // As the program starts when no catalogue was open last: the start screen on show and
    // painted, from where the catalogue is opened.
    ctl->start();
    window.show();
    QApplication::setActiveWindow(&window);
    QCoreApplication::processEvents();
  }
};

// Made on first use and destroyed before the QApplication: widgets must not outlive it.
std::unique_ptr<Fixture> shared;

Fixture& fixture() {
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

// One turn of the window's event loop. One that found nothing to do is followed by a short rest,
// as the program's event loop sleeps until an event comes: a thread spinning here would take a
// processor from the load and, on a busy machine, lose the scheduler's preference for a thread
// that wakes after sleeping.
void oneTurn() {
  QElapsedTimer t;
  t.start();
  timedTurn([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
  if (t.nsecsElapsed() < 100000) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// Processes events until the workspace shows the page of its latest query.
void waitShown(Workspace* ws, int64_t seq) {
  QElapsedTimer guard;
  guard.start();
  while (ws->querySeq() == seq && guard.elapsed() < 100) oneTurn();  // a query starts
  bool shown = false;
  auto c = QObject::connect(ws, &Workspace::pageShown, [&] { shown = true; });
  while (!shown && guard.elapsed() < 60000) oneTurn();
  QObject::disconnect(c);
  timedTurn([&] { ws->root()->findChild<QTableView*>("productTable")->viewport()->repaint(); });  // the frame the user sees
}

void BM_OpenCatalogue(benchmark::State& state) {
  auto& f = fixture();
  longestTurnMs = 0;
  longestTurnCpuMs = 0;
  for (auto _ : state) {
    timedTurn([&] { f.ctl->open(f.path); });
    waitShown(f.ctl->ws(), 0);
  }
  state.counters["longest_window_turn_ms"] = longestTurnMs;
  state.counters["longest_window_turn_cpu_ms"] = longestTurnCpuMs;
}

// Deleting the newest product and the page following; undone outside the timing.
void BM_DeleteProduct(benchmark::State& state) {
  auto& f = fixture();
  f.ctl->open(f.path);
  Workspace* ws = f.ctl->ws();
  waitShown(ws, 0);
  longestTurnMs = 0;
  for (auto _ : state) {
    if (ws->page().empty()) {
      state.SkipWithError("no product");
      return;
    }
    Product first = ws->page().front();
    int64_t seq = ws->querySeq();
    timedTurn([&] { ws->deleteProduct(first); });
    waitShown(ws, seq);
    state.PauseTiming();
    seq = ws->querySeq();
    ws->undoStack()->undo();
    waitShown(ws, seq);
    state.ResumeTiming();
  }
  state.counters["longest_window_turn_ms"] = longestTurnMs;
}

void BM_DraftKeystroke(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ctl->ws()) f.ctl->open(f.path);
  Workspace* ws = f.ctl->ws();
  ws->editCell(0, 0);
  QCoreApplication::processEvents();
  auto* entry = qobject_cast<CellEntry*>(QApplication::focusWidget());
  if (!entry) {
    state.SkipWithError("no entry");
    return;
  }
  entry->setText(QStringLiteral("шанель блю 100 "));
  const QString keys = QStringLiteral("тестер");
  int i = 0;
  for (auto _ : state) {
    QChar ch = keys[i++ % keys.size()];
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(entry, &press);
    ws->root()->findChild<QTableView*>("productTable")->viewport()->repaint();
    state.PauseTiming();
    if (i % keys.size() == 0) entry->setText(QStringLiteral("шанель блю 100 "));
    state.ResumeTiming();
  }
}

void BM_NextPage(benchmark::State& state) {
  auto& f = fixture();
  f.ctl->open(f.path);
  Workspace* ws = f.ctl->ws();
  waitShown(ws, 0);
  longestTurnMs = 0;
  for (auto _ : state) {
    int64_t seq = ws->querySeq();
    ws->goPage(ws->currentPage() + 1 < ws->pages() ? ws->currentPage() + 1 : 0);
    waitShown(ws, seq);
  }
  state.counters["longest_window_turn_ms"] = longestTurnMs;
}

void BM_SearchWord(benchmark::State& state) {
  auto& f = fixture();
  f.ctl->open(f.path);
  Workspace* ws = f.ctl->ws();
  waitShown(ws, 0);
  auto* searchField = ws->root()->findChild<QLineEdit*>("searchField");
  const QString words[] = {QStringLiteral("aventus"), QStringLiteral("libre edp"), QStringLiteral("шанель")};
  int i = 0;
  longestTurnMs = 0;
  for (auto _ : state) {
    int64_t seq = ws->querySeq();
    // Typed text and Enter: the search runs at once, without the pause after typing.
    searchField->setText(words[i++ % 3]);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(searchField, &enter);
    waitShown(ws, seq);
  }
  state.counters["longest_window_turn_ms"] = longestTurnMs;
}

// The bare query behind the search, on the same file.
void BM_FindBaseline(benchmark::State& state) {
  auto& f = fixture();
  auto st = std::move(Open(f.path.toStdString()).value());
  int64_t g = st->Groups().value()[0].ID;
  auto columns = st->Fields(g).value();
  st->Find(Query{.GroupID = g, .Limit = 100}, columns);
  for (auto _ : state) benchmark::DoNotOptimize(st->Find(Query{.GroupID = g, .Search = "aventus", .Limit = 100}, columns));
}

BENCHMARK(BM_OpenCatalogue)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DeleteProduct)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DraftKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NextPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchWord)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


int main(int argc, char** argv) {
  catalogueSize = bench::takeProductsFlag(argc, argv, catalogueSize);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  applyDarkTheme(app);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shared.reset();
  return 0;
}
