/*
 * Checks a catalogue kept in a SQLite file, from the schema of a new or migrated file down to the
 * wording of errors the user sees. The store tests go through Open and the store's methods, then
 * confirm the outcome with direct SQL, by reopening the file or by comparing its bytes. Other
 * tests cover identifiers, statement binding and error explanation, without a catalogue where none
 * is needed. Failures travel as values: an error holds its text and a cause, and the SQLite or
 * transfer code found through that chain decides how it is classified and explained.
 */
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "core/cloud/cloud.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

using testing::readFile;
using testing::StoreTest;
using testing::TempDir;

// regex_match has to cover the whole string, so 31 or 33 digits, capital letters or dashes all
// fail.
bool isUID(const std::string& s) { return std::regex_match(s, std::regex("^[0-9a-f]{32}$")); }

TEST_F(StoreTest, NewFileHasTheWholeSchemaAndAStableIdentity) {
  // sqlite_master lists tables and indexes alike, so one lookup by name serves for both.
  for (const char* name : {"settings", "item_groups", "group_fields", "products", "idx_products_group",
                           "idx_products_code", "idx_products_code_value", "idx_item_groups_dirty", "idx_group_fields_dirty",
                           "idx_products_dirty"}) {
    EXPECT_EQ(sql(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + name + "'"), "1") << name;
  }
  for (const char* table : {"item_groups", "group_fields", "products"}) {
    EXPECT_EQ(sql(std::string("SELECT COUNT(*) FROM pragma_table_info('") + table + "') WHERE name='dirty'"), "1");
  }
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal");
  // The uid is read before closing and compared after a fresh open. A uid made anew at each open
  // would pass the form check here but fail that comparison.
  std::string uid = store->CatalogUID();
  EXPECT_TRUE(isUID(uid)) << uid;
  ASSERT_TRUE(store->Close());
  store.reset();

  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->CatalogUID(), uid);
}

TEST(StoreOpen, MigratesAnOlderFileOnce) {
  TempDir dir;
  std::string path = dir.file("old.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The old tables have no dirty or stamps column and there is no learned_brands table. The one
    // group and two products give the counts expected after migration.
    const char* old =
        "CREATE TABLE item_groups (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
        "preset TEXT NOT NULL DEFAULT '', sort INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, "
        "deleted INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE group_fields (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, group_id INTEGER NOT NULL, "
        "key TEXT NOT NULL, title TEXT NOT NULL, type TEXT NOT NULL, unit TEXT NOT NULL DEFAULT '', required "
        "INTEGER NOT NULL DEFAULT 0, system INTEGER NOT NULL DEFAULT 0, options TEXT NOT NULL DEFAULT '', parser "
        "TEXT NOT NULL DEFAULT '', sort INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, deleted INTEGER "
        "NOT NULL DEFAULT 0, UNIQUE(group_id, key));"
        "CREATE TABLE products (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, group_id INTEGER NOT NULL, name "
        "TEXT NOT NULL DEFAULT '', name_lc TEXT NOT NULL DEFAULT '', attrs TEXT NOT NULL DEFAULT '{}', created_at "
        "INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO item_groups(uid,name,sort,updated_at) VALUES('g1','Старая',1,5);"
        "INSERT INTO products(uid,group_id,name,name_lc,created_at,updated_at) VALUES('p1',1,'A','a',5,5);"
        "INSERT INTO products(uid,group_id,name,name_lc,created_at,updated_at) VALUES('p2',1,'B','b',5,5);";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // The second round opens a file that is already migrated. SQLite refuses to add a column that
  // exists, so a migration that did not look first would fail here.
  for (int round = 0; round < 2; ++round) {
    auto store = Open(path);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->Close());
  }
  // The results are read over a plain SQLite connection, so that what is counted is what the two
  // rounds left in the file, with no further Open in between.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row. It captures db by reference, which matters below:
  // db is closed and opened again, and the same lambda then reads through the new handle.
  auto one = [&](const char* q) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, q, -1, &st, nullptr);
    sqlite3_step(st);
    int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  // Rows that were there before the dirty column come out marked as changed: both products and the
  // one group.
  EXPECT_EQ(one("SELECT COUNT(*) FROM products WHERE dirty=1"), 2);
  EXPECT_EQ(one("SELECT COUNT(*) FROM item_groups WHERE dirty=1"), 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM pragma_table_info('products') WHERE name='dirty'"), 1);
  // One such index for each of the three tables: groups, fields and products. Two rounds of
  // opening must not add more.
  EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%_dirty'"), 3);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='learned_brands'"), 1)
      << "the old file gets the table of learned brand words";

  // The old file also learns to keep a product's last agreed cells from its first change on, so
  // that a change made elsewhere merges with it cell by cell.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE products SET dirty=0", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  {
    auto store = Open(path);
    ASSERT_TRUE(store);
    // Id 1 is product p1, the first row inserted. Two different prices tell the snapshots apart:
    // before the first change attrs is {}, before the second it already holds price 7.
    ASSERT_TRUE((*store)->SetAttr(1, "price", 7.0));
    ASSERT_TRUE((*store)->SetAttr(1, "price", 8.0));
    ASSERT_TRUE((*store)->Close());
  }
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Just the edited product carries a snapshot; p2 was not touched and must not match.
  EXPECT_EQ(one("SELECT COUNT(*) FROM products WHERE stamps LIKE '@%'"), 1);
  // The kept text starts with @, and its JSON follows the first space. instr finds that space and
  // substr takes what comes after it, so json_extract sees the JSON alone.
  EXPECT_EQ(one("SELECT COUNT(*) FROM products WHERE id=1 AND json_extract(substr(stamps, instr(stamps, ' ') + 1), "
                "'$.name')='A' AND json_extract(substr(stamps, instr(stamps, ' ') + 1), '$.attrs')='{}'"),
            1)
      << "the state before the first change, not after the second";
  sqlite3_close(db);
}

