// Hostile input: answers of a service that lies about its shapes, and catalogue files that are
// damaged or not catalogues at all. None may crash the program; each gives a clear error or is
// read correctly, and nothing that was stored before is lost or changed.

#include <sqlite3.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include "core/catalogs/catalogs.h"
#include "core/cloud/cloud.h"
#include "core/sync/sync.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

namespace fs = std::filesystem;

// A stand-in for the service on loopback: answers pushes and change pages with bodies the test
// sets; every catalogue uid is accepted.
class HandServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  // The routes are set before the server starts. Binding on this thread gives port_ its value
  // before url() can be called, with a port the system picks, so tests running side by side don't
  // collide. The constructor returns only once the server is running, so the first request finds
  // it listening.
  HandServer() {
    http_.Post("/api/catalogs/create", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    http_.Post(R"(/api/catalogs/([^/]+)/push)",
               [this](const httplib::Request&, httplib::Response& res) { reply(push_, res); });
    http_.Get(R"(/api/catalogs/([^/]+)/changes)",
              [this](const httplib::Request&, httplib::Response& res) { reply(changes_, res); });
    port_ = http_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() ends the loop the thread runs, and without it join() would wait for ever. The join has
  // to be done here, since destroying a thread that is still joinable ends the program.
  ~HandServer() {
    http_.stop();
    serving_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answerPush(Answer a) { set(push_, std::move(a)); }
  void answerChanges(Answer a) { set(changes_, std::move(a)); }

 private:
  void set(Answer& slot, Answer a) {
    // The test's thread changes answers while the server's thread may be sending one; the lock
    // keeps a status from being paired with another answer's body.
    std::lock_guard lock(mu_);
    slot = std::move(a);
  }
  void reply(const Answer& slot, httplib::Response& res) {
    // The slot arrives as a reference and is read only under the lock, where its body is also
    // copied into the response.
    std::lock_guard lock(mu_);
    res.status = slot.status;
    res.set_content(slot.body, "application/json");
  }

  httplib::Server http_;
  std::mutex mu_;
  // The first answers are well formed and carry no changes, so the upload in SetUp succeeds before
  // a test sets bodies of its own.
  Answer push_{200, R"({"ok":true,"applied":0,"skipped":0})"};
  Answer changes_{200, R"({"ok":true,"groups":null,"fields":null,"products":null,"next":0,"more":false})"};
  int port_ = 0;
  std::thread serving_;
};

// The rows of the synced tables by kind and uid, with every column a sync could touch, and the
// settings but the revision reached, read on a connection of its own.
std::map<std::string, std::string> storedRows(const std::string& path) {
  // The prefixes keep equal uids of different tables apart in one map. cloud_rev is left out
  // because a successful run may move it even when no row changes. In SQL a NULL part makes the
  // whole joined text NULL, which the lambda below turns into the word "NULL".
  static constexpr const char* query =
      "SELECT 'g:' || uid, name || '|' || preset || '|' || sort || '|' || deleted || '|' || dirty FROM item_groups "
      "UNION ALL SELECT 'f:' || uid, group_id || '|' || key || '|' || title || '|' || type || '|' || options || '|' "
      "|| deleted || '|' || dirty FROM group_fields "
      "UNION ALL SELECT 'p:' || uid, group_id || '|' || name || '|' || attrs || '|' || created_at || '|' || deleted "
      "|| '|' || dirty FROM products "
      "UNION ALL SELECT 's:' || key, value FROM settings WHERE key <> 'cloud_rev'";
  std::map<std::string, std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // A query that can't be prepared gives a single "error" entry in place of rows, so a comparison
  // with an earlier good reading fails.
  if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) != SQLITE_OK) {
    out["error"] = sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
        // The length comes from SQLite and not from a terminator, so text with a zero byte inside
        // is kept whole. It is asked for after the text, when it is the length of that UTF-8 form.
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, col))) : std::string("NULL");
      };
      out[text(0)] = text(1);
    }
  }
  // The statement goes first, because sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Some values compared here are a megabyte long; this keeps them from filling a failure message.
// The limit is in bytes.
std::string cut(const std::string& s) { return s.size() > 120 ? s.substr(0, 120) + "…" : s; }

