/*
 * Exercises catalogue files on disk and the JSON configuration beside them, using a fresh
 * temporary directory for each scenario. Catalogues are either made and closed through the real
 * store, or copied while open so that their data still sits in the "-wal" log; the calls under
 * test then list, create, rename, delete or identify them. Checks look at the raw directory
 * contents and reopen the results, so stray files and lost data both show. Failing writes are
 * provoked with a process-wide file size limit, which has to be lifted again before the results
 * are examined. The configuration cases compare exact bytes, permission bits and loaded values.
 */
#include "core/catalogs/catalogs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "core/store/store.h"
#include "tests/core/test_util.h"

namespace vemra {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Bare names of everything in the directory, hidden files and subdirectories included, so
// comparing with an exact set also proves that no temporary file or companion was left behind. The
// set makes the order of the directory iteration irrelevant.
std::set<std::string> fileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Lowers the largest file size this process may write, so a write fails part-way as on a full disk.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
  // process could not raise it again afterwards.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
    // limit returns an error instead, which is the failure the code under test has to handle.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit is lifted before the old handler returns, so there is no moment when a write could
  // raise the signal with its default action in force. The limit covers the whole process, so
  // objects of this class belong in a narrow scope.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int);
};

// The permission bits as a plain number, to compare with octal literals such as 0600u. A symbolic
// link is followed, so the mode is that of its target.
unsigned modeOf(const std::string& path) { return static_cast<unsigned>(fs::status(path).permissions()); }

// A closed catalogue with its data in the file itself; gives its catalog_uid.
std::string makeCatalogue(const std::string& path) {
  auto store = Open(path);
  EXPECT_TRUE(store) << store.error().text();
  std::string uid = (*store)->CatalogUID();
  EXPECT_TRUE((*store)->Close());
  return uid;
}

// A catalogue as an unclean end leaves it: its schema, catalog_uid and the setting "note" exist only
// in its "-wal" file, so they are lost if the log is separated from the file. Gives its catalog_uid.
std::string makeCrashedCatalogue(const TempDir& dir, const std::string& fileName, const std::string& note) {
  std::string live = dir.file("live.sqlite");
  auto store = Open(live);
  EXPECT_TRUE(store) << store.error().text();
  EXPECT_TRUE((*store)->SetSetting("note", note));
  // The copies have to be taken while the store is still open: a clean close folds the log into
  // the file and removes it, and there would be nothing left in "-wal" to lose. No "-shm" is
  // copied, since SQLite rebuilds that index from the log.
  fs::copy_file(live, dir.file(fileName));
  fs::copy_file(live + "-wal", dir.file(fileName) + "-wal");
  std::string uid = (*store)->CatalogUID();
  EXPECT_TRUE((*store)->Close());
  fs::remove(live);
  return uid;
}

// Opens the catalogue for real, so any log beside it is replayed, and closing folds that log away.
// Look at the directory contents before calling this, not after. A failed open comes back as text
// starting with "ERROR: ", which cannot be mistaken for the empty value the tests expect of an
// absent setting.
std::string settingOf(const std::string& path, const std::string& key) {
  auto store = Open(path);
  if (!store) return "ERROR: " + store.error().text();
  std::string value = (*store)->Setting(key);
  (void)(*store)->Close();
  return value;
}

// --- ListCatalogs ---