TEST(StoreOpen, AFileOfAnotherSchemaOpensButFailsLaterWithAClearError) {
  TempDir dir;
  std::string path = dir.file("other.db");
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE products (id INTEGER PRIMARY KEY, uid TEXT, group_id INTEGER, name TEXT, "
                 "deleted INTEGER NOT NULL DEFAULT 0)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // The bytes are taken after the connection is closed and before Open, as the baseline for the
  // comparison below.
  const std::string before = readFile(path);
  auto store = Open(path);
  // The code index needs `attrs`: the open fails with the statement and SQLite's reason.
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(),
            "CREATE INDEX IF NOT EXISTS idx_products_code ON products(json_extract(attrs,'$.code')): "
            "no such column: attrs");
  // Comparing whole files also catches a switch to WAL, which SQLite records in the file header
  // even when no table changes.
  EXPECT_TRUE(readFile(path) == before) << "the failed open created no table and left the journal mode";

  // With every indexed column present the file opens; a write that needs a missing column fails.
  std::string partial = dir.file("partial.db");
  {
    sqlite3* db = nullptr;
    sqlite3_open(partial.c_str(), &db);
    // This table has attrs, so the code indexes can be built, but it lacks name_lc. Opening does
    // not add that column, and its absence shows at the first use.
    sqlite3_exec(db,
                 "CREATE TABLE products (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, group_id INTEGER, "
                 "name TEXT NOT NULL DEFAULT '', attrs TEXT NOT NULL DEFAULT '{}', created_at INTEGER, "
                 "updated_at INTEGER, deleted INTEGER NOT NULL DEFAULT 0)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  auto opened = Open(partial);
  ASSERT_TRUE(opened) << opened.error().text();
  auto g = (*opened)->CreateGroup("Группа", "");
  ASSERT_TRUE(g);
  auto id = (*opened)->Insert(*g, "Chanel", {});
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().text().find("name_lc"), std::string::npos) << id.error().text();
  // Even a search with nothing but a group and a limit reads name_lc, so reading fails as well as
  // writing.
  auto found = (*opened)->Find(Query{.GroupID = *g, .Limit = 10}, {});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "no such column: name_lc");
}