// Gives each test a catalogue with one group of three products, already uploaded, and a server
// whose next answers the test chooses. A test sets an answer, calls Sync and compares storedRows
// from before and after.
class HostileSync : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the lines below need the store it makes.
    StoreTest::SetUp();
    group = store->CreateGroup("Парфюм", "perfume").value();
    groupUID = store->Groups().value()[0].UID;
    // All three names begin with "Местный", while the products and columns the helpers build are
    // called "Из облака". A later filter on the local name must therefore keep finding exactly
    // three.
    for (int i = 0; i < 3; ++i) {
      store
          ->Insert(group, "Местный " + std::to_string(i), AttrMap{{"price", 100.0 + i}, {"brand", std::string("Dior")}})
          .value();
    }
    productUID = store->Find(Query{.GroupID = group, .Limit = 1}, {}).value().Page[0].UID;
    cloud = NewCloud(server.url(), "t");
    // This upload has to succeed: it sends the new rows, so the tests start with PendingCount() at
    // 0 and any change seen later comes from their own answers.
    auto [result, st] = store->UploadToCloud(cloud, "Каталог", nullptr);
    ASSERT_TRUE(st) << st.error().text();
  }
  // Every row present before the run is unchanged after it; a failed run adds nothing either.
  void expectKept(const std::map<std::string, std::string>& before, bool failed, const std::string& what) {
    auto after = storedRows(path);
    // Only the earlier rows are looked up, so rows that a successful run adds are allowed.
    for (const auto& [key, value] : before) {
      auto it = after.find(key);
      ASSERT_NE(it, after.end()) << what << ": " << key << " is gone";
      // A plain comparison is used so that the message can show shortened values instead of
      // printing both in full.
      EXPECT_TRUE(it->second == value) << what << ": " << key << " changed from " << cut(value) << " to "
                                       << cut(it->second);
    }
    if (failed) {
      // Every earlier key was found above, so an equal size proves that no row was added.
      EXPECT_EQ(after.size(), before.size()) << what << ": a failed run added rows";
    }
  }
  std::string cloudRev() { return store->Setting("cloud_rev"); }

  HandServer server;
  Cloud cloud;
  int64_t group = 0;
  std::string groupUID;
  std::string productUID;
};

// An answer with a successful envelope and these members (JSON text without the braces).
std::string page(const std::string& members) { return R"({"ok":true,)" + members + "}"; }

