// Query engine against the same queries in SQL on the same file, on the example catalogue: 50 000
// products for query_bench, 1 000 003 for scale_bench (--products=N sets another size).
//
// The catalogue is made once and kept in the build directory (example-<N>.db), so later runs start
// at once; delete the file to make it again. Each BM_Find/<case> has a twin BM_Sql/<case>; BM_Load
// (the first query of an uncached group) has BM_SqlWalk (a bare walk over the same rows); the
// first insert after a load, the product codes, a settings read and the group list during a load
// have SQL twins too. A search's twin looks for its words with LIKE in the same columns the engine
// searches (the name and the text columns), a brand's word by every spelling of its house; each
// search has a second twin, BM_Fts/<case>, through an FTS5 trigram index of the same texts, and
// BM_FirstSearchAfterLoad/<case> (the first search of a group just read, before its index is ready).
// The ratios go to stderr after the run, so --benchmark_format=json keeps stdout valid.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "bench/products_flag.h"
#include "core/parse/brand_dictionary.h"
#include "core/store/query_engine.h"
#include "core/store/store.h"

#ifndef VEMRA_BENCH_PRODUCTS
#define VEMRA_BENCH_PRODUCTS 50000
#endif

namespace {

using namespace vemra;

int64_t catalogueSize = VEMRA_BENCH_PRODUCTS;

double peakRssMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

sqlite3* openPlain(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  sqlite3_busy_timeout(db, 60000);
  return db;
}

struct Catalogue {
  std::string path;
  std::unique_ptr<Store> store;
  int64_t group = 0;
  std::vector<Field> columns;
  sqlite3* sql = nullptr;     // a plain read-only connection for the SQL twins
  sqlite3* writer = nullptr;  // a plain connection for the SQL twins of writes and for cleaning up