// Files that are no catalogue are tried in the damaged-file tests; here, paths that can't be one.
TEST(StoreOpen, BadPathsFail) {
  TempDir dir;
  // The path exists but is a directory, which SQLite cannot open as a database.
  auto directory = Open(dir.path().string());
  EXPECT_FALSE(directory);

  if (geteuid() != 0) {  // root writes anywhere
    std::filesystem::create_directory(dir.path() / "ro");
    // Mode 0500 lets the owner list and enter the directory but not create files in it, so the new
    // catalogue cannot be made.
    chmod((dir.path() / "ro").c_str(), 0500);
    EXPECT_FALSE(Open(dir.file("ro/new.db")));
  }
  // SQLite creates a missing file but not missing parent directories, and Open is expected to
  // report that instead of making them.
  EXPECT_FALSE(Open(dir.file("missing/dir/new.db")));
}

// Two windows on one catalogue: a change that reads before it writes (deleting a group reads its
// rows' versions first) waits for the other window's write to end instead of failing because
// what it read went out of date meanwhile.
TEST_F(StoreTest, AChangeWaitsForAnotherWindowsWriteInsteadOfFailing) {
  int64_t first = store->CreateGroup("Первая", "").value();
  ASSERT_TRUE(store->CreateGroup("Вторая", ""));
  ASSERT_TRUE(store->Insert(first, "Духи", {}));
  auto other = sqlite::Connection::open(path).value();
  // BEGIN IMMEDIATE takes the write lock at once, so it is already held when the deletion starts
  // below.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other->exec("UPDATE settings SET value=value WHERE key='catalog_uid'"));
  std::thread otherWindow([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the deletion is waiting by then
    ASSERT_TRUE(other->exec("COMMIT"));
  });
  // Waiting must come before reading. In WAL mode a transaction that has read an older state
  // cannot become a writer after another commit: SQLite answers SQLITE_BUSY_SNAPSHOT, and no
  // further waiting cures that.
  auto deleted = store->DeleteGroup(first);
  // Joined before any check, since the thread uses other by reference and must end before that
  // goes out of scope.
  otherWindow.join();
  EXPECT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(store->Groups().value().size(), 1u);
}

TEST_F(StoreTest, Settings) {
  // A key that was never written reads as an empty string, so the caller cannot tell it from a key
  // stored empty.
  EXPECT_EQ(store->Setting("never_written"), "");
  ASSERT_TRUE(store->SetSetting("last_group", "3"));
  ASSERT_TRUE(store->SetSetting("last_group", "7"));
  EXPECT_EQ(store->Setting("last_group"), "7");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM settings WHERE key='last_group'"), "1");

  // Only the exact text 1 means linked. The value 11 catches a prefix comparison, and true catches
  // a looser reading of yes.
  for (const char* v : {"", "0", "true", "11"}) {
    ASSERT_TRUE(store->SetSetting("cloud_linked", v));
    EXPECT_FALSE(store->IsCloudLinked()) << v;
  }
  ASSERT_TRUE(store->SetSetting("cloud_linked", "1"));
  EXPECT_TRUE(store->IsCloudLinked());
}

// Brand words the user taught stay with the catalogue: a word taught again takes the new brand,
// a forgotten one is gone, and they are there after the file is opened again.
TEST_F(StoreTest, LearnedBrandWords) {
  EXPECT_EQ(store->LearnedBrandWords().value().size(), 0u);
  ASSERT_TRUE(store->LearnBrandWord("ноунейм", "Noname"));
  ASSERT_TRUE(store->LearnBrandWord("экс нихило", "Ex Nihilo"));
  ASSERT_TRUE(store->LearnBrandWord("ноунейм", "No Name Parfums"));
  ASSERT_TRUE(store->LearnBrandWord("забытое", "Что-то"));
  ASSERT_TRUE(store->ForgetBrandWord("забытое"));
  // Forgetting a word that was never taught succeeds, so callers need not look it up first.
  ASSERT_TRUE(store->ForgetBrandWord("никогда не было"));
  ASSERT_TRUE(store->Close());
  store = std::move(Open(path).value());
  auto words = store->LearnedBrandWords().value();
  ASSERT_EQ(words.size(), 2u);
  // The word taught again still comes first, although its last teaching was later than the other
  // word's. Sorting by the latest teaching would swap the two.
  EXPECT_EQ(words[0].alias, "ноунейм");
  EXPECT_EQ(words[0].brand, "No Name Parfums");
  EXPECT_EQ(words[1].alias, "экс нихило");
  EXPECT_EQ(words[1].brand, "Ex Nihilo");
}

