// Importing 100 000 rows from .xlsx and .csv (reading, planning and writing) against inserting the
// same rows through the core in one transaction; a million rows from .csv the same way, with each
// step of it on its own; the preview's first plan of 100 000 rows against reading them; a new
// price list updating 100 000 products against importing them; exporting the 50 000-product
// example against fetching its rows. The ratios are printed after the run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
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
// A million lines with the titles: as many rows as a sheet may have.
constexpr int64_t millionRows = 999999;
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

// A price list of a million products as a shop system writes it: name, code, price, stock.
struct MillionFile {
  std::string dir, csv;
  MillionFile() {
    dir = tempDir();
    csv = dir + "/million.csv";
    std::ofstream out(csv, std::ios::binary);
    out << "Наименование;Код;Цена;Остаток\n";
    char line[64];
    for (int64_t i = 0; i < millionRows; ++i) {
      std::snprintf(line, sizeof line, ";%07lld;%lld;%lld\n", static_cast<long long>(i + 1),
                    static_cast<long long>((i * 37) % 30000 + 1000), static_cast<long long>(i % 12));
      out << ExampleProductName(i) << line;
    }
  }
  ~MillionFile() { std::filesystem::remove_all(dir); }
};

MillionFile& million() {
  static MillionFile f;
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

// A million rows: the whole import, then each of its steps on its own, and the baseline of the
// same rows inserted through the core.
void BM_Import1MCsv(benchmark::State& state) {
  (void)million();  // the file is written before timing
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Target>();
    state.ResumeTiming();
    auto book = sheets::ReadSpreadsheetFile(million().csv);
    if (!book) {
      state.SkipWithError(book.error().text().c_str());
      break;
    }
    const auto& sheet = book->sheets[0];
    auto plan = sheets::PlanImport(sheet, target->columns);
    auto prepared = sheets::PrepareImport(sheet, plan, target->columns, {});
    auto written = sheets::WriteImport(*target->store, target->group, prepared, {});
    if (!written || written->ProductIDs.size() != static_cast<size_t>(millionRows)) {
      state.SkipWithError("import failed");
      break;
    }
    state.PauseTiming();
    book.value().sheets.clear();
    target.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * millionRows);
}

void BM_Read1MCsv(benchmark::State& state) {
  (void)million();
  for (auto _ : state) {
    auto book = sheets::ReadSpreadsheetFile(million().csv);
    if (!book || book->sheets[0].rows.size() != static_cast<size_t>(millionRows + 1)) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * millionRows);
}

// What the preview does before showing the rows: the plan and the prepared rows.
void planRows(benchmark::State& state, const std::string& path, int64_t rows) {
  Target target;
  auto book = sheets::ReadSpreadsheetFile(path).value();
  const auto& sheet = book.sheets[0];
  // How the time splits between telling the columns and preparing the rows.
  double planning = 0, preparing = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto plan = sheets::PlanImport(sheet, target.columns);
    auto planned = std::chrono::steady_clock::now();
    auto prepared = sheets::PrepareImport(sheet, plan, target.columns, {});
    planning += std::chrono::duration<double, std::milli>(planned - start).count();
    preparing += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - planned).count();
    if (prepared.rows.size() != static_cast<size_t>(rows)) {
      state.SkipWithError("plan failed");
      break;
    }
  }
  state.counters["plan_ms"] = planning / static_cast<double>(state.iterations());
  state.counters["prepare_ms"] = preparing / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_Plan1MCsv(benchmark::State& state) { planRows(state, million().csv, millionRows); }
void BM_FirstPlan100k(benchmark::State& state) { planRows(state, files().csv, importRows); }

// The baseline of the first plan: reading the same file.
void BM_Read100kCsv(benchmark::State& state) {
  for (auto _ : state) {
    auto book = sheets::ReadSpreadsheetFile(files().csv);
    benchmark::DoNotOptimize(book);
  }
  state.SetItemsProcessed(state.iterations() * importRows);
}

// Writing prepared rows: the import's own step, and the core's insert of the same rows.
void writeMillion(benchmark::State& state, bool throughImport) {
  Target probe;
  std::optional<sheets::PreparedImport> prepared;
  {
    auto book = sheets::ReadSpreadsheetFile(million().csv).value();
    auto plan = sheets::PlanImport(book.sheets[0], probe.columns);
    prepared = sheets::PrepareImport(book.sheets[0], plan, probe.columns, {});
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Target>();
    state.ResumeTiming();
    bool ok = throughImport
                  ? static_cast<bool>(sheets::WriteImport(*target->store, target->group, *prepared, {}))
                  : static_cast<bool>(target->store->Import(target->group, prepared->newColumns, {}, prepared->rows, {}));
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * millionRows);
}