// The cases run in order on one store. Rows that a good page adds stay and belong to the "before"
// picture of the next case, so later bad pages are held against them as well.
TEST_F(HostileSync, MalformedChangePagesNeverChangeStoredRows) {
  // The upload in SetUp left every local row clean, so each run below only fetches.
  ASSERT_EQ(store->PendingCount(), 0);
  const std::string G = groupUID, P = productUID;
  // `extra` is raw JSON that has to begin with a comma. Called with P, this describes a product
  // already stored, under a new name, so applying it would show up both in expectKept and in the
  // filter for local names.
  auto product = [&](const std::string& uid, const std::string& extra = "") {
    return R"({"uid":")" + uid + R"(","group_uid":")" + G + R"(","name":"Из облака )" + uid + R"(","updated_at":5)" +
           extra + "}";
  };
  // The key goes into the JSON as it stands, so the caller does the escaping: R"(a\"b)" arrives as
  // a"b.
  auto field = [&](const std::string& uid, const std::string& key) {
    return R"({"uid":")" + uid + R"(","group_uid":")" + G + R"(","key":")" + key + R"(","title":"Из облака"})";
  };
  const std::string mega(1 << 20, 'x');
  // Each turn wraps the text once more, an object on even turns and a list on odd ones: {"k":1},
  // then [{"k":1}], and so on to 100 levels with a list outermost.
  std::string nested = "1";
  for (int i = 0; i < 100; ++i) nested = (i % 2 ? "[" : R"({"k":)") + nested + (i % 2 ? "]" : "}");

  struct Case {
    std::string what;
    HandServer::Answer answer;
    bool ok = false;
    std::string errorHas{};  // a part of the error text, when the run fails
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, int status, std::string body, bool ok, std::string errorHas) {
    cases.push_back({std::move(what), {status, std::move(body)}, ok, std::move(errorHas)});
  };
  add("groups as an object", 200, page(R"("groups":{"uid":"g"},"next":5)"), false, R"(поле "groups")");
  // The good change stands before the bad member, so a reader that stored products as it met them
  // would already have renamed this one. The page has to be taken whole or not at all.
  add("next as a string, after a valid change of a stored product", 200,
      page(R"("products":[)" + product(P) + R"(],"next":"7")"), false, R"(поле "next")");
  add("attrs as a list", 200, page(R"("products":[)" + product("p-list", R"(,"attrs":[1,2])") + "]"), false,
      R"(поле "attrs")");
  add("deleted as a string", 200, page(R"("products":[)" + product(P, R"(,"deleted":"true")") + "]"), false,
      R"(поле "deleted")");
  add("a list of numbers for products", 200, page(R"("products":[1,2])"), false, R"(поле "products")");
  add("the envelope is a list", 200, "[]", false, "bad_json");
  // The first 51 bytes run up to the opening quote of the group's uid, so a cut at 70 falls inside
  // that 32-character uid.
  add("truncated", 200, page(R"("products":[)" + product("p-cut")).substr(0, 70), false, "bad_json");
  // 80u << 20 is 83886080 bytes. The answer is refused for its size, not for the unknown member
  // "note": unknown members are accepted further down.
  add("an answer of 80 MB", 200,
      page(R"("products":[)" + product("p-huge", R"(,"note":")" + std::string(80u << 20, 'x') + "\"") + "]"), false,
      "слишком велик");
  // A parser that recursed once for each bracket without a limit could run out of stack here; the
  // run must end with an ordinary error.
  add("100 000 open brackets", 200, page(R"("products":)" + std::string(100000, '[')), false, "bad_json");
  add("next far beyond int64", 200, page(R"("next":123456789012345678901234567890,"more":true)"), false,
      R"(поле "next")");
  // This is 2^63, one more than the largest int64. It still fits an unsigned 64-bit number, so
  // reading it without an overflow is not enough: the range has to be checked too.
  add("next just beyond int64", 200, page(R"("next":9223372036854775808,"more":true)"), false, R"(поле "next")");
  // Converted to int64 without a check this would become -1, and a negative next with no more
  // pages is accepted below. It has to be refused before any such conversion.
  add("next at uint64's end", 200, page(R"("next":18446744073709551615,"more":false)"), false, R"(поле "next")");
  add("created_at beyond int64", 200,
      page(R"("products":[)" + product("p-far", R"(,"created_at":18446744073709551615)") + "]"), false,
      R"(поле "created_at")");
  add("a negative next", 200, page(R"("next":-5,"more":false)"), true, "");
  // Differs from the case above only in `more`. When further pages are promised, a next that does
  // not move forward could keep the run asking without end, so it is an error.
  add("a negative next with more", 200, page(R"("next":-5,"more":true)"), false, "ревизию");
  add("negative numbers in a product", 200,
      page(R"("products":[)" + product("p-negative", R"(,"created_at":-1,"attrs":{"price":-7.5})") + "]"), true, "");
  add("unknown members", 200,
      page(R"("server_time":"x","extra":{"a":[1,{"b":2}]},"products":[)" +
           product("p-unknown", R"(,"colour":"red","attrs":{"price":5})") + R"(],"next":3,"more":false)"),
      true, "");
  add("a name of 1 MB", 200,
      page(R"("products":[{"uid":"p-mega","group_uid":")" + G + R"(","name":")" + mega + R"("}])"), true, "");
  add("a column title of 1 MB", 200,
      page(R"("fields":[{"uid":"f-mega","group_uid":")" + G + R"(","key":"mega","title":")" + mega +
           R"(","type":"text"}])"),
      true, "");
  add("objects nested in attrs", 200,
      page(R"("products":[)" + product("p-nested", R"(,"attrs":{"price":3,"box":{"a":{"b":[1,{"c":null}]}}})") + "]"),
      true, "");
  add("a value nested 100 deep in attrs", 200,
      page(R"("products":[)" + product("p-deep", R"(,"attrs":{"price":4,"deep":)" + nested + "}") + "]"), true, "");
  add("uids with / and ?", 200,
      page(R"("groups":[{"uid":"g/1?x=2","name":"Слэш"}],"fields":[{"uid":"f/?","group_uid":"g/1?x=2",)"
           R"("key":"slash","title":"Слэш","type":"text"}],"products":[{"uid":"p/../?q","group_uid":"g/1?x=2",)"
           R"("name":"Слэш"}])"),
      true, "");
  // The run as a whole succeeds with these keys; the check at the end of the test shows that
  // neither became a column.
  add("keys with a quote and capitals", 200,
      page(R"("fields":[)" + field("f-quote", R"(a\"b)") + "," + field("f-caps", "Brand") + R"(],"products":[)" +
           product("p-quote", R"(,"attrs":{"a\"b":1,"Brand":"x"})") + "]"),
      true, "");
  // The error has to name both the HTTP status and the unreadable body, not just one of them.
  add("HTML with status 500", 500, "<html>oops</html>", false, "сервер ответил 500 (bad_json)");

  for (const auto& c : cases) {
    auto before = storedRows(path);
    std::string rev = cloudRev();
    server.answerChanges(c.answer);
    auto [result, st] = store->Sync(cloud, nullptr);
    ASSERT_EQ(st.has_value(), c.ok) << c.what << (st ? "" : " → " + st.error().text());
    if (!st) {
      EXPECT_NE(st.error().text().find(c.errorHas), std::string::npos) << c.what << " → " << st.error().text();
      // If a failed run moved the revision, the next one would start past changes that were never
      // stored.
      EXPECT_EQ(cloudRev(), rev) << c.what;
    }
    expectKept(before, !st, c.what);
    // Received rows must not be marked as local changes, or the next run would send them back.
    EXPECT_EQ(store->PendingCount(), 0) << c.what;
    // The catalogue still reads, and the stored products keep their values.
    auto found = store->Find(Query{.GroupID = group, .FilterKey = "name", .FilterVal = "Местный", .Limit = 10},
                             store->Fields(group).value());
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->Total, 3) << c.what;
  }

  // What was received is read back whole.
  auto all = store->Find(Query{.GroupID = group, .Limit = 100}, {}).value().Page;
  std::map<std::string, Product> byUID;
  for (const auto& p : all) byUID[p.UID] = p;
  ASSERT_TRUE(byUID.contains("p-mega"));
  EXPECT_EQ(byUID["p-mega"].Name, mega);
  // A value that is no plain text, number or yes/no is kept as its JSON text, while the price
  // beside it is still read as a number.
  EXPECT_EQ(byUID["p-nested"].Attrs, (AttrMap{{"price", 3.0}, {"box", RawJson{R"({"a":{"b":[1,{"c":null}]}})"}}}));
  EXPECT_EQ(byUID["p-deep"].Attrs, (AttrMap{{"price", 4.0}, {"deep", RawJson{nested}}}))
      << "a value kept on receipt is read back, with the product's other values";
  EXPECT_EQ(byUID["p-negative"].Attrs, (AttrMap{{"price", -7.5}}));
  auto columns = store->Fields(group).value();
  std::vector<std::string> keys;
  for (const auto& f : columns) keys.push_back(f.Key);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "mega"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "Brand") + std::count(keys.begin(), keys.end(), "a\"b"), 0)
      << "keys the program would never make are not taken as columns";
}