TEST(ListCatalogs, ListsCatalogueFilesNewestFirst) {
  TempDir dir;
  // Explicit times an hour back, seconds apart, keep the expected order independent of how fast
  // the files are written and of the clock's resolution.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto at = [&](const std::string& name, int seconds) {
    writeFile(dir.file(name), "x");
    fs::last_write_time(dir.file(name), base + std::chrono::seconds(seconds));
  };
  at("старый.db", 10);
  at("Новый.DB", 20);
  at("журнал.db", 0);
  at("журнал.db-wal", 30);  // a log newer than its file makes the catalogue the newest
  at("старый.db-shm", 40);
  at("notes.txt", 50);
  at("db", 50);
  // A directory with the right extension must not be listed, and neither must "notes.txt" or the
  // bare name "db", although both are newer than every catalogue here.
  fs::create_directory(dir.file("папка.db"));

  auto list = ListCatalogs(dir.path().string());
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "журнал");
  EXPECT_EQ((*list)[0].Path, dir.file("журнал.db"));
  // The time is the later of the file and its "-wal": 0 and 30 give 30, which puts this catalogue
  // ahead of the one at 20. A "-shm" does not count, so "старый" keeps 10 despite its companion at
  // 40.
  EXPECT_EQ((*list)[0].Modified, base + std::chrono::seconds(30));
  EXPECT_EQ((*list)[1].Name, "Новый");
  EXPECT_EQ((*list)[1].Path, dir.file("Новый.DB"));
  EXPECT_EQ((*list)[2].Name, "старый");
  EXPECT_EQ((*list)[2].Modified, base + std::chrono::seconds(10));
}

// A catalogue built under a hidden name and left by a download or import cut short goes when the
// list is read; one being built now (written to within minutes) stays.
TEST(ListCatalogs, LeftoversOfABuildingCutShortAreRemoved) {
  TempDir dir;
  // Only the two "Старый" files are moved an hour back. "Идёт.db.building" keeps the time of its
  // writing, a moment ago, and so stands for a build still in progress.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"Старый.db.building", "Старый.db.building-wal", "Идёт.db.building"}) {
    writeFile(dir.file(name), "x");
  }
  fs::last_write_time(dir.file("Старый.db.building"), old);
  fs::last_write_time(dir.file("Старый.db.building-wal"), old);
  auto list = ListCatalogs(dir.path().string());
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(dir.file("Старый.db.building")));
  EXPECT_FALSE(fs::exists(dir.file("Старый.db.building-wal")));
  EXPECT_TRUE(fs::exists(dir.file("Идёт.db.building")));
}

// A directory that does not exist yet is a normal state with no catalogues in it, unlike the next
// case, where something is there but cannot be listed.
TEST(ListCatalogs, MissingDirectoryIsAnEmptyList) {
  TempDir dir;
  auto list = ListCatalogs(dir.file("catalogs"));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
}

TEST(ListCatalogs, DirectoryThatCannotBeReadIsAnError) {
  TempDir dir;
  writeFile(dir.file("catalogs"), "not a directory");
  EXPECT_FALSE(ListCatalogs(dir.file("catalogs")));
}

// --- CatalogFileIn ---

TEST(CatalogFileIn, OnlyAPlainCatalogueNameOfTheDirectory) {
  // The refused targets mostly exist, "outside/x.db" and "sub/inner.db" among them, so it is the
  // form of the name that gets them refused and not a missing file. Even "./Духи.db", which leads
  // to a valid catalogue, is turned down: the name has to be a single path component.
  TempDir dir;
  fs::create_directory(dir.file("catalogs"));
  fs::create_directory(dir.file("outside"));
  std::string catalogs = dir.file("catalogs");
  fs::create_directory(catalogs + "/sub");
  writeFile(catalogs + "/Духи.db", "");
  writeFile(catalogs + "/ВЕРХ.DB", "");
  writeFile(catalogs + "/sub/inner.db", "");
  writeFile(catalogs + "/notes.txt", "");
  writeFile(dir.file("outside/x.db"), "");
  fs::create_directory(catalogs + "/folder.db");
  // A FIFO named like a catalogue: opening one for reading can block until a writer appears, so
  // the extension alone is not enough and the entry must be a regular file.
  ASSERT_EQ(::mkfifo((catalogs + "/pipe.db").c_str(), 0600), 0);

  EXPECT_EQ(CatalogFileIn(catalogs, "Духи.db"), catalogs + "/Духи.db");
  EXPECT_EQ(CatalogFileIn(catalogs, "ВЕРХ.DB"), catalogs + "/ВЕРХ.DB");
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../outside/x.db", dir.file("outside/x.db"), "sub/inner.db", "./Духи.db", "notes.txt",
        "folder.db", "pipe.db", "missing.db", std::string("Духи.db\0", 10), "Духи.db/"}) {
    EXPECT_EQ(CatalogFileIn(catalogs, name), std::nullopt) << name;
  }
}