  Catalogue() {
    std::filesystem::path dir = VEMRA_BENCH_DATA_DIR;
    path = (dir / ("example-" + std::to_string(catalogueSize) + ".db")).string();
    if (!std::filesystem::exists(path)) {
      // Made under another name and renamed when complete, so an interrupted run leaves no half file.
      std::string partial = path + ".partial";
      std::filesystem::remove(partial);
      std::filesystem::remove(partial + "-wal");
      std::filesystem::remove(partial + "-shm");
      std::fprintf(stderr, "making the %lld-product example in %s (once)...\n", static_cast<long long>(catalogueSize),
                   path.c_str());
      {
        auto made = std::move(Open(partial).value());
        int64_t g = made->CreateGroup("Пример", "example").value();
        if (!made->SeedExample(g, catalogueSize, nullptr)) std::abort();
        if (!made->Close()) std::abort();
      }
      std::filesystem::rename(partial, path);
    }
    store = std::move(Open(path).value());
    group = store->Groups().value().at(0).ID;
    columns = store->Fields(group).value();
    sql = openPlain(path, SQLITE_OPEN_READONLY);
    writer = openPlain(path, SQLITE_OPEN_READWRITE);
    // The group is loaded here, and its search index built, so no case pays for them inside its timing.
    (void)store->Find(Query{.GroupID = group, .Limit = 1}, columns);
    store->WaitForBackgroundWork();
  }
  ~Catalogue() {
    sqlite3_close(sql);
    sqlite3_close(writer);
  }
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

void execPlain(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::abort();
  }
}

// The second baseline of searches: the same rows' search texts (the name and the text columns, in
// lower case, as the engine searches them) in an SQLite FTS5 table with the trigram tokenizer, kept
// in a file of its own beside the example (example-<N>-fts.db, made once). Its rowid is the product's id.
struct FtsCatalogue {
  sqlite3* db = nullptr;
  FtsCatalogue() {
    auto& cat = catalogue();
    std::string path = cat.path.substr(0, cat.path.size() - 3) + "-fts.db";
    if (!std::filesystem::exists(path)) {
      std::string partial = path + ".partial";
      std::filesystem::remove(partial);
      std::fprintf(stderr, "making the FTS5 twin in %s (once)...\n", path.c_str());
      sqlite3* made = openPlain(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      execPlain(made, "ATTACH '" + cat.path + "' AS example");
      execPlain(made, "CREATE VIRTUAL TABLE search USING fts5(t, tokenize='trigram')");
      execPlain(made,
                "INSERT INTO search(rowid, t) SELECT id, name_lc || char(10) || "
                "coalesce(lower(json_extract(attrs,'$.code')), '') || char(10) || "
                "coalesce(lower(json_extract(attrs,'$.brand')), '') || char(10) || "
                "coalesce(lower(json_extract(attrs,'$.concentration')), '') || char(10) || "
                "coalesce(lower(json_extract(attrs,'$.gender')), '') "
                "FROM example.products WHERE group_id=" + std::to_string(cat.group) + " AND deleted=0");
      execPlain(made, "INSERT INTO search(search) VALUES('optimize')");
      execPlain(made, "DETACH example");
      sqlite3_close(made);
      std::filesystem::rename(partial, path);
    }
    db = openPlain(path, SQLITE_OPEN_READWRITE);
    // The page's rows are read from the catalogue itself, as the engine's page is.
    execPlain(db, "ATTACH 'file:" + cat.path + "?mode=ro' AS example");
  }
  ~FtsCatalogue() { sqlite3_close(db); }
};

FtsCatalogue& ftsCatalogue() {
  static FtsCatalogue c;
  return c;
}

struct Case {
  const char* name;
  Query query;
  std::string where;    // SQL condition beside group and deleted
  const char* orderBy;  // SQL order
  // The FTS5 form of a search: a MATCH expression, or for words under three letters (which the
  // trigram tokenizer cannot look up) a condition on the table's text, looked at row by row.
  std::string ftsMatch = {}, ftsWhere = {};
};

// The SQL form of a search: each term found in the name or in a text column of the example (code,
// brand, type, gender) by LIKE, a brand's word by any spelling of its house, as the engine does.
std::string sqlSearch(const std::vector<std::string>& words) {
  const char* shown[] = {"name_lc", "lower(json_extract(attrs,'$.code'))", "lower(json_extract(attrs,'$.brand'))",
                         "lower(json_extract(attrs,'$.concentration'))", "lower(json_extract(attrs,'$.gender'))"};
  std::string where;
  for (const std::string& word : words) {
    std::vector<std::string> needles{word};
    if (const BrandHouse* house = Brands().houseOf(word)) {
      for (const std::string& s : house->spellings) {
        if (s != word) needles.push_back(s);
      }
    }
    std::string any;
    for (const std::string& needle : needles) {
      for (const char* column : shown) any += std::string(any.empty() ? "" : " OR ") + column + " LIKE '%" + needle + "%'";
    }
    where += std::string(where.empty() ? "" : " AND ") + "(" + any + ")";
  }
  return where;
}

// The MATCH expression of words: each word (or, for a brand's word, any spelling of its house) as a
// phrase, the words joined by AND.
std::string ftsSearch(const std::vector<std::string>& words) {
  std::string match;
  for (const std::string& word : words) {
    std::string any = "\"" + word + "\"";
    if (const BrandHouse* house = Brands().houseOf(word)) {
      for (const std::string& s : house->spellings) {
        if (s != word) any += " OR \"" + s + "\"";
      }
    }
    match += std::string(match.empty() ? "" : " AND ") + "(" + any + ")";
  }
  return match;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> made = {
      {"blank", {.Limit = 100}, "1", "id DESC"},
      {"search_two_words", {.Search = "bleu edp", .Limit = 100}, sqlSearch({"bleu", "edp"}), "id DESC",
       ftsSearch({"bleu", "edp"})},
      {"search_common_word", {.Search = "мл", .Limit = 100}, sqlSearch({"мл"}), "id DESC", "", "instr(t, 'мл') > 0"},
      {"search_rare_word", {.Search = "12345", .Limit = 100}, sqlSearch({"12345"}), "id DESC", ftsSearch({"12345"})},
      {"search_absent_word", {.Search = "барбарис", .Limit = 100}, sqlSearch({"барбарис"}), "id DESC",
       ftsSearch({"барбарис"})},
      {"search_brand_word", {.Search = "dior", .Limit = 100}, sqlSearch({"dior"}), "id DESC", ftsSearch({"dior"})},
      {"number_filter", {.FilterKey = "price", .FilterVal = "8000", .Limit = 100},
       "json_extract(attrs,'$.price')=8000", "id DESC"},
      {"text_filter", {.FilterKey = "brand", .FilterVal = "tom", .Limit = 100},
       "lower(json_extract(attrs,'$.brand')) LIKE '%tom%'", "id DESC"},
      {"sort_number", {.SortKey = "price", .Limit = 100}, "1",
       "json_type(attrs,'$.price') NOT IN ('integer','real') OR json_type(attrs,'$.price') IS NULL, "
       "json_extract(attrs,'$.price'), id DESC"},
      {"sort_name_desc", {.SortKey = "name", .Desc = true, .Limit = 100}, "1", "name_lc='', name_lc DESC, id DESC"},
      {"search_page3", {.Search = "bleu edp", .Limit = 100, .Offset = 200}, sqlSearch({"bleu", "edp"}), "id DESC",
       ftsSearch({"bleu", "edp"})},
  };
  return made;
}

void BM_Find(benchmark::State& state, const Case& c) {
  auto& cat = catalogue();
  Query q = c.query;
  q.GroupID = cat.group;
  (void)cat.store->Find(q, cat.columns);  // a sort's order is made on its second query
  (void)cat.store->Find(q, cat.columns);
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

// A sort asked for twice after a write: the second query makes the whole order.
void BM_SortBuild(benchmark::State& state, const Case& c) {
  auto& cat = catalogue();
  Query q = c.query;
  q.GroupID = cat.group;
  auto first = cat.store->Find(Query{.GroupID = cat.group, .Limit = 1}, cat.columns)->Page.at(0);
  double n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)cat.store->SetAttr(first.ID, "volume", ++n);
    (void)cat.store->Find(q, cat.columns);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cat.store->Find(q, cat.columns)->Page.data());
  }
}