TEST_F(HostileSync, MalformedPushAnswersKeepLocalChangesPending) {
  ASSERT_EQ(store->PendingCount(), 0);
  auto found = store->Find(Query{.GroupID = group, .Limit = 10}, {}).value().Page;
  ASSERT_TRUE(store->SetAttr(found[0].ID, "price", 555.0));
  ASSERT_TRUE(store->Insert(group, "Новый", AttrMap{{"price", 1.0}}));
  // One is the changed product and the other the new one.
  ASSERT_EQ(store->PendingCount(), 2);

  // The order matters: the accepted answer comes last because it clears the pending changes, and
  // every refused one before it has to leave both waiting. Negative counts in a well-formed answer
  // don't make the run fail.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"ok":true,"applied":"x"})", false},
      {R"({"ok":true,"applied":2,"skipped":[0]})", false},
      {R"({"ok":true,"applied":1e300})", false},
      {R"({"ok":true,"applied":18446744073709551615})", false},
      {R"({"ok":"true","applied":2})", false},
      {R"({"ok":true,"applied":2)", false},
      {"[" + std::string(300, '[') + std::string(300, ']') + "]", false},
      {R"({"ok":false})", false},
      {R"({"ok":true,"applied":-3,"skipped":-4})", true},
  };
  for (const auto& c : cases) {
    auto before = storedRows(path);
    server.answerPush({200, c.body});
    auto [result, st] = store->Sync(cloud, nullptr);
    ASSERT_EQ(st.has_value(), c.ok) << c.body << (st ? "" : " → " + st.error().text());
    if (!st) {
      EXPECT_FALSE(st.error().text().empty()) << c.body;
      // The stored text includes the dirty mark, so this also shows that no row was marked as
      // sent.
      expectKept(before, true, c.body);
      EXPECT_EQ(store->PendingCount(), 2) << c.body << ": the changes wait for the next run";
    }
  }
  EXPECT_EQ(store->PendingCount(), 0) << "an accepted push marks the rows sent";
}

// --- damaged catalogue files ---