// --- CreateCatalog ---

TEST(CreateCatalog, AFailedCreationLeavesNoFile) {
  TempDir dir;
  auto made = CreateCatalog(dir.path().string(), "Духи", "Парфюм", "perfume");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->Name, "Духи");
  EXPECT_EQ(made->Opened->Groups().value().at(0).Name, "Парфюм");
  ASSERT_TRUE(made->Opened->Close());

  // A disk that fills up at every point of the creation in turn.
  int failed = 0;
  // 33 limits from 0 to 64 KiB in steps of 2 KiB, each in an empty directory, so the failure
  // strikes at different stages of writing the database. Larger limits may let the creation
  // succeed, and both outcomes are checked.
  for (rlim_t limit = 0; limit <= 64 * 1024; limit += 2048) {
    TempDir full;
    // Declared outside the inner block so that the result outlives the limit. The placeholder
    // error is overwritten by the call.
    Result<NewCatalog> created = std::unexpected(Error(""));
    {
      FileSizeLimit small(limit);
      created = CreateCatalog(full.path().string(), "Духи", "Парфюм", "perfume");
      if (created) (void)created->Opened->Close();
    }
    if (!created) {
      ++failed;
      EXPECT_FALSE(created.error().text().empty());
      // The raw directory is examined as well as the list, because ListCatalogs leaves out a
      // half-built ".building" file and would hide such a leftover.
      EXPECT_TRUE(fileNames(full.path()).empty()) << "limit " << limit;
      EXPECT_TRUE(ListCatalogs(full.path().string()).value().empty());
    } else {
      EXPECT_EQ(ListCatalogs(full.path().string()).value().size(), 1u);
    }
  }
  // Guards the loop itself: if the limit stopped having an effect, every creation would succeed
  // and the failure checks above would never run.
  EXPECT_GT(failed, 1);
}

// --- cleanName ---