// Two copies of the group's cache made from the file, one searched through its trigrams and one by
// the scan alone, so each search is measured beside the scan in the same run.
struct CachedCopies {
  groupRows indexed, scanned;
  CachedCopies() {
    auto& cat = catalogue();
    scanned.searchByGrams = false;
    std::string sql = "SELECT id, name, name_lc, attrs FROM products WHERE group_id=" + std::to_string(cat.group) +
                      " AND deleted=0 ORDER BY id";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(cat.sql, sql.c_str(), -1, &st, nullptr);
    auto text = [&](int i) {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                              static_cast<size_t>(sqlite3_column_bytes(st, i)));
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (groupRows* g : {&indexed, &scanned}) {
        row& r = g->appendRow(sqlite3_column_int64(st, 0));
        g->setName(r, text(1), text(2));
        g->setAttrsJson(g->rows.size() - 1, text(3));
      }
    }
    sqlite3_finalize(st);
  }
};

CachedCopies& cachedCopies() {
  static CachedCopies c;
  return c;
}

// A search of the cached rows, through the trigrams (`indexed`) or by the scan.
void BM_CachedSearch(benchmark::State& state, const Case& c, bool indexed) {
  auto& cat = catalogue();
  groupRows& g = indexed ? cachedCopies().indexed : cachedCopies().scanned;
  (void)runQuery(g, c.query, cat.columns);  // the trigrams or the search texts are made here
  int64_t total = 0;
  for (auto _ : state) {
    FindResult res = runQuery(g, c.query, cat.columns);
    total = res.Total;
    benchmark::DoNotOptimize(res.Page.data());
  }
  state.counters["total"] = static_cast<double>(total);
  if (indexed) state.counters["gram_bytes_per_product"] = static_cast<double>(g.grams.bytes()) / static_cast<double>(g.rows.size());
}

// The same search right after a write to one row: the trigrams take the row as a patch, the scan
// makes the rows' search texts anew.
void BM_CachedSearchAfterWrite(benchmark::State& state, const Case& c, bool indexed) {
  auto& cat = catalogue();
  groupRows& g = indexed ? cachedCopies().indexed : cachedCopies().scanned;
  (void)runQuery(g, c.query, cat.columns);
  double n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g.setAttr(g.rows.size() / 2, "volume", ++n);
    g.changed();
    state.ResumeTiming();
    benchmark::DoNotOptimize(runQuery(g, c.query, cat.columns).Page.data());
  }
}