// A real catalogue with a group of example products, closed, as bytes.
std::string catalogueBytes(const testing::TempDir& dir, int64_t products = 400) {
  std::string path = dir.file("source.db");
  // A file left by an earlier call with the same directory would otherwise be opened and added to.
  fs::remove(path);
  {
    auto store = Open(path).value();
    int64_t group = store->CreateGroup("Пример", "example").value();
    EXPECT_TRUE(store->SeedExample(group, products, nullptr));
    // Closed before the bytes are read, since SQLite can hold recent changes in a companion file
    // while a connection is open. The file itself stays in the directory, and a later test
    // inspects its pages.
    EXPECT_TRUE(store->Close());
  }
  return testing::readFile(path);
}

using testing::writeFile;

// Builds a database file by running the statements on a fresh connection.
std::string databaseBytes(const testing::TempDir& dir, const std::string& name, const std::string& sql,
                          const std::string& from = "") {
  std::string path = dir.file(name);
  // With `from` the statements run on top of an existing database; without it SQLite makes a new
  // one. Either way the file stays at dir.file(name) for the caller to open.
  if (!from.empty()) writeFile(path, from);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << name << ": " << err;
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return testing::readFile(path);
}

std::string randomBytes(size_t n, uint32_t seed) {
  // The standard fixes the sequence of mt19937, so one seed gives the same bytes on every run and
  // a failure can be repeated.
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(HostileFiles, DamagedCataloguesGiveErrorsAndStayAsTheyWere) {
  testing::TempDir dir;
  const std::string real = catalogueBytes(dir);
  // More than four pages, so the cuts at page borders below all fall inside the file.
  ASSERT_GT(real.size(), 16384u);
  const size_t pageSize = 4096;

  // Either is for damage that SQLite may notice on opening or only when a page is read. Such a
  // case may open or not, but each call must then end in a result or an error with text.
  enum class Want { Fails, Opens, Either };
  struct Case {
    std::string what;
    std::string bytes;
    Want want;
  };
  // SQLite takes an empty file for a new, empty database, which is why that case has to open.
  std::vector<Case> cases = {
      {"an empty file", "", Want::Opens},
      {"random bytes", randomBytes(3 * pageSize, 1), Want::Fails},
      {"a text file", "это не каталог\n", Want::Fails},
      {"the header of a real catalogue, then garbage", real.substr(0, 100) + randomBytes(real.size() - 100, 2),
       Want::Either},
      {"the first page of a real catalogue, then garbage",
       real.substr(0, pageSize) + randomBytes(real.size() - pageSize, 3), Want::Either},
      {"other tables under the same names",
       databaseBytes(dir, "other.db",
                     "CREATE TABLE settings(a, b, c); CREATE TABLE item_groups(x); "
                     "CREATE TABLE products(id INTEGER PRIMARY KEY, foo TEXT); INSERT INTO products(foo) VALUES('z');"),
       Want::Fails},
      {"a view named products",
       databaseBytes(dir, "view.db", "CREATE TABLE t(x); CREATE VIEW products AS SELECT 1 AS id, 2 AS group_id;"),
       Want::Fails},
      {"a table of another program", databaseBytes(dir, "foreign.db", "CREATE TABLE notes(id, body);"), Want::Either},
  };
  // The sizes lie around the borders in the format: SQLite's file header is 100 bytes long, so 99
  // ends within it and 100 just after it. The page borders are tried one byte short, exactly and
  // one byte over.
  for (size_t cutAt : {size_t{1}, size_t{50}, size_t{99}, size_t{100}, pageSize - 1, pageSize, pageSize + 1,
                       2 * pageSize, real.size() / 2, real.size() - pageSize, real.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(cutAt), real.substr(0, cutAt), Want::Either});
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case has its own file name, so a companion file found later can't belong to another
    // case.
    std::string path = dir.file("case" + std::to_string(i) + ".db");
    writeFile(path, c.bytes);
    auto store = Open(path);
    if (!store) {
      EXPECT_NE(c.want, Want::Opens) << store.error().text();
      EXPECT_FALSE(store.error().text().empty());
      EXPECT_NE(store.error().cause(), nullptr) << "SQLite's own error stays reachable";
      if (c.what == "random bytes" || c.what == "a text file") {
        EXPECT_NE(store.error().text().find("file is not a database"), std::string::npos) << store.error().text();
      }
      // Compared as a plain condition, so a failure doesn't print the binary contents.
      EXPECT_TRUE(testing::readFile(path) == c.bytes) << "a file that does not open is left as it was";
      EXPECT_FALSE(fs::exists(path + "-wal") || fs::exists(path + "-journal")) << "no companion is left behind";
      continue;
    }
    EXPECT_NE(c.want, Want::Fails) << "opened";
    // Whatever opened answers every operation with a result or an error.
    Store& s = **store;
    auto damage = s.FindDamage();
    if (!damage) {
      EXPECT_FALSE(damage.error().text().empty());
    } else if (c.want == Want::Opens) {
      EXPECT_EQ(*damage, "") << "a sound file is not reported as damaged";
    }
    auto groups = s.Groups();
    if (!groups) {
      EXPECT_FALSE(groups.error().text().empty());
    }
    int64_t group = groups && !groups->empty() ? (*groups)[0].ID : 0;
    // Without a readable group one is made to work with. If that fails too, the id stays 0 and the
    // calls below run with a group that doesn't exist, which must also end without a crash.
    if (group == 0) {
      auto made = s.CreateGroup("Новая", "perfume");
      if (made) group = *made;
    }
    auto columns = s.Fields(group);
    auto found = s.Find(Query{.GroupID = group, .Search = "шанель", .SortKey = "price", .Limit = 50},
                        columns ? *columns : std::vector<Field>{});
    if (!found) {
      EXPECT_FALSE(found.error().text().empty());
    } else if (!found->Page.empty()) {
      auto st = s.SetAttr(found->Page[0].ID, "price", 1.0);
      if (!st) {
        EXPECT_FALSE(st.error().text().empty());
      }
    }
    auto inserted = s.Insert(group, "Новый", AttrMap{{"price", 2.0}});
    if (!inserted) {
      EXPECT_FALSE(inserted.error().text().empty());
    }
    (void)s.AssignCodes(group);
    (void)s.PendingCount();
    (void)s.Close();
  }

  // A directory in place of the file.
  std::string asDir = dir.file("folder.db");
  fs::create_directory(asDir);
  auto store = Open(asDir);
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().text().empty());
  // Nothing may have been created inside the directory while the store tried to open it.
  EXPECT_TRUE(fs::is_empty(asDir));
}

