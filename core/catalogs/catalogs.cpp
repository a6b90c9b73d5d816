#include "core/catalogs/catalogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/cloud/cloud.h"
#include "core/store/store.h"
#include "core/text/text.h"

namespace vemra {
namespace fs = std::filesystem;

namespace {

constexpr std::array companionSuffixes = {"-wal", "-shm"};

// Candidates whose status cannot be read before FreeCatalogPath gives up: enough to step over a
// few odd entries, few enough to end at once when the directory cannot be examined at all.
constexpr int maxUnreadableCandidates = 100;

// How many symbolic links are followed to the real configuration file.
constexpr int maxLinkHops = 40;

// The largest configuration file that is read: the program writes a few hundred bytes.
constexpr off_t maxConfigBytes = 1 << 20;
// Window places kept at most, and the largest coordinate or side a screen has.
constexpr size_t maxWindowPlaces = 32;
constexpr int64_t maxWindowSide = 100000;

Error osError(std::string_view op, const std::string& path, std::error_code ec) {
  return Error(std::string(op) + " " + path + ": " + ec.message());
}

std::error_code lastErrno() { return {errno, std::generic_category()}; }

bool isCatalogExtension(std::string_view ext) {
  return ext.size() == 3 && ext[0] == '.' && (ext[1] == 'd' || ext[1] == 'D') && (ext[2] == 'b' || ext[2] == 'B');
}

// Whether a directory entry (a link counts, even a dangling one) exists at p; an error when its
// status cannot be read for a reason other than "does not exist".
std::expected<bool, std::error_code> nameExists(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return std::unexpected(ec);
  return true;
}

// A catalogue name is taken by its file and also by a leftover companion: SQLite would replay a
// leftover log into a new file of that name.
std::expected<bool, std::error_code> catalogNameTaken(const fs::path& path) {
  for (const std::string& p : {path.string(), path.string() + "-wal", path.string() + "-shm"}) {
    auto exists = nameExists(p);
    if (!exists || *exists) return exists;
  }
  return false;
}

// Renames without replacing an existing file, so a catalogue created meanwhile (a download on
// another thread) is never overwritten.
std::error_code renameNoReplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return lastErrno();
#endif
  // The file system cannot refuse atomically; the caller has just checked that `to` is free.
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Whether target names the file at path itself: the same path, or one differing only in letter
// case on a file system that ignores letter case.
bool isSameCatalogFile(const fs::path& path, const fs::path& target) {
  if (path == target) return true;
  if (text::ToLower(path.filename().string()) != text::ToLower(target.filename().string())) return false;
  std::error_code ec;
  return fs::equivalent(path, target, ec) && !ec;
}

// The file that a write to path really changes: symbolic links are followed, so a linked
// configuration file stays linked.
Result<fs::path> followLinks(fs::path path) {
  for (int hop = 0; hop < maxLinkHops; ++hop) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec && st.type() != fs::file_type::not_found) return std::unexpected(osError("stat", path.string(), ec));
    if (st.type() != fs::file_type::symlink) return path;
    fs::path to = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(osError("readlink", path.string(), ec));
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return std::unexpected(
      osError("open", path.string(), std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

// A temporary file beside the target; removed on destruction unless it was kept.
class TempFile {
 public:
  explicit TempFile(std::string pattern)
      : path_(std::move(pattern)), fd_(::mkstemp(path_.data())), created_(fd_ >= 0) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool created() const { return created_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_;
  bool created_;
  bool kept_ = false;
};

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastErrno();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces the content of the file at path through a synced temporary file renamed over it, so a
// crash or a full disk leaves either the old content or the new, never a part of it. A secret
// content is readable by its owner only, whatever the old file allowed.
Status replaceFileContent(const std::string& requestedPath, std::string_view content, bool secret) {
  auto resolved = followLinks(requestedPath);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& target = *resolved;
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    if (!secret) mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(osError("stat", target.string(), lastErrno()));
  }

  std::string tmpName = ".";
  tmpName += target.filename().string();
  tmpName += ".XXXXXX";
  TempFile tmp((dir / tmpName).string());
  if (!tmp.created()) return std::unexpected(osError("create temporary file in", dir.string(), lastErrno()));
  // mkstemp gives 0600; fchmod sets the old file's mode exactly, without the umask.
  if (::fchmod(tmp.fd(), mode) != 0) return std::unexpected(osError("chmod", tmp.path(), lastErrno()));
  if (auto ec = writeAll(tmp.fd(), content)) return std::unexpected(osError("write", tmp.path(), ec));
  if (::fsync(tmp.fd()) != 0) return std::unexpected(osError("sync", tmp.path(), lastErrno()));
  if (tmp.close() != 0) return std::unexpected(osError("close", tmp.path(), lastErrno()));
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    return std::unexpected(osError("rename " + tmp.path() + " to", target.string(), lastErrno()));
  }
  tmp.keep();

  // Makes the rename itself survive a power cut; the new content is already in place either way.
  if (int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

// The content of the configuration file, or nothing unless it is a regular file of at most
// maxConfigBytes: a directory, a FIFO or a device in its place must neither stop nor hang the start.
std::optional<std::string> readConfigFile(const std::string& path) {
  // Non-blocking, so opening a FIFO returns at once; the type check below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxConfigBytes) return std::nullopt;
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > maxConfigBytes) return std::nullopt;  // grew while being read
  }
}

void readText(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) out = it->get<std::string>();
}

void readInt64(const nlohmann::json& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    out = it->get<int64_t>();
  }
}

}  // namespace