TEST_F(StoreTest, AClosedStoreAnswersWithErrorsNotCrashes) {
  int64_t g = store->CreateGroup("Группа", "").value();
  ASSERT_TRUE(store->Close());
  EXPECT_FALSE(store->Find(Query{.GroupID = g, .Limit = 10}, {}));
  EXPECT_FALSE(store->Insert(g, "x", {}));
  EXPECT_FALSE(store->Groups());
  // Setting and PendingCount have no way to return an error, so a closed store gives their empty
  // values. A caller cannot tell these from a catalogue with no such setting or nothing pending.
  EXPECT_EQ(store->Setting("catalog_uid"), "");
  EXPECT_EQ(store->PendingCount(), 0);
  EXPECT_TRUE(store->Close()) << "closing twice is harmless";
}

TEST(StoreIds, NewUIDStartsWithTheTime) {
  int64_t before = nowMS();
  std::string a = NewUID(), b = NewUID();
  int64_t after = nowMS();
  EXPECT_TRUE(isUID(a) && isUID(b));
  // The first 12 digits may be equal when both are made in one millisecond, so the remaining 20
  // must differ by themselves.
  EXPECT_NE(a.substr(12), b.substr(12));
  // Twelve hex digits are 48 bits of milliseconds. The clock readings are masked to the same 48
  // bits, and the stamp must lie between the one taken before and the one taken after.
  int64_t stamp = std::stoll(a.substr(0, 12), nullptr, 16);
  EXPECT_GE(stamp, before & 0xFFFFFFFFFFFF);
  EXPECT_LE(stamp, after & 0xFFFFFFFFFFFF);
}

// Many rows written together take their identifiers from one maker: of the same form and time
// stamp as NewUID, never two alike, and unlike another maker's.
TEST(StoreIds, AMakerGivesDistinctIdentifiersOfTheSameForm) {
  int64_t before = nowMS();
  UIDMaker maker, other;
  std::set<std::string> seen;
  std::set<std::string> randomParts;
  std::string last;
  for (int i = 0; i < 100000; ++i) {
    std::string uid = maker.next();
    ASSERT_TRUE(isUID(uid)) << uid;
    // Distinct even without the time stamp: a whole batch may fall into one millisecond.
    ASSERT_TRUE(seen.insert(uid.substr(12)).second) << "repeated at " << i;
    last = uid;
    // Four hex digits have 65536 values, so 1000 random draws give about 992 different ones. The
    // limit of 900 leaves room for chance, while digits that stayed fixed would give 1.
    if (i < 1000) randomParts.insert(uid.substr(12, 4));
  }
  int64_t after = nowMS();
  int64_t stamp = std::stoll(last.substr(0, 12), nullptr, 16);
  EXPECT_GE(stamp, before & 0xFFFFFFFFFFFF);
  EXPECT_LE(stamp, after & 0xFFFFFFFFFFFF);
  EXPECT_GT(randomParts.size(), 900u) << "the bits beside the counted ones vary too";
  // A second maker that started from the same state would repeat the first one's endings; a
  // thousand of its own must not appear among the 100000 seen.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(seen.contains(other.next().substr(12)));
}

TEST(StoreIds, ProductValue) {
  Product p;
  p.Attrs.set("code", std::string("00001"));
  // An empty Name counts as absent, just like an attribute that was never set. The key name is
  // answered from the Name field, the others here from Attrs.
  EXPECT_TRUE(IsAbsent(p.Value("name")));
  EXPECT_EQ(p.Value("code"), AttrValue(std::string("00001")));
  EXPECT_TRUE(IsAbsent(p.Value("price")));
  p.Name = "Chanel";
  EXPECT_EQ(p.Value("name"), AttrValue(std::string("Chanel")));
}

TEST(Errors, WrapKeepsTheCause) {
  Error inner("boom");
  Error outer = wrap("migrate", inner);
  EXPECT_EQ(outer.text(), "migrate: boom");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "boom");
  // quoted adds the outer quotes and escapes the inner quote, the backslash and the line break, so
  // the result stays on one line.
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

