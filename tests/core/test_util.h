#pragma once
// Shared fixtures for core tests: a fresh temporary directory per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/store/store.h"

namespace vemra::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A test with a catalogue opened in a fresh temporary directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Runs one SQL statement on a second connection and gives the first column of its first row.
  std::string sql(const std::string& query);

  TempDir dir;
  std::string path;
  std::unique_ptr<Store> store;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Everything live in a catalogue, by uid, as comparable text: two copies in step give equal maps.
std::map<std::string, std::string> liveRows(Store& store);
// Runs one SQL statement on its own connection to the file and gives the first column of its
// first row ("ERROR: …" when it can't be prepared).
std::string sqlOn(const std::string& path, const std::string& query);

}  // namespace vemra::testing