// The numbers of the b-tree pages of a table or index of the kind given ("internal" or "leaf"),
// through SQLite's dbstat table.
std::vector<int64_t> pagesOf(const std::string& path, const std::string& name, const std::string& kind) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::vector<int64_t> out;
  // dbstat exists only in an SQLite built with it; elsewhere the statement fails to prepare and
  // the test reports that instead of going on quietly.
  if (sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name=? AND pagetype=? ORDER BY pageno", -1, &st,
                         nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the binding doesn't depend on how long the
    // strings live.
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kind.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Live products of the catalogue as its own queries show them; -1 when they cannot be read.
int64_t shownProducts(Store& s) {
  auto groups = s.Groups();
  if (!groups) return -1;
  int64_t n = 0;
  for (const auto& g : *groups) {
    // Total counts every match whatever the limit, so one row a group is enough.
    auto found = s.Find(Query{.GroupID = g.ID, .Limit = 1}, {});
    if (!found) return -1;
    n += found->Total;
  }
  return n;
}

// Damaged catalogues that still open, the kind that used to show fewer products without a word:
// the program's check finds the damage, and the rescue saves what can be read into a new, sound
// catalogue without writing a byte into the damaged file.
TEST(HostileFiles, DamagedCataloguesThatOpenAreFoundAndRescued) {
  testing::TempDir dir;
  // Enough products to spread the table over an internal page and more than ten leaves, which the
  // checks below confirm before pages are picked by position.
  constexpr int64_t total = 3001;
  const std::string real = catalogueBytes(dir, total);
  const std::string source = dir.file("source.db");
  const size_t pageSize = 4096;
  ASSERT_EQ(testing::readFile(source), real);
  const std::string uid = Open(source).value()->CatalogUID();
  // SQLite numbers pages from 1, so page 3 starts at byte 8192.
  auto pageAt = [&](int64_t pageno) { return static_cast<size_t>(pageno - 1) * pageSize; };

  std::vector<int64_t> productInterior = pagesOf(source, "products", "internal");
  std::vector<int64_t> productLeaves = pagesOf(source, "products", "leaf");
  std::vector<int64_t> groupIndexLeaves = pagesOf(source, "idx_products_group", "leaf");
  ASSERT_FALSE(productInterior.empty());
  ASSERT_GT(productLeaves.size(), 10u);
  ASSERT_GT(groupIndexLeaves.size(), 2u);

  struct Case {
    std::string what;
    std::string bytes;
    int64_t atLeastRescued;  // products the rescue must save at least
  };
  std::vector<Case> cases;
  {
    // The root of the products tree claims one child cell: most products vanish from every scan.
    std::string b = real;
    size_t at = pageAt(productInterior.front());
    // Bytes 3 and 4 of a b-tree page header hold the number of cells, high byte first, so 0 and 1
    // mean one cell. The header opens the page everywhere but on page 1, which begins with the
    // file header and holds the schema.
    b[at + 3] = 0;
    b[at + 4] = 1;
    // The bound is low because most leaves can no longer be reached from this root.
    cases.push_back({"the products root lost its cells", b, 1});
  }
  {
    std::string b = real;
    size_t at = pageAt(productLeaves[productLeaves.size() / 2]);
    b.replace(at, pageSize, randomBytes(pageSize, 7));
    // Whole-number division makes this 2700 of 3001, which leaves room for losing one leaf out of
    // more than ten.
    cases.push_back({"a products leaf in the middle is garbage", b, total * 9 / 10});
  }
  {
    std::string b = real;
    size_t at = pageAt(productLeaves[productLeaves.size() / 3]);
    b[at + 3] = 0;
    b[at + 4] = 1;
    cases.push_back({"a products leaf claims one cell", b, total * 9 / 10});
  }
  {
    std::string b = real;
    size_t at = pageAt(groupIndexLeaves[groupIndexLeaves.size() / 2]);
    // The 8-byte header of the leaf stays and still claims its cells, but the pointers to them and
    // their contents are gone. Only the index is hurt: the products table is whole, so all 3001
    // products have to be saved.
    b.replace(at + 8, pageSize - 8, std::string(pageSize - 8, '\0'));
    cases.push_back({"a leaf of the group index is zeroed", b, total});
  }

  // Tables of one page each: a cell count of 0 loses every row of the table.
  for (const char* table : {"item_groups", "group_fields"}) {
    std::vector<int64_t> pages = pagesOf(source, table, "leaf");
    ASSERT_FALSE(pages.empty());
    std::string b = real;
    for (int64_t page : pages) {
      size_t at = pageAt(page);
      b[at + 3] = 0;
      b[at + 4] = 0;
    }
    // No product row is touched, so all of them have to be saved. The checks on the copy still
    // need a group to show them in and a "name" column for it, even though those rows were lost
    // here.
    cases.push_back({std::string("the rows of ") + table + " are lost", b, total});
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    std::string path = dir.file("damaged" + std::to_string(i) + ".db");
    writeFile(path, c.bytes);
    {
      auto store = Open(path);
      ASSERT_TRUE(store) << store.error().text();
      auto damage = (*store)->FindDamage();
      ASSERT_TRUE(damage) << damage.error().text();
      EXPECT_NE(*damage, "") << "the damage is found; the products shown: " << shownProducts(**store);
      ASSERT_TRUE((*store)->Close());
    }
    // Read after the check above has closed the file, so the comparison covers the rescue alone.
    const std::string before = testing::readFile(path);

    std::string rescueDir = dir.file("rescued" + std::to_string(i));
    fs::create_directory(rescueDir);
    auto rescued = RescueCatalog(path, rescueDir, "Спасённый");
    ASSERT_TRUE(rescued) << rescued.error().text();
    EXPECT_TRUE(testing::readFile(path) == before) << "nothing is written into the damaged file";
    EXPECT_FALSE(fs::exists(path + "-wal")) << "nor beside it";
    EXPECT_EQ(rescued->Name, "Спасённый");
    EXPECT_GE(rescued->Products, c.atLeastRescued);
    // More than the original number would mean that a product was saved twice.
    EXPECT_LE(rescued->Products, total);

    auto copy = Open(rescued->Path);
    ASSERT_TRUE(copy) << copy.error().text();
    EXPECT_EQ((*copy)->FindDamage().value(), "") << "the new catalogue is sound";
    // The rescue's own count is held against what the new catalogue shows, so a product saved
    // without a group to appear in would be caught.
    EXPECT_EQ(shownProducts(**copy), rescued->Products) << "every saved product is shown";
    auto groups = (*copy)->Groups().value();
    for (const auto& g : groups) {
      auto columns = (*copy)->Fields(g.ID).value();
      EXPECT_TRUE(std::any_of(columns.begin(), columns.end(), [](const Field& f) { return f.Key == "name"; }))
          << "the group " << g.Name << " shows the products' names";
    }
    EXPECT_EQ((*copy)->CatalogUID(), uid)
        << "the catalogue keeps its identity";
    ASSERT_TRUE((*copy)->Close());
  }

  // A file with nothing readable gives an error and leaves no new catalogue.
  std::string unreadable = dir.file("unreadable.db");
  // The 100-byte header is real, so the file still presents itself as an SQLite database, but
  // everything after it is noise.
  writeFile(unreadable, real.substr(0, 100) + randomBytes(real.size() - 100, 9));
  std::string emptyDir = dir.file("nothing");
  fs::create_directory(emptyDir);
  auto none = RescueCatalog(unreadable, emptyDir, "Пусто");
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().text().empty());
  EXPECT_TRUE(fs::is_empty(emptyDir)) << "a failed rescue leaves no file";
}

