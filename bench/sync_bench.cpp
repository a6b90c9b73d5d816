// Upload of the 50 000-product example to the reference server on loopback, a download of it into
// a new file, and a sync with nothing to do. The baseline is writing the same rows as request
// JSON and reading them back as an answer, in-process, measured before each upload and each
// download (the machine's speed drifts between runs and even between benchmarks): the counter
// `ratio_to_codec` of upload and download is their best time over the baseline's best beside
// them (goal: at most 2.5), `baseline_ms` that best.
// `bytes_per_product` is what travels for each product: request bytes for the upload, answer
// bytes as received (compressed) for the download. On a shared machine the wall times swing with
// other work; `client_cpu_ms` and `server_cpu_ms` (both processes, all threads, per run) show what
// each side itself spent, and `cpu_ratio_to_codec` is their sum over the baseline's own CPU time.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cloud/cloud.h"
#include "core/sync/sync.h"
#include "support/cloud_server.h"

namespace {

using namespace vemra;
constexpr int64_t exampleSize = 50000;

// CPU time of this process (every thread), in seconds.
double clientCPU() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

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
    store.reset();
    std::filesystem::remove_all(dir / "up");
    std::filesystem::create_directories(dir / "up");
    store = std::move(Open((dir / "up" / "example.db").string()).value());
    int64_t group = store->CreateGroup("Пример", "example").value();
    if (!store->SeedExample(group, exampleSize, nullptr)) std::abort();
    uid = store->CatalogUID();
  }

  // The example's rows as the records that travel.
  SyncBatch exampleBatch() {
    SyncBatch batch;
    auto groups = store->Groups().value();  // kept: a range-for over a temporary's member dangles
    for (const auto& g : groups) {
      batch.Groups.push_back({g.UID, g.Name, g.Preset, 1, 1, false});
      auto fields = store->Fields(g.ID).value();
      for (const auto& f : fields) {
        batch.Fields.push_back({"f" + f.Key, g.UID, f.Key, f.Title, f.Type, f.Unit, f.Required, f.System, f.Options,
                                f.Parser, f.Sort, 1, false});
      }
      auto page = store->Find(Query{.GroupID = g.ID, .Limit = exampleSize}, {}).value().Page;
      for (auto& p : page) batch.Products.push_back({p.UID, g.UID, p.Name, p.Attrs, 1, 1, false});
    }
    return batch;
  }

  // Encoding and decoding the example's rows once, in pages of 2000 as they travel: its wall
  // and CPU seconds.
  std::pair<double, double> measureCodec() {
    SyncBatch all = exampleBatch();
    double cpu = clientCPU();
    auto start = std::chrono::steady_clock::now();
    for (size_t from = 0; from < all.Products.size(); from += 2000) {
      SyncBatch page;
      if (from == 0) {
        page.Groups = all.Groups;
        page.Fields = all.Fields;
      }
      page.Products.assign(all.Products.begin() + from,
                           all.Products.begin() + std::min(all.Products.size(), from + 2000));
      std::string body = encodeBatch(page);
      std::string answer = R"({"ok":true,"error":"","message":"",)" + body.substr(1, body.size() - 2) +
                           R"(,"next":1,"more":false})";
      auto back = parseChangesAnswer(200, answer);
      if (!back || back->Batch.Products.size() != page.Products.size()) std::abort();
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), clientCPU() - cpu};
  }
};

