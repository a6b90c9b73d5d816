// The reference server under load: N clients at once push products into one catalogue and after
// each push fetch what changed since their last fetch, as synchronising copies do. Each engine
// gets its own server process on loopback: SQLite in a file (the baseline) and PostgreSQL in a
// throw-away cluster that waits for the disk like SQLite does (fsync on). Rows of the same client
// count come out side by side, SQLite first.
// Counters: rows_per_s (pushed rows over wall time), push_p50_ms / push_p99_ms and
// changes_p50_ms / changes_p99_ms (latency of single requests, a push of 100 products or a page
// of up to 2000 rows, as the clients saw them).

#include <benchmark/benchmark.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/cloud_server.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRowsPerPush = 100;
constexpr int kPushesPerClient = 20;

enum Engine { Sqlite = 0, Postgres = 1 };

// One server per engine for the whole run. Built inside the static's initialisation, so the
// PostgreSQL cluster it starts outlives it at exit.
struct Server {
  explicit Server(Engine engine) {
    vemra::testsupport::CloudServerOptions options;
    if (engine == Postgres) {
      setenv("VEMRA_TEST_POSTGRES_DURABLE", "1", 1);  // before the cluster starts
      options.postgres = true;
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "vemra-load-XXXXXX").string();
      dir = mkdtemp(pattern.data());
      options.dataFile = dir / "cloud.sqlite";
    }
    process = std::make_unique<vemra::testsupport::CloudServer>(options);
    token = process->login();
  }
  ~Server() {
    process.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<vemra::testsupport::CloudServer> process;
  std::string token;
};

Server& serverFor(Engine engine) {
  if (engine == Postgres) {
    static Server postgres(Postgres);
    return postgres;
  }
  static Server sqlite(Sqlite);
  return sqlite;
}

double percentileMs(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::size_t at = std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

json productBatch(const std::string& prefix, int rows) {
  json products = json::array();
  long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  for (int r = 0; r < rows; ++r) {
    products.push_back({{"uid", prefix + "-" + std::to_string(r)}, {"group_uid", "g1"},
                        {"name", "Туалетная вода " + std::to_string(r)},
                        {"attrs", {{"brand", "Дом"}, {"volume", 100}, {"price", 1990.5}}},
                        {"created_at", now}, {"updated_at", now}, {"deleted", false}});
  }
  return {{"products", products}};
}

void BM_Load(benchmark::State& state) {
  auto engine = static_cast<Engine>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  Server& server = serverFor(engine);
  static int catalogues = 0;
  const std::string uid = "load" + std::to_string(++catalogues);
  httplib::Headers auth = {{"Authorization", "Bearer " + server.token}};
  {
    httplib::Client setup(server.process->baseURL());
    json create = {{"name", "Нагрузка"}, {"uid", uid}};
    json group = {{"groups", {{{"uid", "g1"}, {"name", "Парфюм"}, {"updated_at", 1}}}}};
    auto a = setup.Post("/api/catalogs/create", auth, create.dump(), "application/json");
    auto b = setup.Post("/api/catalogs/" + uid + "/push", auth, group.dump(), "application/json");
    if (!a || a->status != 200 || !b || b->status != 200) {
      state.SkipWithError("cannot create the catalogue");
      return;
    }
  }

  std::mutex mu;
  std::vector<double> pushMs, changesMs;
  long long rows = 0;
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        httplib::Client client(server.process->baseURL());  // kept alive, like a syncing program's
        client.set_read_timeout(std::chrono::minutes(5));
        httplib::Headers headers = auth;
        headers.emplace("X-Replica-UID", "client" + std::to_string(c));
        std::vector<double> myPush, myChanges;
        long long since = 0;
        for (int p = 0; p < kPushesPerClient; ++p) {
          std::string body =
              productBatch("r" + std::to_string(round) + "c" + std::to_string(c) + "p" + std::to_string(p), kRowsPerPush)
                  .dump();
          auto t0 = Clock::now();
          auto pushed = client.Post("/api/catalogs/" + uid + "/push", headers, body, "application/json");
          auto t1 = Clock::now();
          if (!pushed || pushed->status != 200) std::abort();
          myPush.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          for (bool more = true; more;) {
            auto t2 = Clock::now();
            auto page = client.Get("/api/catalogs/" + uid + "/changes?limit=2000&since=" + std::to_string(since),
                                   headers);
            myChanges.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
            if (!page || page->status != 200) std::abort();
            json doc = json::parse(page->body);
            since = doc["next"];
            more = doc["more"];
          }
        }
        std::lock_guard lock(mu);
        pushMs.insert(pushMs.end(), myPush.begin(), myPush.end());
        changesMs.insert(changesMs.end(), myChanges.begin(), myChanges.end());
      });
    }
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    rows += static_cast<long long>(clients) * kPushesPerClient * kRowsPerPush;
  }
  state.SetLabel(engine == Sqlite ? "sqlite" : "postgresql");
  state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
  state.counters["push_p50_ms"] = percentileMs(pushMs, 0.50);
  state.counters["push_p99_ms"] = percentileMs(pushMs, 0.99);
  state.counters["changes_p50_ms"] = percentileMs(changesMs, 0.50);
  state.counters["changes_p99_ms"] = percentileMs(changesMs, 0.99);
}

// For each number of clients, SQLite then PostgreSQL (the first argument varies fastest).
BENCHMARK(BM_Load)
    ->ArgNames({"engine", "clients"})
    ->ArgsProduct({{Sqlite, Postgres}, {1, 4, 8}})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