// A statement given a value too many or too few fails before it runs, with SQLite's code for a
// binding out of range, and writes nothing; a reset statement is checked anew.
TEST(Statements, EveryValueMustMeetItsParameter) {
  TempDir dir;
  auto db = sqlite::Connection::open(dir.file("t.db")).value();
  ASSERT_TRUE(db->exec("CREATE TABLE t(a, b)"));
  struct Case {
    const char* what;
    std::function<Status()> run;
    bool ok;
  };
  // SQLite treats an unbound parameter as NULL and would run the insert, so the wrapper has to
  // count. With numbered parameters the highest number decides: ?1 and ?3 make three, so two
  // values are too few, while ?1 used twice still takes one value.
  Case cases[] = {
      {"exact", [&] { return db->exec("INSERT INTO t VALUES(?, ?)", 1, 2); }, true},
      {"one too few", [&] { return db->exec("INSERT INTO t VALUES(?, ?)", 1); }, false},
      {"one too many", [&] { return db->exec("INSERT INTO t VALUES(?, ?)", 1, 2, 3); }, false},
      {"none for none", [&] { return db->exec("INSERT INTO t VALUES(5, 6)"); }, true},
      {"a value for none", [&] { return db->exec("INSERT INTO t VALUES(5, 6)", 7); }, false},
      {"numbered, reused", [&] { return db->exec("INSERT INTO t VALUES(?1, ?1 + ?2)", 1, 2); }, true},
      {"numbered, one missing", [&] { return db->exec("INSERT INTO t VALUES(?1, ?3)", 1, 2); }, false},
      {"a query",
       [&]() -> Status {
         auto n = db->queryInt("SELECT COUNT(*) FROM t WHERE a=? AND b=?", 1);
         if (!n) return std::unexpected(n.error());
         return {};
       },
       false},
  };
  // Counts the cases expected to succeed. Each of them inserts one row, so the table must hold
  // exactly that many at the end.
  int64_t rows = 0;
  for (const auto& c : cases) {
    auto st = c.run();
    EXPECT_EQ(st.has_value(), c.ok) << c.what;
    if (c.ok) ++rows;
    if (!st) {
      EXPECT_EQ(sqlite::resultCode(st.error()), SQLITE_RANGE) << c.what << ": " << st.error().text();
    }
  }
  EXPECT_EQ(db->queryInt("SELECT COUNT(*) FROM t").value(), rows) << "nothing written by a refused statement";

  auto st = db->prepare("INSERT INTO t VALUES(?, ?)").value();
  // One value for two parameters: the mismatch is reported when the statement is run.
  st.bindAll(1);
  EXPECT_FALSE(st.run());
  st.reset();
  st.bindAll(1, 2);
  EXPECT_TRUE(st.run());
  st.reset();
  // Sets parameter 1 alone. SQLite keeps bindings across a reset, so parameter 2 would still hold
  // 2 and the row (3, 2) would be written if the wrapper did not forget the earlier values.
  st.bind(1, 3);
  EXPECT_FALSE(st.run()) << "the bindings of the earlier run do not count after a reset";
}

