// Upload of the 50 000-product example to the reference server on loopback, then a download of
// it into a new file. Each is reported in seconds and rows per second.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/sync/sync.h"
#include "support/cloud_server.h"

namespace {

using namespace vemra;
constexpr int64_t exampleSize = 50000;

struct Fixture {
  testsupport::CloudServer server;
  std::filesystem::path dir;
  Cloud cloud;
  std::unique_ptr<Store> store;
  std::string uid;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemra-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    cloud = NewCloud(server.baseURL(), server.login());
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  void seedFresh() {
    std::filesystem::remove_all(dir / "up");
    std::filesystem::create_directories(dir / "up");
    store = std::move(Open((dir / "up" / "example.db").string()).value());
    int64_t group = store->CreateGroup("Пример", "example").value();
    if (!store->SeedExample(group, exampleSize, nullptr)) std::abort();
    uid = store->CatalogUID();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Upload(benchmark::State& state) {
  auto& f = fixture();
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.seedFresh();
    state.ResumeTiming();
    auto [result, st] = f.store->UploadToCloud(f.cloud, "Пример", nullptr);
    if (!st) state.SkipWithError(st.error().text().c_str());
    rows = result.Pushed;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

void BM_Download(benchmark::State& state) {
  auto& f = fixture();
  if (f.uid.empty()) {
    f.seedFresh();
    if (!f.store->UploadToCloud(f.cloud, "Пример", nullptr).second) std::abort();
  }
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(f.dir / "down");
    std::filesystem::create_directories(f.dir / "down");
    state.ResumeTiming();
    int64_t pulled = 0;
    auto path = DownloadFromCloud(f.cloud, (f.dir / "down").string(), CloudCatalog{f.uid, "Пример", "owner", 0, "", ""},
                                  [&](int64_t n) { pulled = n; });
    if (!path) state.SkipWithError(path.error().text().c_str());
    rows = pulled;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Upload)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Download)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
