// Reading the 10 000 names that the paste benchmark pastes, against only lower-casing them: the
// floor any reading of a name pays. The ratio shows what the tables and patterns cost on top.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/parse/parser.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace {

using namespace vemra;

constexpr int names = 10000;

// The names the paste benchmark puts on the clipboard.
const std::vector<std::string>& pastedNames() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> made;
    for (int i = 0; i < names; ++i) made.push_back(ExampleProductName(50000 + i));
    return made;
  }();
  return list;
}

void BM_ParsePastedNames(benchmark::State& state) {
  const auto& list = pastedNames();
  for (auto _ : state) {
    for (const std::string& name : list) benchmark::DoNotOptimize(Parse(name));
  }
  state.SetItemsProcessed(state.iterations() * names);
}

void BM_LowerCasePastedNames(benchmark::State& state) {
  const auto& list = pastedNames();
  std::string lower;
  for (auto _ : state) {
    for (const std::string& name : list) {
      text::ToLowerInto(name, lower);
      benchmark::DoNotOptimize(lower.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * names);
}

}  // namespace

int main(int argc, char** argv) {
  pastedNames();
  benchmark::RegisterBenchmark("BM_ParsePastedNames", BM_ParsePastedNames)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_LowerCasePastedNames", BM_LowerCasePastedNames)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vemra::bench::RatioReporter reporter(
      {{"read 10 000 pasted names", "BM_ParsePastedNames", "BM_LowerCasePastedNames", ""}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
