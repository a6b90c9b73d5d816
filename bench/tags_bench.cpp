// 1 000 price tags (A4 sheets of 3×8, 42 pages) prepared and written as a PDF file, against the
// same pages with their text only (no barcodes): what the bars cost. The goal: under 2 s.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdio>

#include "app/printing/tag_renderer.h"
#include "bench/ratio_reporter.h"
#include "core/fields/fields.h"
#include "core/store/store.h"

namespace {

using namespace vemra;
using namespace vemra::ui;

// Builds the products in memory, then in each timed pass prepares their tags and writes one PDF.
// Both benchmarks share writeTags and differ only in whether the products carry a code. Products,
// fields and settings are made before the loop, so the clock covers preparing and writing alone.
constexpr int tagCount = 1000;

std::vector<Product> products(bool withCodes) {
  std::vector<Product> out;
  for (int i = 0; i < tagCount; ++i) {
    Product p;
    p.ID = i + 1;
    p.Name = ExampleProductName(i);
    // Prices vary but repeat from run to run: i = 0 gives 990, i = 1 gives 1027, and i = 811 wraps
    // to 997.
    p.Attrs.set("price", static_cast<double>(990 + (i * 37) % 30000));
    if (withCodes) {
      char code[16];
      // Zero padding keeps the length constant: i = 7 gives 460000000007, which with its
      // terminator takes 13 of the 16 bytes.
      std::snprintf(code, sizeof code, "46%010d", i);  // 12 digits: EAN-13
      p.Attrs.set("code", std::string(code));
    }
    out.push_back(std::move(p));
  }
  return out;
}

void writeTags(benchmark::State& state, bool withCodes) {
  auto fields = PresetFields("");
  auto items = products(withCodes);
  labels::TagSettings settings;  // the default: A4, 3×8
  QTemporaryDir dir;
  QString path = dir.filePath(QStringLiteral("tags.pdf"));
  for (auto _ : state) {
    TagRun run = prepareTags(items, fields, settings);
    auto written = TagRenderer(settings.layout, run).writePdf(path);
    // The count is checked too, since a run with fewer tags would look faster.
    if (!written || !*written || run.tags != tagCount) state.SkipWithError("the tags were not written");
  }
  state.SetItemsProcessed(state.iterations() * tagCount);
}

void BM_TagsPdf(benchmark::State& state) { writeTags(state, true); }
void BM_TagsTextOnlyPdf(benchmark::State& state) { writeTags(state, false); }

}  // namespace

int main(int argc, char** argv) {
  // Qt reads the platform when QApplication is constructed, so this has to come first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::RegisterBenchmark("BM_TagsPdf", BM_TagsPdf)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_TagsTextOnlyPdf", BM_TagsTextOnlyPdf)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vemra::bench::RatioReporter reporter(
      {{"1 000 price tags to PDF (goal: under 2 s)", "BM_TagsPdf", "BM_TagsTextOnlyPdf", ""}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