Result<std::vector<CatalogInfo>> ListCatalogs(const std::string& dir) {
  std::vector<CatalogInfo> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  std::vector<std::string> leftovers;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string fileName = it->path().filename().string();
    if (fileName.ends_with(".building")) {
      leftovers.push_back((fs::path(dir) / fileName).string());
      continue;
    }
    size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || !isCatalogExtension(std::string_view(fileName).substr(dot))) continue;

    std::error_code entryError;
    // Only regular files (links followed): a FIFO or device named like a catalogue would hang or
    // break the program that opens it.
    if (!fs::is_regular_file(it->status(entryError)) || entryError) continue;
    auto modified = fs::last_write_time(it->path(), entryError);
    if (entryError) continue;

    std::string path = (fs::path(dir) / fileName).string();
    auto walModified = fs::last_write_time(path + "-wal", entryError);
    if (!entryError && walModified > modified) modified = walModified;
    out.push_back({fileName.substr(0, dot), std::move(path), modified});
  }
  if (ec) return std::unexpected(osError("read directory", dir, ec));
  // A catalogue being built (a download, an import into a new one) is written to all the time;
  // one left alone for this long was cut short and is only in the way.
  for (const auto& path : leftovers) {
    auto now = fs::file_time_type::clock::now();
    bool idle = true;
    for (const char* part : {"", "-wal", "-journal"}) {
      std::error_code missing;
      auto at = fs::last_write_time(path + part, missing);
      if (!missing && now - at < std::chrono::minutes(10)) idle = false;
    }
    if (idle) (void)DeleteCatalog(path);
  }

  std::sort(out.begin(), out.end(), [](const CatalogInfo& a, const CatalogInfo& b) { return a.Modified > b.Modified; });
  return out;
}

std::string cleanName(std::string_view name) {
  // Characters that file systems refuse in a name; a NUL would cut the path short.
  constexpr std::string_view refused("\\/:*?\"<>|\0", 10);
  std::string replaced(name);
  for (char& c : replaced) {
    if (refused.find(c) != std::string_view::npos) c = '_';
  }
  std::string_view trimmed = text::TrimSpace(replaced);
  size_t first = trimmed.find_first_not_of(". ");
  if (first == std::string_view::npos) return "Каталог";
  size_t last = trimmed.find_last_not_of(". ");
  return std::string(trimmed.substr(first, last - first + 1));
}

