// Pasting 10 000 lines into the draft row of the 50 000-product example, until the table shows
// them, against inserting the same products through the core in one transaction. The ratio is
// printed after the run.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMainWindow>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/app/controller.h"
#include "bench/ratio_reporter.h"
#include "app/theme/dark_theme.h"
#include "app/workspace/workspace.h"
#include "core/parse/parser.h"
#include "core/store/store.h"

namespace {

using namespace vemra;
using namespace vemra::ui;

constexpr int pastedLines = 10000;

// The seeded example, made once; every run works on a fresh copy of it.
struct Example {
  QTemporaryDir dir;
  QString seeded;
  QString clipboardText;
  Example() {
    seeded = dir.filePath("seeded.db");
    auto st = std::move(Open(seeded.toStdString()).value());
    int64_t g = st->CreateGroup("Пример", "example").value();
    if (!st->SeedExample(g, 50000, nullptr)) std::abort();
    st->Close();
    for (int i = 0; i < pastedLines; ++i) {
      clipboardText += QString::fromStdString(ExampleProductName(50000 + i)) +
                       QStringLiteral("\t9%1\n").arg(i, 7, 10, QLatin1Char('0'));
    }
  }
  // A fresh copy of the example in a folder of its own, as catalogs/Пример.db.
  QString copy(QTemporaryDir& into) const {
    QDir().mkpath(into.filePath("catalogs"));
    QString path = into.filePath("catalogs/Пример.db");
    QFile::copy(seeded, path);
    return path;
  }
};

std::unique_ptr<Example> shared;  // destroyed before the QApplication
Example& example() {
  if (!shared) shared = std::make_unique<Example>();
  return *shared;
}

// Watches, from its making, for the workspace to show the page of a query numbered after `after`.
// Made once the step has returned: a page shown within the step's own wait (a query started
// before its write) is not the step's. wait() runs the event loop until then: it sleeps while the
// query runs on its thread instead of spinning a core the query would need.
class PageWatch {
 public:
  PageWatch(Workspace* ws, int64_t after) : ws_(ws), seq_(after) {
    QObject::connect(ws, &Workspace::pageShown, &loop_, [this] {
      if (ws_->querySeq() == seq_) return;
      shown_ = true;
      loop_.quit();
    });
  }
  void wait() {
    QTimer guard;  // a hang limit, not a measure
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop_, &QEventLoop::quit);
    guard.start(60000);
    if (!shown_) loop_.exec();
    ws_->root()->findChild<QTableView*>("productTable")->viewport()->repaint();
  }

 private:
  Workspace* ws_;
  int64_t seq_;
  bool shown_ = false;
  QEventLoop loop_;
};

void BM_PasteIntoDraft(benchmark::State& state) {
  auto& e = example();
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    QString path = e.copy(dir);
    QMainWindow window;
    window.resize(1200, 760);
    auto* ctl = new Controller(&window, dir.path());
    window.show();
    ctl->open(path);
    Workspace* ws = ctl->ws();
    PageWatch(ws, 0).wait();
    QApplication::clipboard()->setText(e.clipboardText);
    ws->root()->findChild<QTableView*>("productTable")->setCurrentIndex(ws->root()->findChild<QTableView*>("productTable")->model()->index(0, 0));
    int64_t before = ws->foundCount();
    int64_t seq = ws->querySeq();
    state.ResumeTiming();
    ws->pasteRange();
    PageWatch(ws, seq).wait();
    state.PauseTiming();
    if (ws->foundCount() != before + pastedLines) state.SkipWithError("the pasted products are not all there");
    ctl->closeCurrent();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * pastedLines);
}

// The same products, their names already read, inserted through the core in one transaction.
void BM_CoreInsert(benchmark::State& state) {
  auto& e = example();
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    QString path = e.copy(dir);
    auto st = std::move(Open(path.toStdString()).value());
    int64_t g = st->Groups().value()[0].ID;
    auto columns = st->Fields(g).value();
    std::vector<ImportedRow> rows;
    for (int i = 0; i < pastedLines; ++i) {
      ImportedRow r{ExampleProductName(50000 + i), {}};
      char code[16];
      std::snprintf(code, sizeof code, "9%07d", i);
      r.Attrs.set("code", std::string(code));
      ApplyParsers(columns, r.Name, r.Attrs, true);
      rows.push_back(std::move(r));
    }
    state.ResumeTiming();
    if (!st->Import(g, {}, {}, rows, {})) state.SkipWithError("insert failed");
    state.PauseTiming();
    st->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * pastedLines);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  applyDarkTheme(app);
  benchmark::RegisterBenchmark("BM_PasteIntoDraft", BM_PasteIntoDraft)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_CoreInsert", BM_CoreInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vemra::bench::RatioReporter reporter(
      {{"paste 10 000 lines into the draft of 50 000", "BM_PasteIntoDraft", "BM_CoreInsert", "at most 2x"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  shared.reset();
  return 0;
}
