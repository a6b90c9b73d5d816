// The reference server under load: N clients at once push products into one catalogue and after
// each push fetch what changed since their last fetch, as synchronising copies do. Each engine
// gets its own server process on loopback: SQLite in a file (the baseline) and PostgreSQL in a
// throw-away cluster that waits for the disk like SQLite does (fsync on). Rows of the same client
// count come out side by side, SQLite first.
// Counters: rows_per_s (pushed rows over wall time), push_p50_ms / push_p99_ms and
// changes_p50_ms / changes_p99_ms (latency of single requests, a push of 100 products or a page
// of up to 2000 rows, as the clients saw them).
// hostile:1 runs the same clients beside a hostile background: signed-in pushes that dribble
// their bodies in and a flood of logins for unknown addresses from rotating loopback addresses,
// at the full hash strength. Its row stands beside the quiet one of the same engine and clients.

#include <benchmark/benchmark.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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
    // Logins hash at the full strength, as a real server's do: the hash flood costs what it would.
    options.extraArgs = {"--hash-iterations", "600000"};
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

// A connection to the server from the loopback address `from`; -1 when it cannot be made.
int connectFrom(int port, const std::string& from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Slow bodies and a hash flood until stopped.
class HostileBackground {
 public:
  HostileBackground(Server& server, const std::string& uid) {
    const int port = server.process->port();
    threads_.emplace_back([this, port, uid, token = server.token] {
      // Twelve signed-in pushes announcing 32 MB, each fed 4 KB every 100 ms, made anew when the
      // server gives up on them.
      const std::string head = "POST /api/catalogs/" + uid + "/push HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                               token + "\r\nContent-Type: application/json\r\nContent-Length: 33554432\r\n\r\n";
      const std::string slice(4096, ' ');
      std::vector<int> fds(12, -1);
      while (!stop_) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i] < 0) {
            fds[i] = connectFrom(port, "127.0.3." + std::to_string(i + 1));
            if (fds[i] >= 0) ::send(fds[i], head.data(), head.size(), MSG_NOSIGNAL);
          }
          if (fds[i] >= 0 && ::send(fds[i], slice.data(), slice.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0 &&
              errno != EAGAIN) {
            close(fds[i]);
            fds[i] = -1;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
    });
    for (int t = 0; t < 8; ++t) {
      threads_.emplace_back([this, port, t] {
        for (int i = 0; !stop_; i = (i + 1) % 250) {
          int fd = connectFrom(port, "127." + std::to_string(10 + t) + ".0." + std::to_string(i + 1));
          if (fd < 0) continue;
          std::string body = R"({"email":"nobody)" + std::to_string(i) + R"(@example.com","password":"x"})";
          std::string request = "POST /api/auth/login HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          char buf[4096];
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
          }
          close(fd);
        }
      });
    }
  }
  ~HostileBackground() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_Load(benchmark::State& state) {
  auto engine = static_cast<Engine>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  const bool hostile = state.range(2) != 0;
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

  std::optional<HostileBackground> background;
  if (hostile) background.emplace(server, uid);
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
  background.reset();
  state.SetLabel(std::string(engine == Sqlite ? "sqlite" : "postgresql") + (hostile ? " hostile" : ""));
  state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
  state.counters["push_p50_ms"] = percentileMs(pushMs, 0.50);
  state.counters["push_p99_ms"] = percentileMs(pushMs, 0.99);
  state.counters["changes_p50_ms"] = percentileMs(changesMs, 0.50);
  state.counters["changes_p99_ms"] = percentileMs(changesMs, 0.99);
}

// For each number of clients, SQLite then PostgreSQL (the first argument varies fastest); with 4
// clients, each engine also under the hostile background, beside its quiet row.
BENCHMARK(BM_Load)
    ->ArgNames({"engine", "clients", "hostile"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int clients : {1, 4, 8}) {
        for (int engine : {Sqlite, Postgres}) b->Args({engine, clients, 0});
        if (clients == 4) {
          for (int engine : {Sqlite, Postgres}) b->Args({engine, clients, 1});
        }
      }
    })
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