// A key clash is known by SQLite's code, also through the contexts wrapped around it.
TEST(Statements, AUniqueClashIsKnownByItsCode) {
  TempDir dir;
  auto db = sqlite::Connection::open(dir.file("t.db")).value();
  ASSERT_TRUE(db->exec("CREATE TABLE t(k TEXT UNIQUE, v INTEGER NOT NULL)"));
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES(?, ?)", "a", 1));
  auto clash = db->exec("INSERT INTO t VALUES(?, ?)", "a", 2);
  ASSERT_FALSE(clash);
  EXPECT_EQ(sqlite::resultCode(clash.error()), SQLITE_CONSTRAINT_UNIQUE);
  // The added context changes the text but not the answer, because the code is looked up through
  // the causes.
  EXPECT_TRUE(sqlite::isUniqueClash(wrap("колонка", clash.error())));
  // nullptr is bound as NULL and breaks NOT NULL. Both failures share the primary code
  // SQLITE_CONSTRAINT, so only the extended code tells them apart.
  auto missing = db->exec("INSERT INTO t VALUES(?, ?)", "b", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(sqlite::resultCode(missing.error()), SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_FALSE(sqlite::isUniqueClash(missing.error()));
  // An error that did not come from SQLite gives 0, the value of SQLITE_OK, so 0 here means no
  // code was found, not success.
  EXPECT_EQ(sqlite::resultCode(Error("не из базы")), 0);
}

// The causes the user can act on reach them as a Russian sentence after what was being done;
// other errors keep their text.
TEST(Errors, ExplainSaysWhatHappenedAndWhatToDo) {
  // Builds an error as the database layer would, with the code attached as its cause. The marker
  // text library text shows later whether the original wording was replaced.
  auto sqliteError = [](int code) { return Error("library text", std::make_shared<sqlite::ResultCode>(code)); };
  auto transfer = [](int code) {
    return wrap("нет связи с сервером", Error("library text", std::make_shared<TransferFailure>(code, "cloud.example")));
  };
  // want is the beginning of the expected sentence. Some codes are extended ones, which hold the
  // primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, or 2 * 256 + 5, and must read the
  // same as SQLITE_BUSY, which is 5.
  struct Case {
    Error error;
    std::string want;
  } cases[] = {
      {wrap("сохранение", sqliteError(SQLITE_READONLY_DBMOVED)), "сохранение: каталог только для чтения — "},
      {sqliteError(SQLITE_FULL), "нет места на диске — освободите место"},
      {sqliteError(SQLITE_BUSY_SNAPSHOT), "каталог занят другой программой"},
      {sqliteError(SQLITE_LOCKED), "каталог занят другой программой"},
      {sqliteError(SQLITE_CORRUPT), "файл каталога повреждён"},
      {sqliteError(SQLITE_NOTADB), "файл не похож на каталог"},
      {sqliteError(SQLITE_PERM), "нет доступа к файлу каталога"},
      {sqliteError(SQLITE_CANTOPEN), "не удалось открыть файл каталога"},
      {sqliteError(SQLITE_IOERR_WRITE), "диск не дал прочитать или записать каталог"},
      {transfer(CURLE_COULDNT_RESOLVE_HOST), "нет связи с сервером: не удалось найти сервер cloud.example — "},
      {transfer(CURLE_COULDNT_CONNECT), "сервер cloud.example не принимает соединения"},
      {transfer(CURLE_OPERATION_TIMEDOUT), "сервер cloud.example не ответил вовремя"},
      {transfer(CURLE_PEER_FAILED_VERIFICATION), "не удалось установить защищённое соединение с cloud.example"},
      {transfer(CURLE_SSL_CONNECT_ERROR), "не удалось установить защищённое соединение"},
      {transfer(CURLE_RECV_ERROR), "связь с сервером cloud.example прервалась"},
      {sqliteError(SQLITE_CONSTRAINT_UNIQUE), "library text"},
      {wrap("импорт", Error("строка 5: плохое число")), "импорт: строка 5: плохое число"},
  };
  for (const auto& c : cases) {
    std::string got = Explain(c.error);
    // Transfer errors carry the context added by the helper, and most rows leave it out of want,
    // so either form is accepted.
    EXPECT_TRUE(got.starts_with(c.want) || got.starts_with("нет связи с сервером: " + c.want)) << got;
    // The library's wording must be gone when a sentence replaces it and must remain when the code
    // has none, as with the unique clash.
    EXPECT_EQ(got.find("library text") == std::string::npos, c.want.find("library text") == std::string::npos) << got;
  }
}

// Real failures: a write to a catalogue opened read-only, a server that refuses the connection.
TEST(Errors, RealCausesAreExplained) {
  TempDir dir;
  {
    // The block ends the writing connection before the same file is opened read-only.
    auto db = sqlite::Connection::open(dir.file("t.db")).value();
    ASSERT_TRUE(db->exec("CREATE TABLE t(a)"));
  }
  auto readOnly = sqlite::Connection::openReadOnly(dir.file("t.db")).value();
  auto written = readOnly->exec("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(written);
  EXPECT_TRUE(Explain(written.error()).starts_with("каталог только для чтения")) << Explain(written.error());

  Cloud cloud;
  // Nothing normally listens on port 1 of the local machine, so the connection is refused at once
  // and no network is needed.
  cloud.Base = "http://127.0.0.1:1";
  auto refused = cloud.Catalogs();
  ASSERT_FALSE(refused);
  // The sentence names the host alone, without the scheme or the port from Base.
  EXPECT_EQ(Explain(refused.error()),
            "нет связи с сервером: сервер 127.0.0.1 не принимает соединения — проверьте адрес сервера или повторите позже");
}

}  // namespace
}  // namespace vemra