// CPU time of the server's process, in seconds, from its /proc entry.
double serverCPU(const testsupport::CloudServer& server) {
  std::ifstream in("/proc/" + std::to_string(server.pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start after its closing parenthesis;
  // utime and stime are the 14th and 15th fields of the line.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The baseline beside a benchmark's runs: its best wall and CPU seconds so far.
struct NearBaseline {
  double seconds = 1e9, cpuSeconds = 1e9;
  void measure() {
    auto [wall, cpu] = fixture().measureCodec();
    seconds = std::min(seconds, wall);
    cpuSeconds = std::min(cpuSeconds, cpu);
  }
};

// The example, seeded once for the benchmarks that only read it.
void seedOnce() {
  if (!fixture().store) fixture().seedFresh();
}

// Bytes of the answers (as received, compressed) of a whole fetch of the catalogue.
double downloadBytes(const Fixture& f) {
  double bytes = 0;
  int64_t since = 0;
  for (bool more = true; more;) {
    CURL* h = curl_easy_init();
    std::string url = f.cloud.Base + "/api/catalogs/" + f.uid + "/changes?limit=2000&since=" + std::to_string(since);
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + f.cloud.Token).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(h);
    curl_off_t received = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    bytes += static_cast<double>(received);
    auto page = parseChangesAnswer(200, body);
    if (!page) return -1;
    more = page->More;
    since = page->Next;
  }
  return bytes;
}

void BM_Codec(benchmark::State& state) {
  seedOnce();
  double cpuSeconds = 0;
  for (auto _ : state) {
    auto [wall, cpu] = fixture().measureCodec();
    state.SetIterationTime(wall);
    cpuSeconds += cpu;
  }
  state.counters["rows"] = static_cast<double>(exampleSize);
  state.counters["client_cpu_ms"] = cpuSeconds * 1e3 / static_cast<double>(state.iterations());
}

void BM_Upload(benchmark::State& state) {
  auto& f = fixture();
  NearBaseline baseline;
  int64_t rows = 0;
  double seconds = 1e9, clientSeconds = 0, serverSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.seedFresh();
    baseline.measure();
    f.server.clearRequests();
    state.ResumeTiming();
    double client = clientCPU(), server = serverCPU(f.server);
    auto start = std::chrono::steady_clock::now();
    auto [result, st] = f.store->UploadToCloud(f.cloud, "Пример", nullptr);
    seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    clientSeconds += clientCPU() - client;
    serverSeconds += serverCPU(f.server) - server;
    if (!st) state.SkipWithError(st.error().text().c_str());
    rows = result.Pushed;
  }
  double sent = 0;
  for (const auto& r : f.server.requests()) sent += static_cast<double>(r["body"].get<std::string>().size());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ratio_to_codec"] = seconds / baseline.seconds;
  state.counters["baseline_ms"] = baseline.seconds * 1e3;
  state.counters["bytes_per_product"] = sent / exampleSize;
  state.counters["client_cpu_ms"] = clientSeconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["server_cpu_ms"] = serverSeconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["cpu_ratio_to_codec"] =
      (clientSeconds + serverSeconds) / static_cast<double>(state.iterations()) / baseline.cpuSeconds;
}

void BM_Download(benchmark::State& state) {
  auto& f = fixture();
  if (!f.store || !f.store->IsCloudLinked()) {
    f.seedFresh();
    if (!f.store->UploadToCloud(f.cloud, "Пример", nullptr).second) std::abort();
  }
  NearBaseline baseline;
  int64_t rows = 0;
  double seconds = 1e9, clientSeconds = 0, serverSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(f.dir / "down");
    std::filesystem::create_directories(f.dir / "down");
    baseline.measure();
    state.ResumeTiming();
    int64_t pulled = 0;
    double client = clientCPU(), server = serverCPU(f.server);
    auto start = std::chrono::steady_clock::now();
    auto path = DownloadFromCloud(f.cloud, (f.dir / "down").string(), CloudCatalog{f.uid, "Пример", "owner", 0, "", ""},
                                  [&](int64_t n) { pulled = n; });
    seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    clientSeconds += clientCPU() - client;
    serverSeconds += serverCPU(f.server) - server;
    if (!path) state.SkipWithError(path.error().text().c_str());
    rows = pulled;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ratio_to_codec"] = seconds / baseline.seconds;
  state.counters["baseline_ms"] = baseline.seconds * 1e3;
  state.counters["client_cpu_ms"] = clientSeconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["server_cpu_ms"] = serverSeconds * 1e3 / static_cast<double>(state.iterations());
  state.counters["cpu_ratio_to_codec"] =
      (clientSeconds + serverSeconds) / static_cast<double>(state.iterations()) / baseline.cpuSeconds;
  state.counters["bytes_per_product"] = downloadBytes(f) / exampleSize;
}

// A linked catalogue of 50 000 products with nothing to send or fetch.
void BM_SyncNothingToDo(benchmark::State& state) {
  auto& f = fixture();
  if (!f.store || !f.store->IsCloudLinked()) {
    f.seedFresh();
    if (!f.store->UploadToCloud(f.cloud, "Пример", nullptr).second) std::abort();
  }
  for (auto _ : state) {
    auto [result, st] = f.store->Sync(f.cloud, nullptr);
    if (!st) state.SkipWithError(st.error().text().c_str());
    if (result.Pulled + result.Pushed != 0) state.SkipWithError("the sync had something to do");
  }
}

BENCHMARK(BM_Codec)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SyncNothingToDo)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