TEST(CleanName, MakesANameSafeForAFile) {
  // Each forbidden character turns into one underscore, so the nine in the third case give nine.
  // Spaces, a no-break space and dots are stripped from both ends but kept inside: "..мой.
  // каталог. " becomes "мой. каталог". When nothing is left, as with ". . .", the default name
  // "Каталог" is used. The NUL case needs an explicit length, or the string would end at "a".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Духи", "Духи"},
      {"Духи/Туалетная вода: 2024", "Духи_Туалетная вода_ 2024"},
      {"\\/:*?\"<>|", "_________"},
      {std::string("a\0b", 3), "a_b"},
      {" \t\u00a0Духи\n ", "Духи"},
      {"..мой. каталог. ", "мой. каталог"},
      {". . .", "Каталог"},
      {"  ", "Каталог"},
      {"", "Каталог"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << "in: " << quoted(c.in);
}

// --- FreeCatalogPath ---

TEST(FreeCatalogPath, NumbersNamesAlreadyTaken) {
  TempDir dir;
  // The same request is made three times. The call only proposes a path and creates nothing, so
  // the test takes each name by writing an empty file, which pushes the next answer to "Духи 2"
  // and then "Духи 3".
  for (std::string want : {"Духи", "Духи 2", "Духи 3"}) {
    auto free = FreeCatalogPath(dir.path().string(), " Духи. ");
    ASSERT_TRUE(free) << free.error().text();
    EXPECT_EQ(free->Name, want);
    EXPECT_EQ(free->Path, dir.file(want + ".db"));
    EXPECT_FALSE(fs::exists(free->Path));
    writeFile(free->Path, "");
  }
}

// A name counts as taken even when only a companion remains. SQLite pairs a database with the
// "-wal" of the same name, so a new catalogue placed there could pick up a stranger's log.
TEST(FreeCatalogPath, LeftoverCompanionTakesTheName) {
  for (std::string suffix : {"-wal", "-shm"}) {
    TempDir dir;
    writeFile(dir.file("Духи.db" + suffix), "left over");
    auto free = FreeCatalogPath(dir.path().string(), "Духи");
    ASSERT_TRUE(free) << free.error().text();
    EXPECT_EQ(free->Name, "Духи 2") << suffix;
  }
}

TEST(FreeCatalogPath, GivesUpWhenNamesCannotBeExamined) {
  TempDir dir;
  // 300 letters exceed the usual 255-byte limit on a file name, so the existence check itself
  // fails. Adding a number only makes the name longer, so the search has to stop with the system's
  // error instead of trying further numbers.
  auto free = FreeCatalogPath(dir.path().string(), std::string(300, 'a'));
  ASSERT_FALSE(free);
  EXPECT_NE(free.error().text().find("File name too long"), std::string::npos) << free.error().text();
}

// --- RenameCatalog ---

TEST(RenameCatalog, MovesTheLogAndItsDataWithTheFile) {
  TempDir dir;
  std::string uid = makeCrashedCatalogue(dir, "Духи.db", "в журнале");
  writeFile(dir.file("Духи.db-shm"), "index");

  auto renamed = RenameCatalog(dir.file("Духи.db"), " Парфюм: новинки. ");
  ASSERT_TRUE(renamed) << renamed.error().text();
  // The new name goes through the same cleaning as a created one: the colon becomes an underscore,
  // and the outer spaces and the final dot disappear.
  EXPECT_EQ(*renamed, dir.file("Парфюм_ новинки.db"));
  std::string name = "Парфюм_ новинки.db";
  // Checked before the catalogue is opened, since opening and closing it folds the log into the
  // file and the companions would be gone.
  EXPECT_EQ(fileNames(dir.path()), (std::set<std::string>{name, name + "-wal", name + "-shm"}));
  // The setting and the identifier exist only in the log, so reading both back proves that the log
  // moved together with its file.
  EXPECT_EQ(settingOf(*renamed, "note"), "в журнале");
  EXPECT_EQ(CatalogUIDOf(*renamed), uid);
}

TEST(RenameCatalog, RefusesTheNameOfAnotherCatalogue) {
  TempDir dir;
  makeCrashedCatalogue(dir, "Духи.db", "в журнале");
  writeFile(dir.file("Парфюм.db"), "other catalogue");
  std::string file = readFile(dir.file("Духи.db")), log = readFile(dir.file("Духи.db-wal"));

  // "Парфюм." differs from the existing name until its final dot is stripped, so the collision has
  // to be tested on the cleaned name. The error message quotes that cleaned name too.
  auto renamed = RenameCatalog(dir.file("Духи.db"), "Парфюм.");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "каталог «Парфюм» уже есть");
  // Both halves of the source are compared byte for byte, so a refusal that had already moved or
  // replayed the log would show up here.
  EXPECT_EQ(readFile(dir.file("Духи.db")), file);
  EXPECT_EQ(readFile(dir.file("Духи.db-wal")), log);
  EXPECT_EQ(readFile(dir.file("Парфюм.db")), "other catalogue");
  EXPECT_EQ(fileNames(dir.path()), (std::set<std::string>{"Духи.db", "Духи.db-wal", "Парфюм.db"}));
}

// Neither request may be refused as a clash with another catalogue. On a file system that ignores
// letter case, the recased name already exists, as the very file being renamed.
TEST(RenameCatalog, ToItsOwnNameOrAnotherLetterCase) {
  TempDir dir;
  std::string uid = makeCatalogue(dir.file("духи.db"));

  auto same = RenameCatalog(dir.file("духи.db"), "духи");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, dir.file("духи.db"));
  EXPECT_EQ(CatalogUIDOf(*same), uid);

  auto recased = RenameCatalog(dir.file("духи.db"), "Духи");
  ASSERT_TRUE(recased) << recased.error().text();
  EXPECT_EQ(*recased, dir.file("Духи.db"));
  EXPECT_EQ(fileNames(dir.path()), (std::set<std::string>{"Духи.db"}));
  EXPECT_EQ(CatalogUIDOf(*recased), uid);
}

