// Writing the 50 000-product example against a bare insert of the same rows, and the name parser's
// throughput over the example's names. Both write as the program makes the example: into a new
// file being built, without the write-ahead log (Store::BeginFill).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/store/attrs_json.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace {

using namespace vemra;

// Each pass of the two write benchmarks opens a store in a temporary directory of its own, creates
// one group, fills it while the clock runs and deletes the directory with the clock paused, so no
// pass sees rows of another. The bare insert builds its rows before the loop, so its time leaves
// out making names, parsing and encoding. The parser benchmark opens no store and walks a list of
// names held in memory.
std::string tempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vemra-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

void BM_SeedExample(benchmark::State& state) {
  int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = tempDir();
    auto store = std::move(Open(dir + "/seed.db").value());
    int64_t group = store->CreateGroup("Пример", "example").value();
    if (!store->BeginFill()) state.SkipWithError("no fill mode");
    state.ResumeTiming();
    if (!store->SeedExample(group, count, nullptr)) state.SkipWithError("seed failed");
    state.PauseTiming();
    // The store is released before its directory is removed, and the paused clock keeps that out
    // of the result.
    store.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The same rows, names and attribute JSON made before timing, one statement in one transaction.
void BM_BareInsert(benchmark::State& state) {
  int64_t count = state.range(0);
  std::vector<Field> columns = PresetFields("example");
  std::vector<std::array<std::string, 4>> rows;  // uid, name, name_lc, attrs
  for (int64_t i = 0; i < count; ++i) {
    std::string name = ExampleProductName(i);
    AttrMap attrs;
    attrs.set("code", std::to_string(i + 1));
    ApplyParsers(columns, name, attrs, false);
    rows.push_back({NewUID(), name, text::ToLower(name), encodeAttrs(attrs).value()});
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = tempDir();
    auto store = std::move(Open(dir + "/bare.db").value());  // the same schema and settings
    int64_t group = store->CreateGroup("Пример", "example").value();
    // The plain connection below needs the file to itself: SQLite cannot leave write-ahead mode
    // while another connection is open.
    store.reset();
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/bare.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=MEMORY", nullptr, nullptr, nullptr);  // as BeginFill
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // Without an explicit transaction each insert would commit by itself, and the loop would
    // measure 50 000 commits.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at) "
                       "VALUES(?, ?, ?, ?, ?, 1, 1)",
                       -1, &st, nullptr);
    for (const auto& r : rows) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because rows
      // outlives the statement and does not change.
      sqlite3_bind_text(st, 1, r[0].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, group);
      sqlite3_bind_text(st, 3, r[1].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, r[2].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, r[3].c_str(), -1, SQLITE_STATIC);
      sqlite3_step(st);
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    // sqlite3_close refuses a connection that still has unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_Parse(benchmark::State& state) {
  std::vector<std::string> names;
  for (int64_t i = 0; i < 27720; ++i) names.push_back(ExampleProductName(i));  // every distinct name
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Parse(names[i]));
    // After index 27719 the walk starts again at 0, so the library may choose the number of
    // iterations freely.
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SeedExample)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareInsert)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
