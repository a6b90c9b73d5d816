// Query engine against the same queries in SQL on the same file, on the 50 000-product example.
//
// Each BM_Find/<case> has a twin BM_Sql/<case>; BM_Load (first query of an uncached group) has
// BM_SqlWalk (a bare walk over the same rows). The ratios are printed after the run.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "core/store/store.h"

namespace {

using namespace vemra;

constexpr int64_t exampleSize = 50000;

struct Catalogue {
  std::filesystem::path dir;
  std::string path;
  std::unique_ptr<Store> store;
  int64_t group = 0;
  std::vector<Field> columns;
  sqlite3* sql = nullptr;  // a plain connection for the SQL twins

  Catalogue() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemra-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    path = (dir / "example.db").string();
    store = std::move(Open(path).value());
    group = store->CreateGroup("Пример", "example").value();
    if (!store->SeedExample(group, exampleSize, nullptr)) std::abort();
    columns = store->Fields(group).value();
    sqlite3_open_v2(path.c_str(), &sql, SQLITE_OPEN_READONLY, nullptr);
  }
  ~Catalogue() {
    sqlite3_close(sql);
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

struct Case {
  const char* name;
  Query query;
  const char* where;    // SQL condition beside group and deleted
  const char* orderBy;  // SQL order
};

const Case cases[] = {
    {"blank", {.Limit = 100}, "1", "id DESC"},
    {"search_two_words", {.Search = "bleu edp", .Limit = 100},
     "name_lc LIKE '%bleu%' AND name_lc LIKE '%edp%'", "id DESC"},
    {"number_filter", {.FilterKey = "price", .FilterVal = "8000", .Limit = 100},
     "json_extract(attrs,'$.price')=8000", "id DESC"},
    {"text_filter", {.FilterKey = "brand", .FilterVal = "tom", .Limit = 100},
     "lower(json_extract(attrs,'$.brand')) LIKE '%tom%'", "id DESC"},
    {"sort_number", {.SortKey = "price", .Limit = 100}, "1",
     "json_type(attrs,'$.price') NOT IN ('integer','real') OR json_type(attrs,'$.price') IS NULL, "
     "json_extract(attrs,'$.price'), id DESC"},
    {"sort_name_desc", {.SortKey = "name", .Desc = true, .Limit = 100}, "1", "name_lc='', name_lc DESC, id DESC"},
    {"search_page3", {.Search = "bleu edp", .Limit = 100, .Offset = 200},
     "name_lc LIKE '%bleu%' AND name_lc LIKE '%edp%'", "id DESC"},
};

void BM_Find(benchmark::State& state, const Case& c) {
  auto& cat = catalogue();
  Query q = c.query;
  q.GroupID = cat.group;
  int64_t total = 0;
  for (auto _ : state) {
    auto res = cat.store->Find(q, cat.columns);
    total = res->Total;
    benchmark::DoNotOptimize(res->Page.data());
  }
  state.counters["total"] = static_cast<double>(total);
}

// The same query right after a write: sort orders are made again, nothing is reused.
void BM_FindAfterWrite(benchmark::State& state, const Case& c) {
  auto& cat = catalogue();
  Query q = c.query;
  q.GroupID = cat.group;
  auto first = cat.store->Find(Query{.GroupID = cat.group, .Limit = 1}, cat.columns)->Page.at(0);
  double n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)cat.store->SetAttr(first.ID, "volume", ++n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cat.store->Find(q, cat.columns)->Page.data());
  }
}

void BM_Sql(benchmark::State& state, const Case& c) {
  auto& cat = catalogue();
  std::string cond = "group_id=" + std::to_string(cat.group) + " AND deleted=0 AND (" + c.where + ")";
  std::string pageSql = "SELECT id,uid,name,attrs FROM products WHERE " + cond + " ORDER BY " + c.orderBy +
                        " LIMIT " + std::to_string(c.query.Limit) + " OFFSET " + std::to_string(c.query.Offset);
  std::string countSql = "SELECT COUNT(*) FROM products WHERE " + cond;
  int64_t total = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(cat.sql, countSql.c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) total = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(cat.sql, pageSql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
  }
  state.counters["total"] = static_cast<double>(total);
}

void BM_Load(benchmark::State& state) {
  auto& cat = catalogue();
  double bytesPerProduct = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::move(Open(cat.path).value());  // a new Store: nothing cached
    size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    auto res = fresh->Find(Query{.GroupID = cat.group, .Limit = 100}, cat.columns);
    state.PauseTiming();
    bytesPerProduct = static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(res->Total);
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["cache_bytes_per_product"] = bytesPerProduct;
}

void BM_SqlWalk(benchmark::State& state) {
  auto& cat = catalogue();
  std::string sql = "SELECT id,uid,name,attrs FROM products WHERE group_id=" + std::to_string(cat.group) +
                    " AND deleted=0 ORDER BY id DESC";
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(cat.sql, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 3));
    }
    sqlite3_finalize(st);
  }
}

// Collects the times so the ratio of each case to its baseline can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %12s %12s %8s\n", "case", "Find", "baseline", "ratio");
    for (const auto& c : cases) {
      print(c.name, "BM_Find/" + std::string(c.name), "BM_Sql/" + std::string(c.name));
    }
    for (const auto& c : cases) {
      print(std::string(c.name) + " after a write", "BM_FindAfterWrite/" + std::string(c.name),
            "BM_Sql/" + std::string(c.name));
    }
    print("load", "BM_Load", "BM_SqlWalk");
  }

 private:
  void print(const std::string& label, const std::string& ours, const std::string& base) {
    auto a = find(ours), b = find(base);
    if (a < 0 || b < 0) return;
    std::printf("%-28s %12.3f %12.3f %8.1fx\n", label.c_str(), a, b, b / a);
  }
  double find(const std::string& prefix) {
    for (const auto& [name, t] : times) {
      if (name.rfind(prefix, 0) == 0) return t;
    }
    return -1;
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark(("BM_Find/" + std::string(c.name)).c_str(), BM_Find, c)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Sql/" + std::string(c.name)).c_str(), BM_Sql, c)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& c : cases) {
    if (c.query.SortKey.empty()) continue;
    benchmark::RegisterBenchmark(("BM_FindAfterWrite/" + std::string(c.name)).c_str(), BM_FindAfterWrite, c)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_Load", BM_Load)->Unit(benchmark::kMillisecond)->Iterations(10);
  benchmark::RegisterBenchmark("BM_SqlWalk", BM_SqlWalk)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
