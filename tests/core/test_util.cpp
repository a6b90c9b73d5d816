/*
 * Gives each store test a scratch directory with an open catalogue in it, and ways to look at that
 * catalogue from outside. The store writes through its own connection while sqlOn reads the same
 * file through a second one, so a test sees what reached the database. liveRows goes through the
 * store's own interface instead.
 */
#include "tests/core/test_util.h"

#include "core/fields/fields.h"

#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vemra::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vemra-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so path_ can be set only after it.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken write permission from the directory, which would block removal. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void StoreTest::SetUp() {
  path = dir.file("test.db");
  auto opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  store = std::move(*opened);
}

std::string StoreTest::sql(const std::string& query) { return sqlOn(path, query); }

std::string sqlOn(const std::string& path, const std::string& query) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 60000);  // a hang limit: the program's own connection may be writing
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("ERROR: ") + sqlite3_errmsg(db);
  } else if (int rc = sqlite3_step(st); rc == SQLITE_ROW && sqlite3_column_text(st, 0)) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::map<std::string, std::string> liveRows(Store& store) {
  std::map<std::string, std::string> out;
  // Results are kept in variables: a range-for over a member of a temporary would dangle.
  auto groups = store.Groups().value();
  for (const auto& g : groups) {
    // Keys and values use uids and leave out the numeric ids, which serve only for lookups here.
    // The prefixes g:, f: and p: keep the three kinds apart.
    out["g:" + g.UID] = g.Name + "|" + g.Preset;
    std::string columns;
    auto fields = store.Fields(g.ID).value();
    for (const auto& f : fields) columns += f.Key + "=" + f.Title + ";";
    out["f:" + g.UID] = columns;
    auto page = store.Find(Query{.GroupID = g.ID, .Limit = 1000000}, {}).value().Page;
    for (const auto& p : page) {
      std::string attrs;
      for (const auto& [k, v] : p.Attrs) attrs += k + ":" + FormatValue(v) + ",";
      out["p:" + p.UID] = p.Name + "|" + attrs;
    }
  }
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that can't be opened reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vemra::testing