TEST(RenameCatalog, StrayLogOfTheNewNameIsNotReplayedIntoTheCatalogue) {
  TempDir dir;
  makeCrashedCatalogue(dir, "удалённый.db", "чужие данные");
  // Leaves a valid log full of foreign data under the name the catalogue is about to get. If it
  // stayed there, SQLite could replay it into the renamed file, replacing the identifier and
  // bringing in the foreign note.
  fs::rename(dir.file("удалённый.db-wal"), dir.file("Парфюм.db-wal"));
  fs::remove(dir.file("удалённый.db"));
  std::string uid = makeCatalogue(dir.file("Духи.db"));

  auto renamed = RenameCatalog(dir.file("Духи.db"), "Парфюм");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(CatalogUIDOf(*renamed), uid);
  EXPECT_EQ(settingOf(*renamed, "note"), "");
}

TEST(RenameCatalog, MissingFileFailsAndCreatesNothing) {
  TempDir dir;
  EXPECT_FALSE(RenameCatalog(dir.file("нет.db"), "Духи"));
  EXPECT_TRUE(fileNames(dir.path()).empty());
}

// --- DeleteCatalog ---

TEST(DeleteCatalog, RemovesTheFileAndWhateverCompanionsItHas) {
  // A cleanly closed catalogue has no companions, so their absence must not turn a deletion into
  // an error. The neighbouring "Парфюм.db" shows that only files of the named catalogue are
  // removed.
  for (bool withCompanions : {true, false}) {
    TempDir dir;
    if (withCompanions) {
      makeCrashedCatalogue(dir, "Духи.db", "в журнале");
      writeFile(dir.file("Духи.db-shm"), "index");
    } else {
      makeCatalogue(dir.file("Духи.db"));
    }
    writeFile(dir.file("Парфюм.db"), "stays");

    auto deleted = DeleteCatalog(dir.file("Духи.db"));
    EXPECT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(fileNames(dir.path()), (std::set<std::string>{"Парфюм.db"})) << withCompanions;
  }
}

TEST(DeleteCatalog, MissingCatalogueIsAnError) {
  TempDir dir;
  EXPECT_FALSE(DeleteCatalog(dir.file("нет.db")));
}

TEST(DeleteCatalog, KeepsTheLogWhenTheFileCannotBeRemoved) {
  TempDir dir;
  // A directory with something in it stands in for a file that cannot be removed; this holds for
  // root too, unlike a permission-based setup. The log may hold the latest changes, so it may go
  // only after the main file has gone.
  fs::create_directory(dir.file("Духи.db"));
  writeFile(dir.file("Духи.db/inside"), "x");
  writeFile(dir.file("Духи.db-wal"), "latest changes");
  EXPECT_FALSE(DeleteCatalog(dir.file("Духи.db")));
  EXPECT_EQ(readFile(dir.file("Духи.db-wal")), "latest changes");
}

// --- CatalogUIDOf ---

TEST(CatalogUIDOf, ReadsTheIdentifierOfARealCatalogue) {
  TempDir dir;
  std::string uid = makeCatalogue(dir.file("Духи.db"));
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(CatalogUIDOf(dir.file("Духи.db")), uid);
  // Closed again: the log was folded into the file and removed.
  EXPECT_EQ(fileNames(dir.path()), (std::set<std::string>{"Духи.db"}));
}