// Files that open but refuse what the program does with them: every refusal is an error.
// The check reads the whole file; asked to stop (the program ends), it ends early with an error
// and no verdict either way, and a check not asked to stop still finds the file sound.
TEST(HostileFiles, ADamageCheckAskedToStopGivesNoVerdict) {
  testing::TempDir dir;
  std::string path = dir.file("sound.db");
  writeFile(path, catalogueBytes(dir, 2000));
  auto store = Open(path).value();
  std::stop_source ending;
  // The stop is asked for before the check begins, so the outcome doesn't depend on timing.
  ending.request_stop();
  auto stopped = store->FindDamage(ending.get_token());
  EXPECT_FALSE(stopped) << "a stopped check gave the verdict \"" << stopped.value_or("") << "\"";
  // The same store is checked again without a stop, which shows that the stopped check left
  // nothing behind in it.
  EXPECT_EQ(store->FindDamage().value(), "");
}

TEST(HostileFiles, AFileThatRefusesWritesGivesErrors) {
  testing::TempDir dir;
  const std::string real = catalogueBytes(dir);
  std::string path = dir.file("trigger.db");
  // Called for the file it leaves and not for the bytes it returns: it writes the real catalogue
  // to this same path and adds triggers that refuse the writes.
  databaseBytes(dir, "trigger.db",
                "CREATE TRIGGER no_update BEFORE UPDATE ON products BEGIN SELECT RAISE(ABORT, 'запрещено'); END;"
                "CREATE TRIGGER no_insert BEFORE INSERT ON products BEGIN SELECT RAISE(ABORT, 'запрещено'); END;"
                "CREATE TRIGGER no_group BEFORE INSERT ON item_groups BEGIN SELECT RAISE(ABORT, 'запрещено'); END;",
                real);
  auto opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  Store& s = **opened;
  auto groups = s.Groups().value();
  ASSERT_EQ(groups.size(), 1u);
  int64_t group = groups[0].ID;
  // Taken before any write is tried, to compare with the cached row at the end.
  auto page = s.Find(Query{.GroupID = group, .Limit = 1}, {}).value().Page;
  ASSERT_EQ(page.size(), 1u);

  // A failed ASSERT only leaves this lambda, not the test, so the remaining operations are still
  // tried.
  auto expectRefused = [](const Status& st, const char* what) {
    ASSERT_FALSE(st) << what;
    EXPECT_NE(st.error().text().find("запрещено"), std::string::npos) << what << ": " << st.error().text();
  };
  expectRefused(s.SetAttr(page[0].ID, "price", 1.0), "SetAttr");
  expectRefused(s.UpdateProduct(page[0].ID, "другое", {}), "UpdateProduct");
  expectRefused(s.Delete(page[0].ID), "Delete");
  auto inserted = s.Insert(group, "Новый", {});
  // Insert gives an id or an error, so its result is turned into a Status first. An insert that
  // went through becomes a success, which expectRefused then reports.
  expectRefused(inserted ? Status{} : Status(std::unexpected(inserted.error())), "Insert");
  auto made = s.CreateGroup("Ещё", "perfume");
  expectRefused(made ? Status{} : Status(std::unexpected(made.error())), "CreateGroup");
  expectRefused(s.SeedExample(group, 10, nullptr), "SeedExample");
  auto after = s.Find(Query{.GroupID = group, .Limit = 1}, {}).value();
  // A store that changed its cached row before writing the file would show the price 1.0 or the
  // new name here, although both writes were refused.
  EXPECT_EQ(after.Page[0].Attrs, page[0].Attrs) << "the cache keeps what the file holds";
  EXPECT_EQ(after.Page[0].Name, page[0].Name);
  // catalogueBytes makes 400 products unless told otherwise; the refused insert, deletion and
  // seeding must leave that number as it was.
  EXPECT_EQ(after.Total, 400);
}

}  // namespace
}  // namespace vemra