Result<FreeCatalog> FreeCatalogPath(const std::string& dir, std::string_view name) {
  std::string base = cleanName(name);
  int unreadable = 0;
  for (int n = 1;; ++n) {
    std::string candidate = n == 1 ? base : base + " " + std::to_string(n);
    fs::path path = fs::path(dir) / (candidate + ".db");
    auto taken = catalogNameTaken(path);
    if (taken && !*taken) return FreeCatalog{path.string(), candidate};
    if (!taken && ++unreadable >= maxUnreadableCandidates) {
      return std::unexpected(
          wrap("no free file name for «" + base + "»", osError("stat", path.string(), taken.error())));
    }
  }
}

Result<NewCatalog> CreateCatalog(const std::string& dir, std::string_view name, std::string_view groupName,
                                 std::string_view preset) {
  auto free = FreeCatalogPath(dir, name);
  if (!free) return std::unexpected(free.error());
  auto opened = Open(free->Path);
  if (!opened) {
    (void)DeleteCatalog(free->Path);  // SQLite may have created the file before failing
    return std::unexpected(opened.error());
  }
  auto group = (*opened)->CreateGroup(groupName, preset);
  if (!group) {
    (void)(*opened)->Close();
    (void)DeleteCatalog(free->Path);
    return std::unexpected(group.error());
  }
  return NewCatalog{free->Path, free->Name, std::move(*opened), *group};
}

std::optional<std::string> CatalogFileIn(const std::string& dir, std::string_view fileName) {
  if (fileName.empty() || fileName == "." || fileName == ".." ||
      fileName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || !isCatalogExtension(fileName.substr(dot))) return std::nullopt;
  fs::path path = fs::path(dir) / fs::path(std::string(fileName));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
  return path.string();
}

Result<std::string> RenameCatalog(const std::string& path, std::string_view newName) {
  std::string name = cleanName(newName);
  fs::path from(path);
  fs::path target = from.parent_path() / (name + ".db");

  if (isSameCatalogFile(from, target)) {
    // Only the letter case of the name changes (or nothing at all); the companions still match.
    std::error_code ec;
    fs::rename(from, target, ec);
    if (ec) return std::unexpected(osError("rename " + path + " to", target.string(), ec));
    return target.string();
  }

  auto exists = nameExists(target);
  if (!exists) return std::unexpected(osError("stat", target.string(), exists.error()));
  if (*exists) return fail("каталог «" + name + "» уже есть");
  if (auto ec = renameNoReplace(from, target)) {
    if (ec == std::errc::file_exists) return fail("каталог «" + name + "» уже есть");
    return std::unexpected(osError("rename " + path + " to", target.string(), ec));
  }

  for (const char* suffix : companionSuffixes) {
    std::string own = path + suffix;
    std::string moved = target.string() + suffix;
    auto ownExists = nameExists(own);
    if (!ownExists) continue;
    std::error_code ec;
    if (*ownExists) {
      fs::rename(own, moved, ec);  // ignored: the same directory has just taken the main file
    } else {
      // A leftover from a file that once had the new name: SQLite would replay a stray log into
      // this catalogue.
      fs::remove(moved, ec);
    }
  }
  return target.string();
}

Status DeleteCatalog(const std::string& path) {
  // The file goes first: while it stays, its log may hold its latest changes and must stay too.
  if (::unlink(path.c_str()) != 0) {
    std::error_code ec = lastErrno();
    if (ec != std::errc::no_such_file_or_directory) return std::unexpected(osError("remove", path, ec));
    // Without the file, leftover companions are of no use; clear them and still report it.
    for (const char* suffix : companionSuffixes) ::unlink((path + suffix).c_str());
    return std::unexpected(osError("remove", path, ec));
  }
  for (const char* suffix : companionSuffixes) ::unlink((path + suffix).c_str());  // failures ignored
  return {};
}

Result<FreeCatalog> BuildCatalog(const std::string& dir, std::string_view name,
                                 const std::function<Status(Store&)>& fill) {
  auto free = FreeCatalogPath(dir, name);
  if (!free) return std::unexpected(free.error());
  const std::string building = free->Path + ".building";
  (void)DeleteCatalog(building);  // the leftover of a building that was cut short
  auto opened = Open(building);
  if (!opened) {
    (void)DeleteCatalog(building);
    return std::unexpected(opened.error());
  }
  Status filled = (*opened)->BeginFill();
  if (filled) filled = fill(**opened);
  if (filled) filled = (*opened)->FinishFill();
  auto closed = (*opened)->Close();
  opened->reset();
  if (!filled || !closed) {
    (void)DeleteCatalog(building);
    return std::unexpected(filled ? closed.error() : filled.error());
  }
  if (auto ec = renameNoReplace(building, free->Path)) {
    (void)DeleteCatalog(building);
    return std::unexpected(osError("rename " + building + " to", free->Path, ec));
  }
  return free;
}