// The trigrams made anew over every row, as the first search of a group does.
void BM_GramBuild(benchmark::State& state) {
  auto& cat = catalogue();
  groupRows& g = cachedCopies().indexed;
  std::vector<std::string> keys;
  for (const Field& f : cat.columns) {
    if (f.Key != NameKey) keys.push_back(f.Key);
  }
  for (auto _ : state) g.buildGrams(keys);
  state.counters["gram_bytes_per_product"] = static_cast<double>(g.grams.bytes()) / static_cast<double>(g.rows.size());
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

// The search through the FTS5 twin: the count of matching rows, then the page's rows (newest
// first) read from the catalogue by id, as BM_Sql reads them.
void BM_Fts(benchmark::State& state, const Case& c) {
  auto& fts = ftsCatalogue();
  std::string cond = c.ftsMatch.empty() ? c.ftsWhere : "search MATCH '" + c.ftsMatch + "'";
  std::string countSql = "SELECT COUNT(*) FROM search WHERE " + cond;
  std::string pageSql = "SELECT id,uid,name,attrs FROM example.products WHERE id IN (SELECT rowid FROM search WHERE " +
                        cond + " ORDER BY rowid DESC LIMIT " + std::to_string(c.query.Limit) + " OFFSET " +
                        std::to_string(c.query.Offset) + ") ORDER BY id DESC";
  int64_t total = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(fts.db, countSql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(fts.db));
      return;
    }
    if (sqlite3_step(st) == SQLITE_ROW) total = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(fts.db, pageSql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
  }
  state.counters["total"] = static_cast<double>(total);
}

// The first search of a group just read, before its index is ready: the scan answers it, with no
// wait for the index.
void BM_FirstSearchAfterLoad(benchmark::State& state, const Case& c) {
  auto& cat = catalogue();
  Query q = c.query;
  q.GroupID = cat.group;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::move(Open(cat.path).value());
    (void)fresh->Find(Query{.GroupID = cat.group, .Limit = 100}, cat.columns);
    fresh->WaitUntilCached(cat.group);
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh->Find(q, cat.columns)->Page.data());
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
}

void BM_Load(benchmark::State& state) {
  auto& cat = catalogue();
  double bytesPerProduct = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::move(Open(cat.path).value());  // a new Store: nothing cached
    size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;  // the heap and whole mapped blocks
    state.ResumeTiming();
    auto res = fresh->Find(Query{.GroupID = cat.group, .Limit = 100}, cat.columns);
    fresh->WaitUntilCached(cat.group);  // a large group is read in the background
    state.PauseTiming();
    bytesPerProduct = static_cast<double>((mallinfo2().uordblks + mallinfo2().hblkhd) - before) / static_cast<double>(res->Total);
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["cache_bytes_per_product"] = bytesPerProduct;
  state.counters["peak_rss_mb"] = peakRssMB();
}

// The first page of a catalogue just opened, with the group's count, as the window asks for it: a
// large group's comes from the file while the group is read in the background.
void BM_FirstPage(benchmark::State& state) {
  auto& cat = catalogue();
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::move(Open(cat.path).value());
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh->Find(Query{.GroupID = cat.group, .Limit = 100}, cat.columns)->Page.data());
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
}

