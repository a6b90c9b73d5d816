// Reading the configuration file from arbitrary content. Checks: loading never fails or crashes
// (bad content gives an empty or partial configuration), and whatever was loaded is saved and
// loaded back as an equal configuration.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/catalogs/catalogs.h"
#include "fuzz/check.h"

namespace {

// A private directory made once per run and removed when the fuzzer exits normally.
const std::string& configPath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "vemra-config-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    static std::string removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return dir + "/config.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = configPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  const vemra::Config loaded = vemra::LoadConfig(path);
  auto saved = loaded.Save(path);
  if (!saved) std::fprintf(stderr, "%s\n", saved.error().text().c_str());
  FUZZ_CHECK(saved);
  FUZZ_CHECK(vemra::LoadConfig(path) == loaded);
  return 0;
}
