// The written description of the catalogue file (docs/catalogue-file.md) against the file the
// program makes: every table, column, index, trigger and settings key on one side is on the other.
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace {

using vemra::testing::TempDir;

// What a file holds, or what the document says it holds: columns with their declared types.
struct Schema {
  // Table name to column name to declared type, for example "settings" to "key" to "TEXT". Keyed
  // by name, so column order plays no part in a comparison, and constraints and defaults are not
  // recorded.
  std::map<std::string, std::map<std::string, std::string>> tables;
  std::set<std::string> indexes;
  std::set<std::string> triggers;
  std::set<std::string> settings;
};

// Runs one statement on its own read-only connection, so looking at a file cannot change its
// contents. NULL is returned as empty text. A failure to open or prepare is recorded as a test
// failure and gives no rows, and the calling test carries on.
std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    // SQLite usually hands back a handle even when opening fails, and that handle has to be closed
    // as well.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // The pointer belongs to the statement and is valid only until the next step, so the text
        // is copied into the row at once.
        const unsigned char* text = sqlite3_column_text(st, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  // The statement must be finalized before the connection closes, or sqlite3_close refuses with a
  // busy error. After a failed prepare st is null, which finalize accepts.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

Schema schemaOfFile(const std::string& path) {
  Schema s;
  // Leaves out SQLite's own objects, such as the automatic indexes behind UNIQUE constraints,
  // which nobody would document. Views match none of the branches below and are ignored.
  for (const auto& row : query(path, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    if (row[0] == "table") {
      auto& columns = s.tables[row[1]];
      for (const auto& c : query(path, "SELECT name, type FROM pragma_table_info('" + row[1] + "')")) {
        columns[c[0]] = c[1];
      }
    } else if (row[0] == "index") {
      s.indexes.insert(row[1]);
    } else if (row[0] == "trigger") {
      s.triggers.insert(row[1]);
    }
  }
  for (const auto& row : query(path, "SELECT key FROM settings")) s.settings.insert(row[0]);
  return s;
}

// The cells of a Markdown table row, trimmed, without the backticks around a whole cell.
std::vector<std::string> cellsOf(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  // Starts after the leading pipe. A cell is stored when its closing pipe is reached, so text
  // after the last pipe is dropped. For example, "| `a` | x \| y |" gives "a" and "x | y".
  for (size_t i = 1; i < line.size(); ++i) {
    // Has to come before the pipe test: an escaped pipe is part of the cell's text and must not
    // end the cell.
    if (line[i] == '\\' && i + 1 < line.size()) {
      cell += line[++i];
    } else if (line[i] == '|') {
      size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cell = a == std::string::npos ? "" : cell.substr(a, b - a + 1);
      // The backticks go only if the first one is closed by the very last character. In "`a` or
      // `b`" the second backtick comes earlier, so the cell is left as it is.
      if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' && cell.find('`', 1) == cell.size() - 1) {
        cell = cell.substr(1, cell.size() - 2);
      }
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return cells;
}

// The document's tables: under "## Tables" a "### `name`" heading per table with a row per
// column; under "## Indexes", "## Triggers" and "## Settings" a row per item. An item's row
// begins with its name in backticks.
Schema schemaOfDocument(const std::string& text) {
  Schema s;
  std::istringstream in(text);
  std::string line, section, table;
  while (std::getline(in, line)) {
    // A "### " heading does not match here, because its third character is not a space. A new
    // section also forgets the current table, so later rows cannot be added to it.
    if (line.starts_with("## ")) {
      section = line.substr(3);
      table.clear();
    } else if (line.starts_with("### ") && section == "Tables") {
      // Wrapping the heading in pipes lets cellsOf trim it and remove the backticks: "###
      // `products`" is read as "|`products`|" and gives "products".
      table = cellsOf("|" + line.substr(4) + "|").at(0);
      // Indexing creates the entry, so a table documented without any column rows still counts as
      // documented.
      s.tables[table];
    } else if (line.starts_with("| `")) {
      // The opening backtick is what tells an item's row from the table's header and its line of
      // dashes. In the "Tables" section the second cell is taken as the declared type, so the
      // document must keep the name and type columns first.
      auto cells = cellsOf(line);
      if (section == "Tables" && !table.empty() && cells.size() > 1) s.tables[table][cells[0]] = cells[1];
      else if (section == "Indexes") s.indexes.insert(cells[0]);
      else if (section == "Triggers") s.triggers.insert(cells[0]);
      else if (section == "Settings") s.settings.insert(cells[0]);
    }
  }
  return s;
}

// VEMRA_DOCS_DIR has to be defined by the build as a string literal, since it is joined to the
// file name at compile time. A file that cannot be opened gives empty text, which the test notices
// as too few tables.
std::string documentText() {
  std::ifstream in(VEMRA_DOCS_DIR "/catalogue-file.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every item of `a` that `b` lacks, as "kind name" lines.
template <class Set>
void missing(const Set& a, const Set& b, const std::string& kind, std::string& out) {
  // Looks in one direction only, so callers that want both sides compared call it twice with the
  // arguments swapped. Lines are appended, which lets several kinds share one report.
  for (const auto& item : a) {
    if (!b.contains(item)) out += "  " + kind + " " + item + "\n";
  }
}

// Gives empty text when both sides agree, otherwise a readable list of everything that differs.
// Settings are not compared here.
std::string differences(const Schema& file, const Schema& doc) {
  std::string out;
  std::string inFileOnly, inDocOnly;
  for (const auto& [table, columns] : file.tables) {
    auto it = doc.tables.find(table);
    if (it == doc.tables.end()) {
      inFileOnly += "  table " + table + "\n";
      // An unknown table is reported once, without a line for each of its columns.
      continue;
    }
    for (const auto& [column, type] : columns) {
      auto c = it->second.find(column);
      if (c == it->second.end()) inFileOnly += "  column " + table + "." + column + "\n";
      else if (c->second != type)
        out += "column " + table + "." + column + " is " + type + ", documented as " + c->second + "\n";
    }
  }
  // The reverse pass looks only for names the file lacks. Types of columns present on both sides
  // were already compared above, so checking them again would report each mismatch twice.
  for (const auto& [table, columns] : doc.tables) {
    auto it = file.tables.find(table);
    if (it == file.tables.end()) {
      inDocOnly += "  table " + table + "\n";
      continue;
    }
    for (const auto& [column, type] : columns) {
      if (!it->second.contains(column)) inDocOnly += "  column " + table + "." + column + "\n";
    }
  }
  missing(file.indexes, doc.indexes, "index", inFileOnly);
  missing(doc.indexes, file.indexes, "index", inDocOnly);
  missing(file.triggers, doc.triggers, "trigger", inFileOnly);
  missing(doc.triggers, file.triggers, "trigger", inDocOnly);
  if (!inFileOnly.empty()) out += "in a new file but not in docs/catalogue-file.md:\n" + inFileOnly;
  if (!inDocOnly.empty()) out += "in docs/catalogue-file.md but not in a new file:\n" + inDocOnly;
  return out;
}

TEST(CatalogueFile, theDocumentDescribesExactlyTheSchemaOfANewFile) {
  const Schema doc = schemaOfDocument(documentText());
  // Stops early when the document is missing or its headings have changed, instead of reporting
  // the whole schema as undocumented.
  ASSERT_GE(doc.tables.size(), 4u) << "docs/catalogue-file.md lists its tables under \"## Tables\"";
  TempDir dir;
  const std::string path = dir.file("new.db");
  {
    // The store lives only within this block, so it is gone before the file is read through
    // separate connections.
    auto store = vemra::Open(path);
    ASSERT_TRUE(store) << store.error().text();
  }
  const Schema file = schemaOfFile(path);
  EXPECT_EQ(differences(file, doc), "");
  std::string undocumented;
  // Settings are checked one way: each key in a new file must be documented, while the document
  // may also list keys that a new file does not have yet.
  missing(file.settings, doc.settings, "setting", undocumented);
  EXPECT_EQ(undocumented, "") << "settings of a new file missing from docs/catalogue-file.md";
}

// A file of the first schema, with the table and trigger that a later version replaced, opens to
// exactly the schema of a new file, and keeps its rows.
TEST(CatalogueFile, aFileOfTheFirstSchemaIsBroughtUpToDateOnOpen) {
  TempDir dir;
  const std::string oldPath = dir.file("old.db");
  // Run one statement at a time so that a failure names the one at fault. Here products has
  // neither a "dirty" nor a "stamps" column, and product_base with its trigger is what the upgrade
  // has to get rid of.
  const char* firstSchema[] = {
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
      "CREATE TABLE item_groups (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
      "preset TEXT NOT NULL DEFAULT '', sort INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, "
      "deleted INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE group_fields (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, group_id INTEGER NOT NULL, "
      "key TEXT NOT NULL, title TEXT NOT NULL, type TEXT NOT NULL, unit TEXT NOT NULL DEFAULT '', "
      "required INTEGER NOT NULL DEFAULT 0, system INTEGER NOT NULL DEFAULT 0, options TEXT NOT NULL DEFAULT '', "
      "parser TEXT NOT NULL DEFAULT '', sort INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, "
      "deleted INTEGER NOT NULL DEFAULT 0, UNIQUE(group_id, key))",
      "CREATE TABLE products (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, group_id INTEGER NOT NULL, "
      "name TEXT NOT NULL DEFAULT '', name_lc TEXT NOT NULL DEFAULT '', attrs TEXT NOT NULL DEFAULT '{}', "
      "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0)",
      "CREATE TABLE product_base (uid TEXT PRIMARY KEY, name TEXT NOT NULL, attrs TEXT NOT NULL, "
      "deleted INTEGER NOT NULL)",
      "CREATE TRIGGER product_base_on_change AFTER UPDATE ON products BEGIN SELECT 1; END",
      "INSERT INTO item_groups(uid, name, updated_at) VALUES('g1', 'Парфюм', 5)",
      "INSERT INTO products(uid, group_id, name, attrs, created_at, updated_at) "
      "VALUES('p1', 1, 'диор саваж', '{\"volume\":100}', 5, 5)",
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(oldPath.c_str(), &db), SQLITE_OK);
  for (const char* sql : firstSchema) ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);

  const std::string newPath = dir.file("new.db");
  // Both files go through the same Open: one is upgraded, the other created from nothing.
  // Comparing the two results needs no second copy of the current schema in this test.
  for (const std::string& path : {oldPath, newPath}) {
    auto store = vemra::Open(path);
    ASSERT_TRUE(store) << store.error().text();
  }
  const Schema migrated = schemaOfFile(oldPath), fresh = schemaOfFile(newPath);
  // Equality covers the table names, column names and declared types, so a leftover product_base
  // or a column the upgrade forgot to add fails here.
  EXPECT_EQ(migrated.tables, fresh.tables);
  EXPECT_EQ(migrated.indexes, fresh.indexes);
  EXPECT_EQ(migrated.triggers, fresh.triggers);
  // The product is still there, unsent, so it goes to the cloud on the next sync.
  EXPECT_EQ(vemra::testing::sqlOn(oldPath, "SELECT name || ':' || dirty || ':' || stamps FROM products"),
            "диор саваж:1:");
}

}  // namespace
