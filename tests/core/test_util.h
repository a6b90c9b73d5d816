#pragma once
// Shared fixtures for core tests: a fresh temporary directory per test.

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace vemra::testing
