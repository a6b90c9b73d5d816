// Opening a catalogue file of arbitrary bytes. Checks: Open, Groups, a query on the first group
// (search, filter and sort) and Close never crash; a failure is an error text; a file that does
// not open is left exactly as it was; a page of results never holds more than its total. The
// damage check gives a finding or an error, never a crash; a file found damaged is rescued into a
// new catalogue without a byte of it changing, and the new catalogue opens and is sound.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/catalogs/catalogs.h"
#include "core/store/store.h"
#include "fuzz/check.h"

using namespace vemra;

namespace {

// A private directory made once per run and removed when the fuzzer exits normally.
const std::string& catalogPath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "vemra-open-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    static std::string removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return dir + "/catalog.db";
  }();
  return path;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = catalogPath();
  for (const char* companion : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path + companion);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
  }

  auto store = Open(path);
  if (!store) {
    FUZZ_CHECK(!store.error().text().empty());
    FUZZ_CHECK(readAll(path) == bytes);
    return 0;
  }
  Store& s = **store;
  auto groups = s.Groups();
  if (groups && !groups->empty()) {
    int64_t group = (*groups)[0].ID;
    auto columns = s.Fields(group);
    std::vector<Field> cols = columns ? *columns : std::vector<Field>{};
    std::string filterKey = cols.size() > 2 ? cols[2].Key : "name";
    for (const Query& q : {Query{.GroupID = group, .Limit = 100},
                           Query{.GroupID = group,
                           .Search = "a",
                           .FilterKey = filterKey,
                           .FilterVal = "1",
                           .SortKey = "price",
                           .Desc = true,
                           .Limit = 10,
                           .Offset = 1},
                           Query{.GroupID = group, .SortKey = "name", .Limit = 5}}) {
      auto found = s.Find(q, cols);
      if (found) {
        FUZZ_CHECK(static_cast<int64_t>(found->Page.size()) <= found->Total);
      } else {
        FUZZ_CHECK(!found.error().text().empty());
      }
    }
  } else if (!groups) {
    FUZZ_CHECK(!groups.error().text().empty());
  }
  auto damage = s.FindDamage();
  if (!damage) FUZZ_CHECK(!damage.error().text().empty());
  (void)s.Close();
  if (!damage || damage->empty()) return 0;

  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string before = readAll(path);
  auto companions = [&] {
    std::string present;
    for (const char* c : {"-wal", "-shm", "-journal"}) present += std::filesystem::exists(path + c) ? '1' : '0';
    return present;
  };
  const std::string companionsBefore = companions();
  auto rescued = RescueCatalog(path, dir, "rescued");
  FUZZ_CHECK(readAll(path) == before);
  FUZZ_CHECK(companions() == companionsBefore);
  if (!rescued) {
    FUZZ_CHECK(!rescued.error().text().empty());
    FUZZ_CHECK(!std::filesystem::exists(dir + "/rescued.db"));
    return 0;
  }
  FUZZ_CHECK(rescued->Products >= 0);
  {
    auto copy = Open(rescued->Path);
    FUZZ_CHECK(copy.has_value());
    FUZZ_CHECK((*copy)->FindDamage().value_or("?").empty());
    (void)(*copy)->Close();
  }
  FUZZ_CHECK(DeleteCatalog(rescued->Path).has_value());
  return 0;
}
