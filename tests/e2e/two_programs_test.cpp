// Two real program processes, as on two computers of a shop, against the shop's own service (the
// reference server), named by cloud_base in each one's configuration: what one adds reaches the
// other, both ways, through nothing but the programs' own start-up synchronisation.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogs/catalogs.h"
#include "support/cloud_server.h"
#include "tests/core/test_util.h"

extern char** environ;

namespace {

using nlohmann::json;
using vemra::testing::TempDir;
using vemra::testsupport::CloudServer;
namespace fs = std::filesystem;

constexpr const char* kProgramPath = VEMRA_PROGRAM_PATH;

// One installation: a portable copy of the program with its catalogs/ and vemra.json beside it.
class Installation {
 public:
  explicit Installation(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "catalogs");
    fs::copy_file(kProgramPath, dir_ / "vemra");
  }
  ~Installation() { stop(); }

  fs::path catalogs() const { return dir_ / "catalogs"; }
  void configure(const vemra::Config& cfg) { ASSERT_TRUE(cfg.Save((dir_ / "vemra.json").string())); }

  void start() {
    std::string program = (dir_ / "vemra").string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("QT_QPA_PLATFORM=") ||
          std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        continue;
      }
      env.emplace_back(*e);
    }
    env.emplace_back("QT_QPA_PLATFORM=offscreen");  // no secret store: the token stays in vemra.json
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);  // what was synchronised is committed; nothing else matters here
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// A linked catalogue "Духи" with the given products, under the uid `uid` (empty: its own).
std::string makeCatalogue(const fs::path& dir, const std::string& uid, const std::vector<std::string>& names) {
  auto made = vemra::CreateCatalog(dir.string(), "Духи", "Парфюм", "perfume");
  EXPECT_TRUE(made) << made.error().text();
  if (!made) return "";
  auto& store = *made->Opened;
  if (!uid.empty()) {
    EXPECT_TRUE(store.SetSetting("catalog_uid", uid));
  }
  EXPECT_TRUE(store.SetSetting("cloud_linked", "1"));
  for (const auto& name : names) EXPECT_TRUE(store.Insert(made->GroupID, name, {}));
  std::string own = store.CatalogUID();
  EXPECT_TRUE(store.Close());
  return own;
}

// The live products of the cloud catalogue as the service counts them; waits (a hang limit of
// minutes) until there are `want`.
bool waitForCloudProducts(CloudServer& server, const std::string& token, int want) {
  httplib::Client client(server.baseURL());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = client.Get("/api/catalogs", {{"Authorization", "Bearer " + token}});
    if (r && r->status == 200) {
      auto doc = json::parse(r->body, nullptr, false);
      if (doc.is_object() && doc["catalogs"].is_array() && doc["catalogs"][0]["products"] == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string liveProducts(const fs::path& catalogs) {
  return vemra::testing::sqlOn((catalogs / "Духи.db").string(),
                               "SELECT group_concat(name, ', ') FROM (SELECT name FROM products WHERE deleted = 0 "
                               "ORDER BY name)");
}

TEST(TwoProgramsTest, WhatEachAddsReachesTheOtherThroughTheShopsOwnServer) {
  CloudServer server;
  TempDir root;
  Installation first(root.path() / "first");
  Installation second(root.path() / "second");

  std::string uid = makeCatalogue(first.catalogs(), "", {"Диор Саваж", "Шанель №5"});
  makeCatalogue(second.catalogs(), uid, {"Том Форд"});
  std::string token = server.login();
  httplib::Client client(server.baseURL());
  auto created = client.Post("/api/catalogs/create", {{"Authorization", "Bearer " + token}},
                             json{{"uid", uid}, {"name", "Духи"}}.dump(), "application/json");
  ASSERT_TRUE(created && created->status == 200);
  // The build's own service is somewhere else; each installation names the shop's.
  for (Installation* i : {&first, &second}) {
    i->configure({"Духи.db", "excel", 100, server.login(), CloudServer::kEmail, server.baseURL()});
  }

  first.start();
  ASSERT_TRUE(waitForCloudProducts(server, token, 2)) << "the first program sent its products at start";
  second.start();
  ASSERT_TRUE(waitForCloudProducts(server, token, 3)) << "the second program sent its own";
  second.stop();
  EXPECT_EQ(liveProducts(second.catalogs()), "Диор Саваж, Том Форд, Шанель №5");

  // The first program fetches what the second sent when it next synchronises: at its next start.
  first.stop();
  first.start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (liveProducts(first.catalogs()) != "Диор Саваж, Том Форд, Шанель №5" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  first.stop();
  EXPECT_EQ(liveProducts(first.catalogs()), "Диор Саваж, Том Форд, Шанель №5");
}

}  // namespace
