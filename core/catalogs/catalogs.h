#pragma once
// The catalogue files in the catalogs directory (listing, free names, renaming, deleting) and the
// program configuration file. A catalogue's name is its file name without ".db"; an SQLite file in
// WAL mode may have the companions "<path>-wal" and "<path>-shm", which travel with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/store.h"

namespace vemra {

// One catalogue file found in the catalogs directory.
struct CatalogInfo {
  std::string Name;  // the file name without its extension
  std::string Path;  // the directory joined with the file name
  // The later of the modification times of the file and of its "-wal" companion: changes still
  // held in the log make the catalogue count as recently changed.
  std::filesystem::file_time_type Modified;
};

// The catalogue files (".db" in any letter case) of dir, newest first. A missing directory gives
// an empty list; files whose information cannot be read are left out.
Result<std::vector<CatalogInfo>> ListCatalogs(const std::string& dir);

// The name made safe for a file name: characters that file systems refuse become "_", white space
// and dots are trimmed at both ends, and nothing left gives "Каталог".
std::string cleanName(std::string_view name);

// A catalogue path that is free to be created, and the name it was given.
struct FreeCatalog {
  std::string Path;
  std::string Name;
};

// The first free name among name, "name 2", "name 3"... (name cleaned) in dir. A name counts as
// taken while its file or a leftover companion of it exists. The file is not created. Fails when
// the names cannot be examined at all (an unreadable directory, a name too long).
Result<FreeCatalog> FreeCatalogPath(const std::string& dir, std::string_view name);

// Makes a new catalogue in dir under the first free name for `name`, filled by `fill`. It is built
// under a name the list does not show and takes its own once complete, so a fill that fails, or a
// crash part-way, leaves no half-made catalogue among the others (nor any file, but for a crash).
Result<FreeCatalog> BuildCatalog(const std::string& dir, std::string_view name,
                                 const std::function<Status(Store&)>& fill);

// A new catalogue, open, with its first group.
struct NewCatalog {
  std::string Path;
  std::string Name;
  std::unique_ptr<Store> Opened;
  int64_t GroupID = 0;
};

// Creates a catalogue in dir under the first free name for `name`, with one group. A creation that
// fails (a full disk, a read-only directory) removes the file it began, so no empty catalogue is
// left in the list.
Result<NewCatalog> CreateCatalog(const std::string& dir, std::string_view name, std::string_view groupName,
                                 std::string_view preset);

// The path of the catalogue file `fileName` in dir, for a name that comes from outside data such as
// the configuration: only a plain file name ending in ".db" that names a regular file in dir (links
// followed, as in the list). Anything else gives nothing: an absolute path, a directory part, "..",
// a directory, a FIFO or a device.
std::optional<std::string> CatalogFileIn(const std::string& dir, std::string_view fileName);

// Renames the closed catalogue at path, with its companions, to the cleaned new name in the same
// directory and gives its new path. Fails with "каталог «name» уже есть" when another catalogue
// has that name; on failure the file keeps its old name.
Result<std::string> RenameCatalog(const std::string& path, std::string_view newName);

// Removes the closed catalogue at path and its companions.
Status DeleteCatalog(const std::string& path);

// Saves what can still be read from the damaged catalogue at damagedPath into a new catalogue in
// dir under the first free name for `name`, and gives it with the number of its live products. The
// damaged file is only read; a rescue that fails leaves no new file behind.
struct RescuedCatalog {
  std::string Path;
  std::string Name;
  int64_t Products = 0;
};
Result<RescuedCatalog> RescueCatalog(const std::string& damagedPath, const std::string& dir, std::string_view name);

// The catalogue's catalog_uid, read without keeping it open; "" when there is no catalogue file
// at path or it cannot be opened.
std::string CatalogUIDOf(const std::string& path);

// The largest page size taken from the configuration file.
constexpr int64_t MaxPageSize = 1000;

// The program configuration, kept as a JSON file.
// Where the program's window stood on one screen: its normal geometry, and whether it was maximised.
struct WindowPlace {
  int64_t X = 0, Y = 0, Width = 0, Height = 0;
  bool Maximized = false;

  bool operator==(const WindowPlace&) const = default;
};

struct Config {
  std::string LastCatalog;  // file name (with ".db") of the catalogue open last; "" when none
  std::string Mode;         // "excel" or "cards"; "" while not chosen
  int64_t PageSize = 0;     // products per table page; 0 when not set
  std::string CloudToken;   // access token of the logged-in cloud account; "" when logged out
  std::string CloudEmail;   // e-mail address of the logged-in cloud account
  std::string CloudBase{};  // base URL of the cloud service the user chose; "" for the build's default
  std::string LastFolder{};  // the folder of the file imported or exported last; "" when none
  // The window's place per screen, by a name of the screen and its size: a laptop keeps its
  // place on its own screen and on the office monitor apart.
  std::map<std::string, WindowPlace> Windows{};

  // Replaces the file at path with this configuration. The file is either fully replaced or left as
  // it was; a new file, and any file that holds a token, is readable by its owner only; otherwise
  // an existing file keeps its permissions.
  Status Save(const std::string& path) const;

  bool operator==(const Config&) const = default;
};

// The configuration in the file at path. A missing, unreadable or non-JSON file, and anything but a
// regular file of reasonable size, gives the empty configuration; a member of the wrong kind is
// left empty and the others are still read. The page size is clamped to [0, MaxPageSize]. A
// cloud_base that CloudBaseFromText refuses (a hand-edited http:// to another machine) is left
// empty, so the build's default service is used.
Config LoadConfig(const std::string& path);

}  // namespace vemra