// Its SQL twin: the group's count and its newest hundred rows.
void BM_SqlFirstPage(benchmark::State& state) {
  auto& cat = catalogue();
  std::string where = " FROM products WHERE group_id=" + std::to_string(cat.group) + " AND deleted=0";
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(cat.sql, ("SELECT COUNT(*)" + where).c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_prepare_v2(cat.sql, ("SELECT id,uid,name,attrs" + where + " ORDER BY id DESC LIMIT 100").c_str(), -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
  }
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

// The longest one read of the window's thread (`read`) takes while another thread loads the group.
template <class Read>
void longestReadDuringLoad(benchmark::State& state, Read read) {
  auto& cat = catalogue();
  double worst = 0;
  for (auto _ : state) {
    auto fresh = std::move(Open(cat.path).value());
    std::atomic<bool> done{false};
    std::thread loader([&] {
      (void)fresh->Find(Query{.GroupID = cat.group, .Limit = 100}, cat.columns);
      fresh->WaitUntilCached(cat.group);
      done = true;
    });
    double longest = 0;
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      read(*fresh);
      longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loader.join();
    worst = std::max(worst, longest);
    state.SetIterationTime(longest / 1000.0);
  }
  state.counters["worst_wait_ms"] = worst;
}

void BM_SettingDuringLoad(benchmark::State& state) {
  longestReadDuringLoad(state, [](Store& s) { benchmark::DoNotOptimize(s.Setting("catalog_uid")); });
}

// The tabs' list of groups, as the window asks for it (a group too large to count at once is left
// for later).
void BM_GroupsDuringLoad(benchmark::State& state) {
  longestReadDuringLoad(state, [](Store& s) { benchmark::DoNotOptimize(s.Groups(/*countUpTo=*/0)); });
}

// The first insert into a group just loaded.
void BM_InsertAfterLoad(benchmark::State& state) {
  auto& cat = catalogue();
  AttrMap attrs{{"brand", std::string("Chanel")}, {"price", 5000.0}};
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::move(Open(cat.path).value());
    (void)fresh->Find(Query{.GroupID = cat.group, .Limit = 100}, cat.columns);
    fresh->WaitUntilCached(cat.group);
    state.ResumeTiming();
    auto id = fresh->Insert(cat.group, "шанель блю 100 мл", attrs);
    state.PauseTiming();
    if (!id) std::abort();
    fresh.reset();
    execPlain(cat.writer, "DELETE FROM products WHERE id=" + std::to_string(*id));
    state.ResumeTiming();
  }
}

void BM_SqlInsert(benchmark::State& state) {
  auto& cat = catalogue();
  for (auto _ : state) {
    execPlain(cat.writer,
              "INSERT INTO products(uid, group_id, name, name_lc, attrs, created_at, updated_at) "
              "VALUES('bench-insert', " +
                  std::to_string(cat.group) + ", 'шанель блю 100 мл', 'шанель блю 100 мл', "
                  "'{\"brand\":\"Chanel\",\"price\":5000}', 1, 1)");
    state.PauseTiming();
    execPlain(cat.writer, "DELETE FROM products WHERE uid='bench-insert'");
    state.ResumeTiming();
  }
}

void BM_NextCode(benchmark::State& state) {
  auto& cat = catalogue();
  std::string next;
  for (auto _ : state) benchmark::DoNotOptimize(next = cat.store->NextCode());
  state.SetLabel(next);
}

void BM_CodeOwner(benchmark::State& state) {
  auto& cat = catalogue();
  for (auto _ : state) benchmark::DoNotOptimize(cat.store->CodeOwner("00042", 0));
}

// The SQL twin of both: one look-up through the index of codes.
void BM_SqlCodeSeek(benchmark::State& state) {
  auto& cat = catalogue();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(cat.sql, "SELECT name FROM products WHERE json_extract(attrs,'$.code')='00042' LIMIT 1", -1,
                       &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
}

// Codes for 100 new products without one, in a group of the whole catalogue's size.
void BM_AssignCodes(benchmark::State& state) {
  auto& cat = catalogue();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<int64_t> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(cat.store->Insert(cat.group, "без кода", {}).value());
    state.ResumeTiming();
    auto assigned = cat.store->AssignCodes(cat.group);
    state.PauseTiming();
    if (!assigned || *assigned != 100) state.SkipWithError("not every product got a code");
    for (int64_t id : ids) (void)cat.store->Delete(id);
    execPlain(cat.writer, "DELETE FROM products WHERE deleted=1 AND name='без кода'");
    state.ResumeTiming();
  }
}

// The same 100 codes written by bare SQL updates, in one transaction.
void BM_SqlAssignCodes(benchmark::State& state) {
  auto& cat = catalogue();
  for (auto _ : state) {
    state.PauseTiming();
    execPlain(cat.writer, "BEGIN");
    for (int i = 0; i < 100; ++i) {
      execPlain(cat.writer,
                "INSERT INTO products(uid, group_id, name, created_at, updated_at) VALUES('bench-code-" +
                    std::to_string(i) + "', " + std::to_string(cat.group) + ", 'без кода', 1, 1)");
    }
    execPlain(cat.writer, "COMMIT");
    state.ResumeTiming();
    execPlain(cat.writer, "BEGIN");
    execPlain(cat.writer,
              "UPDATE products SET attrs=json_set(attrs,'$.code',printf('%09d', id)), dirty=1 "
              "WHERE uid GLOB 'bench-code-*'");
    execPlain(cat.writer, "COMMIT");
    state.PauseTiming();
    execPlain(cat.writer, "DELETE FROM products WHERE uid GLOB 'bench-code-*'");
    state.ResumeTiming();
  }
}

// The display reporter asked for on the command line (--benchmark_format), which afterwards
// prints each case beside its SQL twin to stderr.
class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  RatioReporter() : inner_(benchmark::CreateDefaultDisplayReporter()) {}
  bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    inner_->ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      double iterations = static_cast<double>(r.iterations);
      Time t{1000.0 * r.real_accumulated_time / iterations, 1000.0 * r.cpu_accumulated_time / iterations};
      auto [it, fresh] = times.emplace(r.run_name.function_name, t);
      if (!fresh && t.real < it->second.real) it->second = t;  // the quietest of repetitions
    }
  }
  void Finalize() override {
    inner_->Finalize();
    // CPU times beside wall times: on a busy machine the CPU ratio is the steadier one.
    std::fprintf(stderr, "\n%lld products\n%-34s %10s %10s %8s %10s %10s %8s\n", static_cast<long long>(catalogueSize),
                 "case", "ours ms", "SQL ms", "ratio", "ours cpu", "SQL cpu", "ratio");
    for (const auto& c : cases()) print(c.name, "BM_Find/" + std::string(c.name), "BM_Sql/" + std::string(c.name));
    for (const auto& c : cases()) {
      if (c.query.Search.empty()) continue;
      print(std::string(c.name) + " vs FTS5", "BM_Find/" + std::string(c.name), "BM_Fts/" + std::string(c.name));
      print(std::string(c.name) + " first after load", "BM_FirstSearchAfterLoad/" + std::string(c.name),
            "BM_Sql/" + std::string(c.name));
    }
    for (const auto& c : cases()) {
      print(std::string(c.name) + " after a write", "BM_FindAfterWrite/" + std::string(c.name),
            "BM_Sql/" + std::string(c.name));
      print(std::string(c.name) + " order made", "BM_SortBuild/" + std::string(c.name),
            "BM_Sql/" + std::string(c.name));
    }
    for (const auto& c : cases()) {
      if (c.query.Search.empty()) continue;
      print(std::string(c.name) + " trigrams/scan", "BM_GramSearch/" + std::string(c.name),
            "BM_ScanSearch/" + std::string(c.name));
      print(std::string(c.name) + " after a write", "BM_GramAfterWrite/" + std::string(c.name),
            "BM_ScanAfterWrite/" + std::string(c.name));
    }
    print("first page of a catalogue opened", "BM_FirstPage", "BM_SqlFirstPage");
    print("load", "BM_Load", "BM_SqlWalk");
    print("settings read during a load", "BM_SettingDuringLoad", "BM_SqlWalk");
    print("group list during a load", "BM_GroupsDuringLoad", "BM_SqlWalk");
    print("first insert after a load", "BM_InsertAfterLoad", "BM_SqlInsert");
    print("next code", "BM_NextCode", "BM_SqlCodeSeek");
    print("code owner", "BM_CodeOwner", "BM_SqlCodeSeek");
    print("assign 100 codes", "BM_AssignCodes", "BM_SqlAssignCodes");
    std::fprintf(stderr, "peak RSS %.0f MB\n", peakRssMB());
  }

 private:
  void print(const std::string& label, const std::string& ours, const std::string& base) {
    auto a = times.find(ours), b = times.find(base);
    if (a == times.end() || b == times.end()) return;
    const Time &x = a->second, &y = b->second;
    std::fprintf(stderr, "%-34s %10.3f %10.3f %7.1fx %10.3f %10.3f %7.1fx\n", label.c_str(), x.real, y.real,
                 y.real / x.real, x.cpu, y.cpu, y.cpu / x.cpu);
  }
  struct Time {
    double real, cpu;  // milliseconds per iteration
  };
  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
  std::map<std::string, Time> times;
};

}  // namespace