Result<RescuedCatalog> RescueCatalog(const std::string& damagedPath, const std::string& dir, std::string_view name) {
  int64_t saved = 0;
  auto built = BuildCatalog(dir, name, [&](Store& store) -> Status {
    auto rescued = store.RescueFrom(damagedPath);
    if (!rescued) return std::unexpected(rescued.error());
    saved = *rescued;
    return {};
  });
  if (!built) return std::unexpected(built.error());
  return RescuedCatalog{built->Path, built->Name, saved};
}

std::string CatalogUIDOf(const std::string& path) {
  // Open would create a new, empty catalogue at a missing path.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  auto store = Open(path);
  if (!store) return {};
  std::string uid = (*store)->CatalogUID();
  (void)(*store)->Close();
  return uid;
}

Config LoadConfig(const std::string& path) {
  Config cfg;
  auto content = readConfigFile(path);
  if (!content) return cfg;
  auto json = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return cfg;
  readText(json, "last_catalog", cfg.LastCatalog);
  readText(json, "mode", cfg.Mode);
  readInt64(json, "page_size", cfg.PageSize);
  // A hand-edited size must not break the paging arithmetic: below 0 means unset, and no page is
  // larger than the table can show.
  cfg.PageSize = std::clamp<int64_t>(cfg.PageSize, 0, MaxPageSize);
  readText(json, "cloud_token", cfg.CloudToken);
  readText(json, "cloud_email", cfg.CloudEmail);
  std::string base;
  readText(json, "cloud_base", base);
  if (!base.empty()) {
    if (auto checked = CloudBaseFromText(base)) cfg.CloudBase = *checked;
  }
  readText(json, "last_folder", cfg.LastFolder);
  if (auto windows = json.find("windows"); windows != json.end() && windows->is_object()) {
    for (const auto& [screen, place] : windows->items()) {
      if (!place.is_object() || cfg.Windows.size() >= maxWindowPlaces) continue;
      WindowPlace p;
      readInt64(place, "x", p.X);
      readInt64(place, "y", p.Y);
      readInt64(place, "width", p.Width);
      readInt64(place, "height", p.Height);
      if (auto max = place.find("maximized"); max != place.end() && max->is_boolean()) p.Maximized = max->get<bool>();
      // A hand-edited size that no screen has is no place.
      if (p.Width <= 0 || p.Height <= 0 || p.Width > maxWindowSide || p.Height > maxWindowSide) continue;
      if (std::abs(p.X) > maxWindowSide || std::abs(p.Y) > maxWindowSide) continue;
      cfg.Windows[screen] = p;
    }
  }
  return cfg;
}

Status Config::Save(const std::string& path) const {
  nlohmann::ordered_json json;
  json["last_catalog"] = LastCatalog;
  json["mode"] = Mode;
  json["page_size"] = PageSize;
  if (!CloudToken.empty()) json["cloud_token"] = CloudToken;
  if (!CloudEmail.empty()) json["cloud_email"] = CloudEmail;
  // Left out for the default service, so a configuration that never named a server is written
  // exactly as before.
  if (!CloudBase.empty()) json["cloud_base"] = CloudBase;
  if (!LastFolder.empty()) json["last_folder"] = LastFolder;
  for (const auto& [screen, place] : Windows) {
    json["windows"][screen] = {{"x", place.X}, {"y", place.Y}, {"width", place.Width}, {"height", place.Height},
                               {"maximized", place.Maximized}};
  }
  // Bytes that are not UTF-8 (a file name from a foreign system) become U+FFFD instead of failing.
  std::string content = json.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  return replaceFileContent(path, content, /*secret=*/!CloudToken.empty());
}

}  // namespace vemra