TEST(CatalogUIDOf, MissingOrBrokenFileGivesEmptyTextAndStaysAsItWas) {
  TempDir dir;
  EXPECT_EQ(CatalogUIDOf(dir.file("нет.db")), "");
  EXPECT_FALSE(fs::exists(dir.file("нет.db")));

  // 4096 bytes without an SQLite header. Asking for the identifier must not repair, overwrite or
  // initialise such a file, nor leave a "-wal" or "-shm" beside it, as the last two checks
  // confirm.
  std::string garbage(4096, 'z');
  writeFile(dir.file("сломан.db"), garbage);
  EXPECT_EQ(CatalogUIDOf(dir.file("сломан.db")), "");
  EXPECT_EQ(readFile(dir.file("сломан.db")), garbage);
  EXPECT_EQ(fileNames(dir.path()), (std::set<std::string>{"сломан.db"}));
}

// --- Config ---

TEST(Config, SavesTheMembersInFileOrderAndLoadsThemBack) {
  // The text is compared exactly, indentation and lack of a final newline included. The first
  // three members are written even when empty or zero, while the cloud members and "windows" are
  // left out when empty. The initialisers are positional, so inserting a member into Config in the
  // middle shifts the values in these tables.
  struct Case {
    Config cfg;
    std::string text;
  } cases[] = {
      {{"Духи.db", "excel", 100, "", ""},
       "{\n  \"last_catalog\": \"Духи.db\",\n  \"mode\": \"excel\",\n  \"page_size\": 100\n}"},
      {{"", "", 0, "tok\"en", "a@b.ru"},
       "{\n  \"last_catalog\": \"\",\n  \"mode\": \"\",\n  \"page_size\": 0,\n  \"cloud_token\": \"tok\\\"en\",\n"
       "  \"cloud_email\": \"a@b.ru\"\n}"},
      {{"x.db", "cards", 25, "", "a@b.ru"},
       "{\n  \"last_catalog\": \"x.db\",\n  \"mode\": \"cards\",\n  \"page_size\": 25,\n"
       "  \"cloud_email\": \"a@b.ru\"\n}"},
      {{"x.db", "cards", 25, "", "a@b.ru", "https://cloud.shop.example:8443"},
       "{\n  \"last_catalog\": \"x.db\",\n  \"mode\": \"cards\",\n  \"page_size\": 25,\n"
       "  \"cloud_email\": \"a@b.ru\",\n  \"cloud_base\": \"https://cloud.shop.example:8443\"\n}"},
      {{"x.db", "excel", 100, "", "", "", "", {{"HDMI-1 1920x1080", {-5, 30, 1280, 800, true}}}},
       "{\n  \"last_catalog\": \"x.db\",\n  \"mode\": \"excel\",\n  \"page_size\": 100,\n"
       "  \"windows\": {\n    \"HDMI-1 1920x1080\": {\n      \"x\": -5,\n      \"y\": 30,\n"
       "      \"width\": 1280,\n      \"height\": 800,\n      \"maximized\": true\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("vemra.json");
    auto saved = c.cfg.Save(path);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(readFile(path), c.text);
    EXPECT_EQ(LoadConfig(path), c.cfg) << c.text;
  }
}

TEST(Config, LoadKeepsWhatReadsAndIgnoresTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Config want;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"empty file", "", {}},
      {"not JSON", "{\"last_catalog\": \"Духи.db\",", {}},
      {"not an object", "[\"Духи.db\"]", {}},
      {"unknown members", "{\"theme\": \"dark\", \"mode\": \"cards\", \"page_size\": 50}", {"", "cards", 50, "", ""}},
      {"members of the wrong kind",
       "{\"last_catalog\": 7, \"mode\": \"excel\", \"page_size\": \"100\", \"cloud_token\": null, "
       "\"cloud_email\": \"a@b.ru\"}",
       {"", "excel", 0, "", "a@b.ru"}},
      {"page size not a whole number", "{\"page_size\": 2.5, \"mode\": \"cards\"}", {"", "cards", 0, "", ""}},
      {"page size beyond 64 bits", "{\"page_size\": 18446744073709551615}", {}},
      {"largest page size", "{\"page_size\": 9223372036854775807}", {"", "", MaxPageSize, "", ""}},
      {"page size one too many", "{\"page_size\": 1001}", {"", "", MaxPageSize, "", ""}},
      {"negative page size", "{\"page_size\": -9223372036854775807}", {}},
      {"a shop's own server", "{\"cloud_base\": \"HTTPS://cloud.shop.example/\"}",
       {"", "", 0, "", "", "https://cloud.shop.example"}},
      {"plain http to another machine", "{\"cloud_base\": \"http://192.168.1.5:8080\", \"mode\": \"cards\"}",
       {"", "cards", 0, "", "", ""}},
      {"plain http to this computer", "{\"cloud_base\": \"http://127.0.0.1:8080\"}",
       {"", "", 0, "", "", "http://127.0.0.1:8080"}},
      {"window places, sizes no screen has left out",
       "{\"windows\": {\"a\": {\"x\": 1, \"y\": 2, \"width\": 300, \"height\": 200}, \"b\": {\"width\": 0}, "
       "\"c\": {\"x\": 0, \"y\": 0, \"width\": 99999999, \"height\": 10}, \"d\": 5}}",
       {"", "", 0, "", "", "", "", {{"a", {1, 2, 300, 200, false}}}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("vemra.json");
    if (c.content) writeFile(path, *c.content);
    EXPECT_EQ(LoadConfig(path), c.want) << c.name;
  }
}

TEST(Config, NewFileIsPrivateAndAnExistingFileKeepsItsMode) {
  TempDir dir;
  std::string path = dir.file("vemra.json");
  ASSERT_TRUE((Config{"a.db", "excel", 100, "", ""}.Save(path)));
  EXPECT_EQ(modeOf(path), 0600u);

  // Group read is added by hand, as a user might do. The next save must carry 0640 over instead of
  // resetting it to the 0600 of a new file, which works because this configuration holds no token.
  fs::permissions(path, static_cast<fs::perms>(0640));
  ASSERT_TRUE((Config{"b.db", "cards", 100, "", ""}.Save(path)));
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(LoadConfig(path).LastCatalog, "b.db");
  EXPECT_EQ(fileNames(dir.path()), (std::set<std::string>{"vemra.json"}));
}

TEST(Config, AFileHoldingATokenIsOwnerOnlyWhateverItsMode) {
  // The file is first saved without a token and then opened up, so it is the second save that has
  // to tighten it. 0604 grants access to others but not to the group, which a check of the group
  // bits alone would miss.
  for (unsigned mode : {0644u, 0666u, 0604u, 0600u}) {
    TempDir dir;
    std::string path = dir.file("vemra.json");
    ASSERT_TRUE((Config{"a.db", "excel", 100, "", ""}.Save(path)));
    fs::permissions(path, static_cast<fs::perms>(mode));
    ASSERT_TRUE((Config{"a.db", "excel", 100, "секрет", "a@b.ru"}.Save(path)));
    EXPECT_EQ(modeOf(path), 0600u) << std::oct << mode;
    EXPECT_EQ(LoadConfig(path).CloudToken, "секрет");
  }
}

// Only a regular file of reasonable size is read: anything else in its place reads as the empty
// configuration, at once.
// A file written before the server could be chosen, or by a user who never chose one, is written
// back byte for byte.
TEST(Config, AFileWithoutACloudBaseKeepsItsExactBytes) {
  TempDir dir;
  std::string path = dir.file("vemra.json");
  ASSERT_TRUE((Config{"Духи.db", "excel", 100, "tok", "a@b.ru"}.Save(path)));
  std::string before = readFile(path);
  // Loading and saving unchanged must be a perfect round trip: an empty server address is left out
  // of the text, not written as an empty member.
  Config cfg = LoadConfig(path);
  EXPECT_EQ(cfg.CloudBase, "");
  ASSERT_TRUE(cfg.Save(path));
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(before.find("cloud_base"), std::string::npos);
}

TEST(Config, LoadReadsOnlyARegularFileOfBoundedSize) {
  struct Case {
    const char* name;
    // Puts the unusual entry at the path the configuration is read from. A FIFO without a writer
    // would block a plain open and /dev/zero never ends, so a careless read would hang the test
    // instead of failing it.
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link to itself", [](const std::string& p) { fs::create_symlink(p, p); }},
      {"a file of several megabytes",
       [](const std::string& p) {
         // Valid JSON of a little over 3 MiB with a readable "mode". Getting an empty
         // configuration therefore shows that the size was the reason, not a parsing error.
         writeFile(p, "{\"mode\": \"cards\", \"pad\": \"" + std::string(3 << 20, 'x') + "\"}");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("vemra.json");
    c.make(path);
    EXPECT_EQ(LoadConfig(path), Config{}) << c.name;
  }
}

TEST(Config, SavingThroughASymbolicLinkKeepsTheLink) {
  TempDir dir;
  fs::create_directory(dir.file("settings"));
  // The target is relative and resolves against the directory of the link. Renaming a temporary
  // file over "vemra.json" would replace the link with a regular file and leave
  // "settings/real.json" unwritten.
  fs::create_symlink("settings/real.json", dir.file("vemra.json"));
  Config cfg{"a.db", "excel", 100, "", ""};
  ASSERT_TRUE(cfg.Save(dir.file("vemra.json")));
  EXPECT_TRUE(fs::is_symlink(dir.file("vemra.json")));
  EXPECT_EQ(LoadConfig(dir.file("settings/real.json")), cfg);
}

// A save that fails leaves the old file as it was and no temporary file beside it.
TEST(Config, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  enum class Failure { FullDisk, ReadOnlyDirectory, MissingDirectory };
  struct Case {
    const char* name;
    Failure failure;
    const char* cause;  // a part of the error text, or nothing to check
  } cases[] = {
      {"a write that stops part-way, as on a full disk", Failure::FullDisk, "File too large"},
      {"a read-only directory", Failure::ReadOnlyDirectory, nullptr},
      {"a missing directory", Failure::MissingDirectory, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failure == Failure::ReadOnlyDirectory && geteuid() == 0) continue;  // root ignores permissions
    TempDir dir;
    bool existing = c.failure != Failure::MissingDirectory;
    std::string path = dir.file(existing ? "vemra.json" : "missing/vemra.json");
    if (existing) {
      ASSERT_TRUE((Config{"a.db", "excel", 100, "", ""}.Save(path)));
    }
    std::string before = existing ? readFile(path) : "";

    Status saved;
    {
      // Optional, so that only the full-disk case lowers the limit. It is destroyed at the end of
      // the block, before the checks below.
      std::optional<FileSizeLimit> limit;
      // The old file is 67 bytes long, so the limit is 33, and the new text with its
      // 4096-character token is certain to run into it part-way.
      if (c.failure == Failure::FullDisk) limit.emplace(before.size() / 2);
      if (c.failure == Failure::ReadOnlyDirectory) {
        // Read and execute without write: the old file can still be reached, but nothing can be
        // created, renamed or removed in the directory.
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
      }
      saved = Config{"b.db", "cards", 100, std::string(4096, 't'), "a@b.ru"}.Save(path);
      // Done in every case and before the checks, so that the directory can be listed here and
      // removed by its owner later.
      fs::permissions(dir.path(), fs::perms::owner_all);
    }
    ASSERT_FALSE(saved);
    if (c.cause) {
      EXPECT_NE(saved.error().text().find(c.cause), std::string::npos) << saved.error().text();
    }
    if (existing) {
      EXPECT_EQ(readFile(path), before);
      EXPECT_EQ(fileNames(dir.path()), (std::set<std::string>{"vemra.json"}));
    } else {
      EXPECT_TRUE(fileNames(dir.path()).empty());
    }
  }
}

}  // namespace
}  // namespace vemra