void BM_Write1M(benchmark::State& state) { writeMillion(state, true); }
void BM_CoreInsert1M(benchmark::State& state) { writeMillion(state, false); }

// A new price list over the group's 100 000 products: every price changes. Read, plan, match and
// write, against the plain import of the same file into an empty group (BM_ImportCsv).
void BM_Update100k(benchmark::State& state) {
  // The same list with new prices.
  std::string updated = files().dir + "/updated.csv";
  {
    auto book = sheets::ReadSpreadsheetFile(files().csv).value();
    Target probe;
    auto plan = sheets::PlanImport(book.sheets[0], probe.columns);
    int64_t priceCol = -1;
    for (size_t c = 0; c < plan.targets.size(); ++c) {
      if (plan.targets[c].key == "price") priceCol = static_cast<int64_t>(c);
    }
    std::ifstream in(files().csv, std::ios::binary);
    std::ofstream out(updated, std::ios::binary);
    std::string line;
    for (int64_t r = 0; std::getline(in, line); ++r) {
      if (r > 0 && priceCol >= 0) {
        // The price field gets a 9 in front: every product changes.
        size_t at = 0;
        for (int64_t c = 0; c < priceCol && at != std::string::npos; ++c) at = line.find(';', at) + 1;
        line.insert(at, "9");
      }
      out << line << '\n';
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto target = std::make_unique<Target>();
    {
      auto book = sheets::ReadSpreadsheetFile(files().csv).value();
      auto plan = sheets::PlanImport(book.sheets[0], target->columns);
      auto prepared = sheets::PrepareImport(book.sheets[0], plan, target->columns, {});
      (void)sheets::WriteImport(*target->store, target->group, prepared, {});
    }
    auto columns = target->store->Fields(target->group).value();
    auto existing = sheets::ExportRows(*target->store, Query{.GroupID = target->group}, columns).value();
    state.ResumeTiming();
    auto book = sheets::ReadSpreadsheetFile(updated).value();
    auto plan = sheets::PlanImport(book.sheets[0], columns);
    plan.mode = sheets::ImportMode::Update;
    auto prepared = sheets::PrepareImport(book.sheets[0], plan, columns, {}, existing);
    auto written = sheets::WriteImport(*target->store, target->group, prepared, {});
    if (!written || written->Updated.size() != static_cast<size_t>(importRows)) {
      state.SkipWithError("update failed");
      break;
    }
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * importRows);
}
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
  benchmark::RegisterBenchmark("BM_Read100kCsv", BM_Read100kCsv)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("BM_FirstPlan100k", BM_FirstPlan100k)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("BM_Update100k", BM_Update100k)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark("BM_Import1MCsv", BM_Import1MCsv)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_Read1MCsv", BM_Read1MCsv)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_Plan1MCsv", BM_Plan1MCsv)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_Write1M", BM_Write1M)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_CoreInsert1M", BM_CoreInsert1M)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_ExportXlsx", BM_ExportXlsx)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("BM_ExportCsv", BM_ExportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("BM_ExportRowsOnly", BM_ExportRowsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::Initialize(&argc, argv);
  vemra::bench::RatioReporter reporter({
      {"import 100 000 rows from .csv", "BM_ImportCsv", "BM_CoreInsert", ""},
      {"import 100 000 rows from .xlsx", "BM_ImportXlsx", "BM_CoreInsert", ""},
      {"import 1 000 000 rows from .csv", "BM_Import1MCsv", "BM_CoreInsert1M", "<= 2x, under 15 s"},
      {"  its read", "BM_Read1MCsv", "BM_CoreInsert1M", ""},
      {"  its plan (the preview's)", "BM_Plan1MCsv", "BM_CoreInsert1M", ""},
      {"  its write", "BM_Write1M", "BM_CoreInsert1M", ""},
      {"first plan of 100 000 rows", "BM_FirstPlan100k", "BM_Read100kCsv", "under 150 ms"},
      {"update of 100 000 prices", "BM_Update100k", "BM_ImportCsv", "<= 2x"},
      {"export 50 000 products to .xlsx", "BM_ExportXlsx", "BM_ExportRowsOnly", ""},
      {"export 50 000 products to .csv", "BM_ExportCsv", "BM_ExportRowsOnly", ""},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
