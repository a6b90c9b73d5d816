// Importing 100 000 rows from .xlsx and .csv (reading, planning and writing) against inserting the
// same rows through the core in one transaction; exporting the 50 000-product example against
// fetching its rows. The ratios are printed after the run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <unordered_set>

#include "bench/ratio_reporter.h"
#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/sheets/export.h"
#include "core/sheets/import_plan.h"
#include "core/sheets/read_sheet.h"
#include "core/store/store.h"

namespace {

using namespace vemra;

constexpr int64_t importRows = 100000;
constexpr int64_t exportRows = 50000;

std::string tempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vemra-bench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A price list of importRows products as a seller keeps it: name, code, brand, volume, price and a
// stock column the catalogue does not have; written once as .xlsx and .csv.
struct Files {
  std::string dir, xlsx, csv;
  Files() {
    dir = tempDir();
    auto store = std::move(Open(dir + "/source.db").value());
    int64_t group = store->CreateGroup("Парфюм", "perfume").value();
    Field stock;
    stock.Title = "Остаток";
    stock.Type = "number";
    (void)store->AddField(group, stock);
    auto columns = store->Fields(group).value();
    std::vector<ImportedRow> rows;
    for (int64_t i = 0; i < importRows; ++i) {
      ImportedRow r{ExampleProductName(i), {}};
      char code[16];
      std::snprintf(code, sizeof code, "%06lld", static_cast<long long>(i + 1));
      r.Attrs.set("code", std::string(code));
      r.Attrs.set("price", static_cast<double>((i * 37) % 30000 + 1000));
      r.Attrs.set(columns.back().Key, static_cast<double>(i % 12));
      ApplyParsers(columns, r.Name, r.Attrs, false);
      rows.push_back(std::move(r));
    }
    (void)store->Import(group, {}, {}, rows, {});
    auto products = sheets::ExportRows(*store, Query{.GroupID = group}, columns).value();
    xlsx = dir + "/price.xlsx";
    csv = dir + "/price.csv";
    (void)sheets::WriteProducts(xlsx, columns, products, {});
    (void)sheets::WriteProducts(csv, columns, products, {.format = sheets::ExportFormat::Csv});
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

struct Target {
  std::string dir;
  std::unique_ptr<Store> store;
  int64_t group = 0;
  std::vector<Field> columns;
  Target() {
    dir = tempDir();
    store = std::move(Open(dir + "/target.db").value());
    group = store->CreateGroup("Парфюм", "perfume").value();
    columns = store->Fields(group).value();
  }
  ~Target() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Reading the file, finding its columns, preparing the rows and writing them.
void importFile(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Target>();
    state.ResumeTiming();
    auto book = sheets::ReadSpreadsheetFile(path);
    if (!book) {
      state.SkipWithError(book.error().text().c_str());
      break;
    }
    const auto& sheet = book->sheets[0];
    auto plan = sheets::PlanImport(sheet, target->columns);
    auto prepared = sheets::PrepareImport(sheet, plan, target->columns, {});
    auto written = sheets::WriteImport(*target->store, target->group, prepared, {});
    if (!written || written->ProductIDs.size() != static_cast<size_t>(importRows)) {
      state.SkipWithError("import failed");
      break;
    }
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * importRows);
}

void BM_ImportCsv(benchmark::State& state) { importFile(state, files().csv); }
void BM_ImportXlsx(benchmark::State& state) { importFile(state, files().xlsx); }

// The baseline: the same products, prepared before timing, inserted through the core in one
// transaction.
void BM_CoreInsert(benchmark::State& state) {
  Target probe;
  auto book = sheets::ReadSpreadsheetFile(files().csv).value();
  auto plan = sheets::PlanImport(book.sheets[0], probe.columns);
  auto prepared = sheets::PrepareImport(book.sheets[0], plan, probe.columns, {});
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Target>();
    state.ResumeTiming();
    auto written = target->store->Import(target->group, prepared.newColumns, {}, prepared.rows, {});
    if (!written) {
      state.SkipWithError("insert failed");
      break;
    }
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * importRows);
}

// The example catalogue, seeded once.
struct Example {
  Target target;
  Example() { (void)target.store->SeedExample(target.group, exportRows, nullptr); }
};

Example& example() {
  static Example e;
  return e;
}

void exportTo(benchmark::State& state, sheets::ExportFormat format) {
  auto& t = example().target;
  (void)sheets::ExportRows(*t.store, Query{.GroupID = t.group}, t.columns);  // the group is loaded
  std::string path = t.dir + (format == sheets::ExportFormat::Csv ? "/out.csv" : "/out.xlsx");
  for (auto _ : state) {
    auto rows = sheets::ExportRows(*t.store, Query{.GroupID = t.group}, t.columns);
    if (!rows || !sheets::WriteProducts(path, t.columns, *rows, {.format = format})) {
      state.SkipWithError("export failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * exportRows);
}

void BM_ExportXlsx(benchmark::State& state) { exportTo(state, sheets::ExportFormat::Xlsx); }
void BM_ExportCsv(benchmark::State& state) { exportTo(state, sheets::ExportFormat::Csv); }

// The baseline of an export: fetching its rows from the loaded group.
void BM_ExportRowsOnly(benchmark::State& state) {
  auto& t = example().target;
  (void)sheets::ExportRows(*t.store, Query{.GroupID = t.group}, t.columns);
  for (auto _ : state) {
    auto rows = sheets::ExportRows(*t.store, Query{.GroupID = t.group}, t.columns);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * exportRows);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_ImportCsv", BM_ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("BM_ImportXlsx", BM_ImportXlsx)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("BM_CoreInsert", BM_CoreInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("BM_ExportXlsx", BM_ExportXlsx)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("BM_ExportCsv", BM_ExportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("BM_ExportRowsOnly", BM_ExportRowsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::Initialize(&argc, argv);
  vemra::bench::RatioReporter reporter({
      {"import 100 000 rows from .csv", "BM_ImportCsv", "BM_CoreInsert", ""},
      {"import 100 000 rows from .xlsx", "BM_ImportXlsx", "BM_CoreInsert", ""},
      {"export 50 000 products to .xlsx", "BM_ExportXlsx", "BM_ExportRowsOnly", ""},
      {"export 50 000 products to .csv", "BM_ExportCsv", "BM_ExportRowsOnly", ""},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