int main(int argc, char** argv) {
  catalogueSize = bench::takeProductsFlag(argc, argv, catalogueSize);

  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
  // Slow cases at a million products run a fixed few times.
  int fewTimes = catalogueSize > 200000 ? 3 : 10;
  for (const auto& c : cases()) {
    ms(benchmark::RegisterBenchmark(("BM_Find/" + std::string(c.name)).c_str(), BM_Find, c));
    ms(benchmark::RegisterBenchmark(("BM_Sql/" + std::string(c.name)).c_str(), BM_Sql, c));
  }
  for (const auto& c : cases()) {
    if (c.query.Search.empty()) continue;
    ms(benchmark::RegisterBenchmark(("BM_Fts/" + std::string(c.name)).c_str(), BM_Fts, c));
    benchmark::RegisterBenchmark(("BM_FirstSearchAfterLoad/" + std::string(c.name)).c_str(), BM_FirstSearchAfterLoad, c)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(fewTimes);
  }
  for (const auto& c : cases()) {
    // A search after a write makes the rows' search texts anew; a sort makes its order.
    if (c.query.SortKey.empty() && c.query.Search.empty()) continue;
    ms(benchmark::RegisterBenchmark(("BM_FindAfterWrite/" + std::string(c.name)).c_str(), BM_FindAfterWrite, c));
    if (c.query.SortKey.empty()) continue;
    ms(benchmark::RegisterBenchmark(("BM_SortBuild/" + std::string(c.name)).c_str(), BM_SortBuild, c));
  }
  for (const auto& c : cases()) {
    if (c.query.Search.empty()) continue;
    auto each = [&](const char* name, auto run, bool indexed) {
      ms(benchmark::RegisterBenchmark((std::string(name) + "/" + c.name).c_str(), run, c, indexed));
    };
    each("BM_GramSearch", BM_CachedSearch, true);
    each("BM_ScanSearch", BM_CachedSearch, false);
    each("BM_GramAfterWrite", BM_CachedSearchAfterWrite, true);
    each("BM_ScanAfterWrite", BM_CachedSearchAfterWrite, false);
  }
  benchmark::RegisterBenchmark("BM_GramBuild", BM_GramBuild)->Unit(benchmark::kMillisecond)->Iterations(fewTimes);
  // The load reads on two threads: its CPU time is both of theirs.
  benchmark::RegisterBenchmark("BM_Load", BM_Load)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(fewTimes)
      ->MeasureProcessCPUTime();
  ms(benchmark::RegisterBenchmark("BM_SqlWalk", BM_SqlWalk));
  benchmark::RegisterBenchmark("BM_FirstPage", BM_FirstPage)->Unit(benchmark::kMillisecond)->Iterations(fewTimes);
  ms(benchmark::RegisterBenchmark("BM_SqlFirstPage", BM_SqlFirstPage));
  benchmark::RegisterBenchmark("BM_SettingDuringLoad", BM_SettingDuringLoad)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(fewTimes)
      ->UseManualTime();
  benchmark::RegisterBenchmark("BM_GroupsDuringLoad", BM_GroupsDuringLoad)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(fewTimes)
      ->UseManualTime();
  benchmark::RegisterBenchmark("BM_InsertAfterLoad", BM_InsertAfterLoad)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(fewTimes);
  ms(benchmark::RegisterBenchmark("BM_SqlInsert", BM_SqlInsert));
  ms(benchmark::RegisterBenchmark("BM_NextCode", BM_NextCode));
  ms(benchmark::RegisterBenchmark("BM_CodeOwner", BM_CodeOwner));
  ms(benchmark::RegisterBenchmark("BM_SqlCodeSeek", BM_SqlCodeSeek));
  benchmark::RegisterBenchmark("BM_AssignCodes", BM_AssignCodes)->Unit(benchmark::kMillisecond)->Iterations(fewTimes);
  benchmark::RegisterBenchmark("BM_SqlAssignCodes", BM_SqlAssignCodes)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(fewTimes);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
