// The sync engine against the reference server: two catalogue files kept in step through it.

#include "core/sync/sync.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/catalogs/catalogs.h"
#include "core/fields/fields.h"
#include "core/parse/parser.h"
#include "core/store/product_size.h"
#include "support/cloud_server.h"
#include "tests/core/test_util.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <functional>
#include <thread>

namespace vemra {
namespace {

using testsupport::CloudServer;
using testsupport::FaultSpec;
namespace fs = std::filesystem;

using testing::liveRows;

// Two edits meant to be apart in real time: further apart than a computer's estimate of the
// service's clock may be off (about the time of one answer, long under the sanitizers).
constexpr auto realTimeGap = std::chrono::milliseconds(300);

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud = NewCloud(server.baseURL(), server.login());
    a = openStore("a.db");
    group = a->CreateGroup("Парфюм", "perfume").value();
  }
  std::unique_ptr<Store> openStore(const std::string& name) {
    auto s = Open(dir.file(name));
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  }
  // Downloads a's cloud catalogue into a fresh directory and opens it.
  std::unique_ptr<Store> downloadCopy(const std::string& subdir) {
    fs::create_directories(dir.path() / subdir);
    CloudCatalog catalog{a->CatalogUID(), "Парфюм", "owner", 0, "", ""};
    auto path = DownloadFromCloud(cloud, (dir.path() / subdir).string(), catalog, nullptr);
    EXPECT_TRUE(path) << path.error().text();
    auto s = Open(*path);
    return std::move(*s);
  }
  SyncResult sync(Store& s) {
    auto [result, st] = s.Sync(cloud, nullptr);
    EXPECT_TRUE(st) << st.error().text();
    return result;
  }
  int64_t countRequests(const std::string& pathPart) {
    int64_t n = 0;
    for (const auto& r : server.requests()) n += r["path"].get<std::string>().find(pathPart) != std::string::npos;
    return n;
  }

  CloudServer server;
  testing::TempDir dir;
  Cloud cloud;
  std::unique_ptr<Store> a;
  int64_t group = 0;
};

TEST_F(SyncTest, UploadThenDownloadGivesTheSameCatalogue) {
  a->Insert(group, "Chanel Bleu", AttrMap{{"price", 1500.0}, {"brand", std::string("Chanel")}});
  int64_t gone = a->Insert(group, "Удалённый", {}).value();
  a->Delete(gone);
  std::vector<int64_t> progress;
  auto [result, st] = a->UploadToCloud(cloud, "Парфюм", [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(a->IsCloudLinked());
  EXPECT_EQ(a->PendingCount(), 0);
  EXPECT_EQ(result.Pushed, 1 + 9 + 2);
  EXPECT_FALSE(progress.empty());

  auto b = downloadCopy("b");
  EXPECT_EQ(b->CatalogUID(), a->CatalogUID());
  EXPECT_TRUE(b->IsCloudLinked());
  EXPECT_EQ(b->PendingCount(), 0);
  EXPECT_EQ(liveRows(*b), liveRows(*a));
}

TEST_F(SyncTest, NothingChangedMeansOneChangesRequestAndNoPush) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  server.clearRequests();
  auto result = sync(*a);
  EXPECT_EQ(result.Pushed + result.Pulled + result.Skipped, 0);
  EXPECT_EQ(countRequests("/push"), 0);
  EXPECT_EQ(countRequests("/changes"), 1);
}

TEST_F(SyncTest, ProductsGoOutInBatchesOf2000) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  ASSERT_TRUE(a->SeedExample(group, 4500, nullptr));
  a->RenameGroup(group, "Духи");
  server.clearRequests();
  auto result = sync(*a);
  EXPECT_EQ(result.Pushed, 4501);
  std::vector<size_t> sizes;
  for (const auto& r : server.requests()) {
    if (r["path"].get<std::string>().find("/push") == std::string::npos) continue;
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    sizes.push_back(body["products"].size());
    if (sizes.size() == 1) {
      EXPECT_EQ(body["groups"].size(), 1u);
    } else {
      EXPECT_TRUE(body["groups"].is_null());
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2000, 2000, 500}));
}

TEST_F(SyncTest, ARowChangedHereDuringTheFetchIsMergedCellByCell) {
  int64_t contested = a->Insert(group, "Спорный", AttrMap{{"price", 1.0}}).value();
  int64_t taken = a->Insert(group, "Чистый", AttrMap{{"price", 2.0}}).value();
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;

  // b fills more than one page of changes, and changes both products last, so their new
  // versions arrive in a's second page.
  ASSERT_TRUE(b->SeedExample(bGroup, 2100, nullptr));
  sync(*b);
  for (const char* name : {"Спорный", "Чистый"}) {
    auto page = b->Find(Query{.GroupID = bGroup, .FilterKey = "name", .FilterVal = name, .Limit = 1},
                        b->Fields(bGroup).value())
                    .value()
                    .Page;
    ASSERT_EQ(page.size(), 1u);
    ASSERT_TRUE(b->UpdateProduct(page[0].ID, std::string(name) + " из b", AttrMap{{"price", 99.0}}));
  }
  sync(*b);

  // a edits `contested` after its first page is applied: the row is dirty when page two arrives.
  int pages = 0;
  auto [result, st] = a->Sync(cloud, [&](int64_t) {
    if (++pages == 1) {
      ASSERT_TRUE(a->SetAttr(contested, "price", 5.0));
    }
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_GE(pages, 2);
  std::map<int64_t, Product> byID;
  auto all = a->Find(Query{.GroupID = group, .Limit = 10000}, {}).value().Page;
  for (const auto& p : all) byID[p.ID] = p;
  // The name changed only in b; the price in both, later here.
  EXPECT_EQ(byID[contested].Name, "Спорный из b");
  EXPECT_EQ(byID[contested].Attrs, (AttrMap{{"price", 5.0}}));
  EXPECT_EQ(byID[taken].Name, "Чистый из b");
  EXPECT_EQ(byID[taken].Attrs, (AttrMap{{"price", 99.0}}));
  EXPECT_EQ(a->PendingCount(), 0) << "the merged row went out in the same run";

  sync(*b);
  EXPECT_EQ(liveRows(*a), liveRows(*b)) << "the merge holds on both sides";
}

TEST_F(SyncTest, ReceivedRowsFollowTheRules) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  std::string groupUID = a->Groups().value()[0].UID;
  int64_t created = nowMS() - 100000;
  SyncBatch remote;
  remote.Fields.push_back({"f-bad", groupUID, "Brand", "Плохой ключ", "text", "", false, false, {}, "", 50, 1, false});
  remote.Fields.push_back({"f-dup", groupUID, "price", "Вторая цена", "number", "", false, false, {}, "", 51, 1, false});
  remote.Fields.push_back({"f-orphan", "no-such-group", "color", "Цвет", "text", "", false, false, {}, "", 1, 1, false});
  remote.Products.push_back({"p-new", groupUID, "Новый из облака", AttrMap{{"price", 7.0}}, 0, created, false});
  remote.Products.push_back({"p-orphan", "no-such-group", "Сирота", {}, 0, created, false});
  ASSERT_TRUE(cloud.Push(a->CatalogUID(), remote));

  ASSERT_EQ(a->Find(Query{.GroupID = group, .Limit = 10}, {}).value().Total, 0);  // the group is cached
  auto result = sync(*a);
  EXPECT_EQ(result.Pulled, 5);
  auto columns = a->Fields(group).value();
  EXPECT_EQ(columns.size(), 9u) << "bad, duplicate and orphan columns are skipped";
  auto page = a->Find(Query{.GroupID = group, .Limit = 10}, columns).value().Page;
  ASSERT_EQ(page.size(), 1u) << "the cache was dropped and the group read again";
  EXPECT_EQ(page[0].Name, "Новый из облака");
  EXPECT_EQ(a->PendingCount(), 0);

  // The rows of the unknown group are not dropped: the revision stays before them, and once
  // their group exists they arrive.
  SyncBatch late;
  late.Groups.push_back({"no-such-group", "Пришла позже", "", 9, created, false});
  ASSERT_TRUE(cloud.Push(a->CatalogUID(), late));
  sync(*a);
  auto groups = a->Groups().value();
  ASSERT_EQ(groups.size(), 2u);
  const Group& came = groups[0].UID == "no-such-group" ? groups[0] : groups[1];
  EXPECT_EQ(came.Count, 1);
  EXPECT_EQ(a->Fields(came.ID).value().size(), 1u);

  // created_at falls back to updated_at; a clean row takes a later change but keeps created_at.
  auto sqlOne = [&](const std::string& q) { return testing::sqlOn(dir.file("a.db"), q); };
  EXPECT_EQ(sqlOne("SELECT created_at FROM products WHERE uid='p-new'"), std::to_string(created));
  remote = {};
  remote.Products.push_back({"p-new", groupUID, "Переименован", {}, 42, created + 5, true});
  ASSERT_TRUE(cloud.Push(a->CatalogUID(), remote));
  sync(*a);
  EXPECT_EQ(sqlOne("SELECT name || '|' || created_at || '|' || deleted || '|' || dirty FROM products WHERE uid='p-new'"),
            "Переименован|" + std::to_string(created) + "|1|0");
}

TEST_F(SyncTest, AServiceThatNeverAdvancesEndsWithAnError) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  std::string rev = a->Setting("cloud_rev");
  server.injectFault(FaultSpec{.kind = "stuck_more", .count = 100});
  auto [result, st] = a->Sync(cloud, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(a->Setting("cloud_rev"), rev) << "a page with next equal to since leaves the revision";
  server.resetFaults();
  EXPECT_TRUE(a->Sync(cloud, nullptr).second);
}

TEST_F(SyncTest, AFailedDownloadLeavesNoFile) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  fs::create_directories(dir.path() / "b");
  server.injectFault(FaultSpec{.kind = "cut", .pathContains = "/changes"});
  CloudCatalog catalog{a->CatalogUID(), "Парфюм", "owner", 0, "", ""};
  auto path = DownloadFromCloud(cloud, (dir.path() / "b").string(), catalog, nullptr);
  ASSERT_FALSE(path);
  EXPECT_TRUE(fs::is_empty(dir.path() / "b"));
}

// A download is written under a name the list of catalogues does not show, and takes its own
// name complete, with its write-ahead log as any catalogue; a leftover of one cut short is no
// obstacle.
TEST_F(SyncTest, ADownloadShowsUnderItsNameOnlyWhenComplete) {
  ASSERT_TRUE(a->SeedExample(group, 30, nullptr));
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  const fs::path target = dir.path() / "b" / "Парфюм.db";
  const fs::path building = target.string() + ".building";
  fs::create_directories(target.parent_path());
  const std::string leftover = "left over by a download cut short";
  std::ofstream(building) << leftover;
  // The first page is held back long enough to look at the folder while the download waits.
  server.injectFault(FaultSpec{.kind = "delay", .delayMs = 1500, .pathContains = "/changes"});
  CloudCatalog catalog{a->CatalogUID(), "Парфюм", "owner", 0, "", ""};
  std::atomic<bool> sawOnlyTheHiddenFile{false}, finished{false};
  std::thread watcher([&] {
    while (!finished && !sawOnlyTheHiddenFile) {
      // The download has opened its file when the leftover became a database.
      std::error_code ec;
      if (fs::exists(building) && fs::file_size(building, ec) != leftover.size() && !ec) {
        sawOnlyTheHiddenFile = !fs::exists(target);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto path = DownloadFromCloud(cloud, target.parent_path().string(), catalog, nullptr);
  finished = true;
  watcher.join();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, target.string());
  EXPECT_TRUE(sawOnlyTheHiddenFile);
  EXPECT_FALSE(fs::exists(building));
  EXPECT_EQ(testing::sqlOn(*path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::sqlOn(*path, "SELECT COUNT(*) FROM products"), "30");
}

TEST_F(SyncTest, PendingCountIncludesRowsSyncNeverSends) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  int64_t p = a->Insert(group, "x", {}).value();
  a->Delete(p);
  EXPECT_EQ(a->PendingCount(), 1);
  int64_t orphan = a->Insert(424242, "без группы", {}).value();
  (void)orphan;
  EXPECT_EQ(a->PendingCount(), 2);
  sync(*a);
  EXPECT_EQ(a->PendingCount(), 1) << "a product of a missing group is never sent";
}

// The i-th request of a run fails with each kind of fault; the next clean run converges and
// nothing changed locally is lost.
TEST_F(SyncTest, EveryFaultIsRecoveredByTheNextSync) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;
  int round = 0;
  for (const char* kind : {"unauthorized", "not_json", "bad_gateway", "cut"}) {
    for (int skip = 0; skip < 3; ++skip, ++round) {
      std::string tag = std::string(kind) + std::to_string(skip);
      a->Insert(group, "a " + tag, AttrMap{{"price", double(round)}});
      b->Insert(bGroup, "b " + tag, AttrMap{{"price", double(round)}});
      server.injectFault(FaultSpec{.kind = kind, .skip = skip});
      (void)a->Sync(cloud, nullptr);  // may fail at its skip-th request
      server.resetFaults();
      sync(*b);
      sync(*a);
      sync(*b);
      ASSERT_EQ(liveRows(*a), liveRows(*b)) << tag;
      EXPECT_EQ(a->PendingCount() + b->PendingCount(), 0) << tag;
    }
  }
  EXPECT_EQ(a->Find(Query{.GroupID = group, .Limit = 0}, {}).value().Total, 2 * round);
}

TEST_F(SyncTest, RandomEditsOnBothSidesConverge) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  std::mt19937 rng(20261215);
  Store* sides[2] = {a.get(), b.get()};
  for (int round = 0; round < 8; ++round) {
    for (Store* s : sides) {
      auto groups = s->Groups().value();
      int64_t g = groups[rng() % groups.size()].ID;
      auto page = s->Find(Query{.GroupID = g, .Limit = 1000}, {}).value().Page;
      for (int edit = 0; edit < 6; ++edit) {
        switch (rng() % 6) {
          case 0:
          case 1:
            s->Insert(g, "товар " + std::to_string(rng() % 1000), AttrMap{{"price", double(rng() % 5000)}});
            break;
          case 2:
            if (!page.empty()) s->SetAttr(page[rng() % page.size()].ID, "price", double(rng() % 5000));
            break;
          case 3:
            if (!page.empty()) s->UpdateProduct(page[rng() % page.size()].ID, "переименован", {});
            break;
          case 4:
            if (!page.empty()) s->Delete(page[rng() % page.size()].ID);
            break;
          case 5:
            if (rng() % 2) {
              Field f;
              f.Title = "Колонка " + std::to_string(round);
              f.Type = "text";
              s->AddField(g, f);
            } else {
              s->CreateGroup("Группа " + std::to_string(round), "");
            }
            break;
        }
      }
    }
    // After both sides have synced in turn, both hold the same live rows.
    sync(*a);
    sync(*b);
    sync(*a);
    auto x = liveRows(*a), y = liveRows(*b);
    for (const auto& [k, v] : x) {
      if (y[k] != v) ADD_FAILURE() << "round " << round << ": " << k << " a=" << v << " b=" << y[k];
    }
    for (const auto& [k, v] : y) {
      if (!x.contains(k)) ADD_FAILURE() << "round " << round << ": " << k << " only in b: " << v;
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(a->PendingCount() + b->PendingCount(), 0);
  }
}

// Passes every request on to the reference server, and runs a hook while a push is on its way:
// the program has sent the rows and waits for the answer.
class PushInterceptor {
 public:
  // `refuse`, asked before each push, turns it away as an unavailable service would.
  PushInterceptor(const std::string& upstream, std::function<void()> whilePushing,
                  std::function<bool()> refuse = nullptr)
      : upstream_(upstream), whilePushing_(std::move(whilePushing)), refuse_(std::move(refuse)) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      const bool push = req.path.find("/push") != std::string::npos;
      if (push && refuse_ && refuse_()) {
        res.status = 503;
        return;
      }
      if (push && whilePushing_) whilePushing_();
      httplib::Client client(upstream_);
      client.set_read_timeout(std::chrono::minutes(3));
      // Every header the program sent goes on (its copy's name above all: without it the service
      // would echo pushed rows back and hide a fault), but those of this hop.
      httplib::Headers headers;
      for (const auto& [name, value] : req.headers) {
        if (name == "Host" || name == "Content-Length" || name == "Content-Type" || name == "Accept-Encoding" ||
            name.starts_with("REMOTE_") ||
            name.starts_with("LOCAL_")) {
          continue;
        }
        headers.emplace(name, value);
      }
      auto target = req.target.empty() ? req.path : req.target;
      auto answer = req.method == "GET" ? client.Get(target, headers)
                                        : client.Post(target, headers, req.body, "application/json");
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.set_content(answer->body, "application/json");
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PushInterceptor() {
    server_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string upstream_;
  std::function<void()> whilePushing_;
  std::function<bool()> refuse_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Only the version that was sent is marked clean: an edit made while the push is on its way is
// sent too, not taken for the version the service already has. For every kind of row.
TEST_F(SyncTest, AnEditMadeWhileAPushIsOnItsWayIsSentToo) {
  int64_t p = a->Insert(group, "Товар", AttrMap{{"price", 100.0}}).value();
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto fieldOf = [](Store& s, int64_t g, std::string_view key) {
    auto fields = s.Fields(g);
    for (const Field& f : fields.value()) {
      if (f.Key == key) return f;
    }
    ADD_FAILURE() << "no column " << key;
    return Field{};
  };
  auto listField = [&](Store& s, int64_t g) {
    auto fields = s.Fields(g);
    for (const Field& f : fields.value()) {
      if (!f.Options.empty()) return f;
    }
    ADD_FAILURE() << "no column with choices";
    return Field{};
  };
  struct Case {
    const char* what;
    std::function<void(int)> edit;                     // the n-th edit of the row
    std::function<std::string(Store&, int64_t)> seen;  // what another computer holds of it
  };
  const std::vector<Case> cases = {
      {"product price", [&](int n) { ASSERT_TRUE(a->SetAttr(p, "price", 100.0 * n)); },
       [](Store& s, int64_t g) {
         auto page = s.Find(Query{.GroupID = g, .Limit = 10}, {}).value().Page;
         return page.size() == 1 ? FormatValue(page[0].Value("price")) : std::string("?");
       }},
      {"group name", [&](int n) { ASSERT_TRUE(a->RenameGroup(group, "Парфюм " + std::to_string(n))); },
       [](Store& s, int64_t) { return s.Groups().value()[0].Name; }},
      {"column title",
       [&](int n) {
         Field f = fieldOf(*a, group, "price");
         f.Title = "Цена " + std::to_string(n);
         ASSERT_TRUE(a->UpdateField(f));
       },
       [&](Store& s, int64_t g) { return fieldOf(s, g, "price").Title; }},
      {"column choices",
       [&](int n) {
         Field f = listField(*a, group);
         f.Options.resize(1);
         for (int i = 2; i <= n; ++i) f.Options.push_back("выбор " + std::to_string(i));
         ASSERT_TRUE(a->UpdateField(f));
       },
       [&](Store& s, int64_t g) {
         std::string joined;
         for (const auto& o : listField(s, g).Options) joined += o + ";";
         return joined;
       }},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.edit(++n);
    bool edited = false;
    int during = ++n;
    PushInterceptor interceptor(server.baseURL(), [&] {
      if (edited) return;
      edited = true;
      c.edit(during);
    });
    auto [result, st] = a->Sync(NewCloud(interceptor.baseURL(), cloud.Token), nullptr);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(edited);
    sync(*a);
    EXPECT_EQ(a->PendingCount(), 0);
    auto b = downloadCopy(std::string("b") + std::to_string(n));
    int64_t bGroup = b->Groups().value()[0].ID;
    EXPECT_EQ(c.seen(*b, bGroup), c.seen(*a, group)) << "the other computer gets the last edit";
  }
}

// A catalogue is linked only once the service has created it: otherwise the upload is offered again.
TEST_F(SyncTest, AFailedCreateLeavesTheCatalogueUnlinked) {
  a->Insert(group, "Товар", {});
  for (const char* kind : {"bad_gateway", "not_json", "cut"}) {
    server.injectFault(FaultSpec{.kind = kind, .count = 1, .pathContains = "/create"});
    auto [result, st] = a->UploadToCloud(cloud, "Парфюм", nullptr);
    EXPECT_FALSE(st) << kind;
    EXPECT_FALSE(a->IsCloudLinked()) << kind;
    EXPECT_EQ(a->Setting("cloud_linked"), "") << kind;
    server.resetFaults();
  }
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  EXPECT_TRUE(a->IsCloudLinked());
}

// --- faults seen with two computers, each reproduced and shown fixed ---

namespace {

using testing::sqlOn;

int64_t idByName(Store& s, int64_t group, const std::string& name) {
  auto page = s.Find(Query{.GroupID = group, .FilterKey = "name", .FilterVal = name, .Limit = 1}, s.Fields(group).value())
                  .value()
                  .Page;
  return page.empty() ? 0 : page[0].ID;
}

Product productByName(Store& s, int64_t group, const std::string& name) {
  auto page = s.Find(Query{.GroupID = group, .Limit = 1000000}, {}).value().Page;
  for (auto& p : page) {
    if (p.Name == name) return p;
  }
  return {};
}

struct ClockSkew {
  explicit ClockSkew(int64_t ms) { SetClockSkewForTesting(ms); }
  ~ClockSkew() { SetClockSkewForTesting(0); }
};

}  // namespace

// A renamed group comes after its columns and products on the service; a page must still bring
// the group with them, for a fresh download and for a computer that has never seen the group.
TEST_F(SyncTest, ARenamedGroupArrivesWithItsColumnsAndProducts) {
  ASSERT_TRUE(a->SeedExample(group, 2500, nullptr));
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto linked = downloadCopy("linked");
  int64_t fresh = a->CreateGroup("Новая", "perfume").value();
  ASSERT_TRUE(a->SeedExample(fresh, 2500, nullptr));
  sync(*a);
  ASSERT_TRUE(a->RenameGroup(group, "Духи"));
  ASSERT_TRUE(a->RenameGroup(fresh, "Новая, переименована"));
  sync(*a);

  auto downloaded = downloadCopy("downloaded");
  sync(*linked);
  for (Store* s : {downloaded.get(), linked.get()}) {
    auto groups = s->Groups().value();
    ASSERT_EQ(groups.size(), 2u);
    for (const auto& g : groups) {
      EXPECT_EQ(g.Count, 2500) << g.Name;
      EXPECT_EQ(s->Fields(g.ID).value().size(), 9u) << g.Name;
    }
    EXPECT_EQ(liveRows(*s), liveRows(*a));
  }
}

// The two ways a push used to arrive stale and be dropped on one side only: a clock behind, and
// the other computer's newer edit landing while this one's run was between fetching and sending.
TEST_F(SyncTest, AStalePushIsMergedWithTheVersionTheServiceKept) {
  a->Insert(group, "Первый", AttrMap{{"price", 1.0}});
  a->Insert(group, "Второй", AttrMap{{"price", 2.0}});
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;

  // A clock five minutes behind: every edit of b looks older than a's.
  ASSERT_TRUE(a->SetAttr(idByName(*a, group, "Первый"), "color", std::string("синий")));
  ASSERT_TRUE(a->UpdateProduct(idByName(*a, group, "Второй"), "Второй из a", AttrMap{{"price", 2.0}}));
  sync(*a);
  {
    ClockSkew behind(-5 * 60 * 1000);
    ASSERT_TRUE(b->SetAttr(idByName(*b, bGroup, "Первый"), "price", 7.0));
    ASSERT_TRUE(b->Delete(idByName(*b, bGroup, "Второй")));
    sync(*b);
  }
  sync(*a);
  for (Store* s : {a.get(), b.get()}) {
    int64_t g = s->Groups().value()[0].ID;
    EXPECT_EQ(productByName(*s, g, "Первый").Attrs,
              (AttrMap{{"color", std::string("синий")}, {"price", 7.0}}));
    EXPECT_EQ(productByName(*s, g, "Второй из a").ID, 0) << "b's deletion holds: a changed another cell";
    EXPECT_EQ(s->PendingCount(), 0);
  }

  // b edits; while its run fetches, a's newer edit of another cell lands on the service; b's push
  // then meets a version of the row b has not seen, and the service merges the two cell by cell.
  ASSERT_TRUE(b->SetAttr(idByName(*b, bGroup, "Первый"), "price", 8.0));
  bool landed = false;
  auto [result, st] = b->Sync(cloud, [&](int64_t) {
    if (landed) return;
    landed = true;
    EXPECT_TRUE(a->SetAttr(idByName(*a, group, "Первый"), "color", std::string("красный")));
    sync(*a);
  });
  ASSERT_TRUE(st) << st.error().text();
  sync(*a);
  for (Store* s : {a.get(), b.get()}) {
    int64_t g = s->Groups().value()[0].ID;
    EXPECT_EQ(productByName(*s, g, "Первый").Attrs,
              (AttrMap{{"color", std::string("красный")}, {"price", 8.0}}));
    EXPECT_EQ(s->PendingCount(), 0);
  }
  EXPECT_EQ(liveRows(*a), liveRows(*b));
}

// A time far in the future (a clock far ahead, or anyone with access on purpose) used to make
// every later edit of the row lose.
TEST_F(SyncTest, AFutureTimeDoesNotFreezeAProduct) {
  a->Insert(group, "Будущий", AttrMap{{"price", 1.0}});
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  Product p = productByName(*a, group, "Будущий");
  SyncBatch hostile;
  hostile.Products.push_back({p.UID, a->Groups().value()[0].UID, "Из будущего", AttrMap{{"price", 9.0}}, 1,
                              std::numeric_limits<int64_t>::max(), false});
  ASSERT_TRUE(cloud.Push(a->CatalogUID(), hostile));
  sync(*a);
  EXPECT_LE(std::stoll(sqlOn(dir.file("a.db"), "SELECT updated_at FROM products WHERE uid='" + p.UID + "'")),
            nowMS() + 5 * 60 * 1000)
      << "the service brought the time back to its clock";

  sync(*b);
  int64_t bGroup = b->Groups().value()[0].ID;
  ASSERT_TRUE(b->SetAttr(idByName(*b, bGroup, "Из будущего"), "price", 10.0));
  sync(*b);
  sync(*a);
  EXPECT_EQ(productByName(*a, group, "Из будущего").Attrs, (AttrMap{{"price", 10.0}}));
}

// Edits of different cells of one product on two computers both survive; the same cell: the later.
TEST_F(SyncTest, EditsOfOneProductMergeCellByCell) {
  a->Insert(group, "Общий", AttrMap{{"price", 1.0}, {"brand", std::string("Dior")}});
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;
  int64_t ap = idByName(*a, group, "Общий"), bp = idByName(*b, bGroup, "Общий");
  ASSERT_TRUE(a->SetAttr(ap, "price", 1500.0));
  ASSERT_TRUE(a->SetAttr(ap, "brand", std::string("Chanel")));
  ASSERT_TRUE(b->SetAttr(bp, "color", std::string("синий")));
  std::this_thread::sleep_for(realTimeGap);
  ASSERT_TRUE(b->SetAttr(bp, "brand", std::string("Guerlain")));  // later: wins the brand
  sync(*a);
  sync(*b);
  sync(*a);
  AttrMap want{{"brand", std::string("Guerlain")}, {"color", std::string("синий")}, {"price", 1500.0}};
  EXPECT_EQ(productByName(*a, group, "Общий").Attrs, want);
  EXPECT_EQ(productByName(*b, bGroup, "Общий").Attrs, want);
  EXPECT_EQ(a->PendingCount() + b->PendingCount(), 0);
}

// A group deleted on one computer while it is still in use on the other comes back whole.
TEST_F(SyncTest, AGroupInUseElsewhereComesBackWhole) {
  struct Case {
    const char* name;
    std::function<void(Store& b, int64_t bGroup)> useIt;
    const char* wantName;
    int64_t wantCount;
  };
  const Case cases[] = {
      {"a product added", [](Store& b, int64_t g) { ASSERT_TRUE(b.Insert(g, "Новый в b", {})); }, "Парфюм", 3},
      {"renamed after the deletion",
       [](Store& b, int64_t g) {
         std::this_thread::sleep_for(realTimeGap);
         ASSERT_TRUE(b.RenameGroup(g, "Духи"));
       },
       "Духи", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir here;
    auto first = Open(here.file("a.db")).value();
    int64_t g = first->CreateGroup("Парфюм", "perfume").value();
    first->CreateGroup("Другая", "");
    first->Insert(g, "Один", {});
    first->Insert(g, "Два", {});
    ASSERT_TRUE(first->UploadToCloud(cloud, "Парфюм", nullptr).second);
    fs::create_directories(here.path() / "b");
    auto path = DownloadFromCloud(cloud, (here.path() / "b").string(),
                                  CloudCatalog{first->CatalogUID(), "Парфюм", "owner", 0, "", ""}, nullptr);
    ASSERT_TRUE(path);
    auto b = Open(*path).value();
    int64_t bGroup = 0;
    auto bGroups = b->Groups().value();
    for (const auto& grp : bGroups) {
      if (grp.Name == "Парфюм") bGroup = grp.ID;
    }

    ASSERT_TRUE(first->DeleteGroup(g));
    c.useIt(*b, bGroup);
    auto [r1, s1] = first->Sync(cloud, nullptr);
    ASSERT_TRUE(s1) << s1.error().text();
    auto [r2, s2] = b->Sync(cloud, nullptr);
    ASSERT_TRUE(s2) << s2.error().text();
    auto [r3, s3] = first->Sync(cloud, nullptr);
    ASSERT_TRUE(s3) << s3.error().text();
    for (Store* s : {first.get(), b.get()}) {
      auto groups = s->Groups().value();
      ASSERT_EQ(groups.size(), 2u) << (s == first.get() ? "first" : "b");
      const Group& back = groups[0].Name == "Другая" ? groups[1] : groups[0];
      EXPECT_EQ(back.Name, c.wantName);
      EXPECT_EQ(back.Count, c.wantCount);
      EXPECT_EQ(s->Fields(back.ID).value().size(), 9u) << "the columns came back with it";
    }
    EXPECT_EQ(liveRows(*first), liveRows(*b));
    EXPECT_EQ(first->PendingCount() + b->PendingCount(), 0);
  }
}

// A damaged text or damaged attributes must not stop everything behind them, nor erase values.
TEST_F(SyncTest, DamagedRowsNeitherBlockTheOthersNorEraseValues) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  int64_t bad = a->Insert(group, std::string("Битое \xff\xfe имя"), AttrMap{{"note", std::string("a\xc3")}}).value();
  a->Insert(group, "Обычный", AttrMap{{"price", 5.0}});
  auto [r1, st1] = a->Sync(cloud, nullptr);
  ASSERT_TRUE(st1) << "invalid UTF-8 goes out as U+FFFD: " << st1.error().text();
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;
  EXPECT_NE(productByName(*b, bGroup, "Битое \xEF\xBF\xBD\xEF\xBF\xBD имя").ID, 0);
  EXPECT_NE(productByName(*b, bGroup, "Обычный").ID, 0);
  (void)bad;

  // Attributes that cannot be read are not sent as {}: the row waits and is named.
  int64_t broken = a->Insert(group, "Повреждённый", AttrMap{{"price", 3.0}}).value();
  sync(*a);
  sync(*b);
  ASSERT_TRUE(a->SetAttr(broken, "price", 4.0));
  // Valid JSON, so the file's own index takes it, but no attribute map.
  sqlOn(dir.file("a.db"), "UPDATE products SET attrs='[4]' WHERE id=" + std::to_string(broken));
  ASSERT_EQ(sqlOn(dir.file("a.db"), "SELECT attrs || dirty FROM products WHERE id=" + std::to_string(broken)), "[4]1");
  a->Insert(group, "После него", {});
  auto [r2, st2] = a->Sync(cloud, nullptr);
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().text().find("«Повреждённый»"), std::string::npos) << st2.error().text();
  EXPECT_EQ(a->PendingCount(), 1);
  sync(*b);
  EXPECT_EQ(productByName(*b, bGroup, "Повреждённый").Attrs, (AttrMap{{"price", 3.0}})) << "not erased";
  EXPECT_NE(productByName(*b, bGroup, "После него").ID, 0) << "the rows behind it went out";
}

// An upload fetches nothing back; a sync patches the cached groups with what it receives, and
// the patched cache answers exactly what the file holds.
TEST_F(SyncTest, NoEchoAndThePatchedCacheMatchesTheFile) {
  ASSERT_TRUE(a->SeedExample(group, 300, nullptr));
  auto [up, st] = a->UploadToCloud(cloud, "Парфюм", nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(up.Pulled, 0) << "the upload fetched back what it had sent";
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;
  auto bPage = b->Find(Query{.GroupID = bGroup, .Limit = 5}, {}).value().Page;  // b's group is cached now

  auto page = a->Find(Query{.GroupID = group, .Limit = 4}, {}).value().Page;
  a->SetAttr(page[0].ID, "price", 1.0);
  a->UpdateProduct(page[1].ID, "Новое имя", {});
  a->Delete(page[2].ID);
  a->Insert(group, "Совсем новый", AttrMap{{"price", 2.0}});
  auto up2 = sync(*a);
  EXPECT_EQ(up2.Pulled, 0);
  auto got = sync(*b);
  EXPECT_EQ(got.Pulled, 4);
  auto reopened = Open(dir.file("b/Парфюм.db"));
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(liveRows(*b), liveRows(**reopened)) << "the cache follows the file";
  EXPECT_EQ(liveRows(*b), liveRows(*a));
}

// Codes assigned on two computers while apart repeat; the run says how many.
TEST_F(SyncTest, RepeatedCodesAreCounted) {
  a->Insert(group, "Один", {});
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;
  a->Insert(group, "Два из a", {});
  b->Insert(bGroup, "Два из b", {});
  ASSERT_TRUE(a->AssignCodes(group));
  ASSERT_TRUE(b->AssignCodes(bGroup));
  sync(*a);
  // Both gave "Один" 00001 (the same cell, the same value) and their new product 00002.
  EXPECT_EQ(sync(*b).RepeatedCodes, 1);
  ASSERT_TRUE(b->SetAttr(idByName(*b, bGroup, "Два из b"), "code", std::string("00003")));
  EXPECT_EQ(sync(*b).RepeatedCodes, 0);
}

// A linked file copied by hand is another copy: the service must not take the copy's changes
// for the original's and leave them out.
TEST_F(SyncTest, AFileCopiedByHandReceivesTheOriginalsChanges) {
  a->Insert(group, "Общий", AttrMap{{"price", 1.0}});
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  ASSERT_TRUE(a->Close());
  a.reset();
  fs::copy_file(dir.file("a.db"), dir.file("copy.db"));
  a = openStore("a.db");
  auto copy = openStore("copy.db");
  int64_t copyGroup = copy->Groups().value()[0].ID;

  ASSERT_TRUE(a->SetAttr(idByName(*a, group, "Общий"), "price", 2.0));
  sync(*a);
  sync(*copy);
  EXPECT_EQ(productByName(*copy, copyGroup, "Общий").Attrs, (AttrMap{{"price", 2.0}}));
  ASSERT_TRUE(copy->SetAttr(idByName(*copy, copyGroup, "Общий"), "color", std::string("синий")));
  sync(*copy);
  sync(*a);
  EXPECT_EQ(productByName(*a, group, "Общий").Attrs, (AttrMap{{"color", std::string("синий")}, {"price", 2.0}}));
}

// A fetch into a file without products (a download) builds the products' indexes once at the
// end. The file it leaves has every index a new catalogue has, whether the fetch finished or
// failed between two pages.
TEST_F(SyncTest, AFetchIntoAnEmptyFileLeavesEveryIndexInPlace) {
  CloudServer paged(testsupport::CloudServerOptions{.maxPageRows = 5});
  Cloud pagedCloud = NewCloud(paged.baseURL(), paged.login());
  ASSERT_TRUE(a->SeedExample(group, 30, nullptr));
  ASSERT_TRUE(a->UploadToCloud(pagedCloud, "Парфюм", nullptr).second);
  auto indexes = [](const std::string& file) {
    return sqlOn(file, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                       "WHERE type='index' AND tbl_name='products' ORDER BY name)");
  };
  const std::string expected = indexes(dir.file("a.db"));
  ASSERT_NE(expected.find("idx_products_code"), std::string::npos) << expected;
  auto products = [](const std::string& file) { return std::stoi(sqlOn(file, "SELECT COUNT(*) FROM products")); };

  // Pages of 5 rows: the group and its 9 columns come first, so the cut one has 10 products.
  for (bool cutMidway : {false, true}) {
    SCOPED_TRACE(cutMidway ? "cut after four pages" : "finished");
    const std::string name = cutMidway ? "fetch-cut.db" : "fetch-whole.db";
    auto s = openStore(name);
    ASSERT_TRUE(s->SetSetting("catalog_uid", a->CatalogUID()));
    ASSERT_TRUE(s->SetSetting("cloud_linked", "1"));
    paged.resetFaults();
    if (cutMidway) paged.injectFault(FaultSpec{.kind = "cut", .skip = 4, .pathContains = "/changes"});
    auto [result, st] = s->Sync(pagedCloud, nullptr);
    EXPECT_EQ(static_cast<bool>(st), !cutMidway);
    EXPECT_EQ(products(dir.file(name)), cutMidway ? 10 : 30);
    EXPECT_EQ(indexes(dir.file(name)), expected);
  }
}

// Pages are asked for ahead, from the revision read off each answer's top level before it is
// decoded. Where that reading is misled (a decoy "next", the real one named with an escape), the
// page fetched from the wrong revision is dropped and the right one asked for: nothing is lost
// or applied twice.
TEST_F(SyncTest, APageFetchedAheadFromAMisreadRevisionIsAskedForAgain) {
  CloudServer paged(testsupport::CloudServerOptions{.maxPageRows = 5});
  Cloud pagedCloud = NewCloud(paged.baseURL(), paged.login());
  ASSERT_TRUE(a->SeedExample(group, 30, nullptr));
  ASSERT_TRUE(a->UploadToCloud(pagedCloud, "Парфюм", nullptr).second);
  int64_t pulledPlainly = -1;
  for (int skip : {-1, 0, 3}) {
    SCOPED_TRACE(skip < 0 ? std::string("read plainly") : "misread page " + std::to_string(skip + 1));
    const std::string name = "misread" + std::to_string(skip) + ".db";
    auto s = openStore(name);
    ASSERT_TRUE(s->SetSetting("catalog_uid", a->CatalogUID()));
    ASSERT_TRUE(s->SetSetting("cloud_linked", "1"));
    paged.resetFaults();
    if (skip >= 0) paged.injectFault(FaultSpec{.kind = "escaped_cursor", .skip = skip, .pathContains = "/changes"});
    auto [result, st] = s->Sync(pagedCloud, nullptr);
    ASSERT_TRUE(st) << st.error().text();
    if (skip < 0) pulledPlainly = result.Pulled;
    EXPECT_EQ(result.Pulled, pulledPlainly) << "every page applied once";
    EXPECT_EQ(sqlOn(dir.file(name), "SELECT COUNT(*) FROM products"), "30");
    EXPECT_EQ(s->PendingCount(), 0);
  }
}

// Sent products are marked clean together; one whose uid JSON would have to escape (only a
// damaged file or another client holds one) is marked too, and reaches the other computer.
TEST_F(SyncTest, AProductWithAnOddUidIsSentAndMarkedClean) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  int64_t odd = a->Insert(group, "Странный", AttrMap{{"price", 7.0}}).value();
  a->Insert(group, "Обычный", AttrMap{{"price", 8.0}});
  sqlOn(dir.file("a.db"), "UPDATE products SET uid='товар \"1\"\\' WHERE id=" + std::to_string(odd));
  sync(*a);
  EXPECT_EQ(a->PendingCount(), 0);
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;
  EXPECT_EQ(productByName(*b, bGroup, "Странный").Attrs, (AttrMap{{"price", 7.0}}));
  EXPECT_EQ(productByName(*b, bGroup, "Обычный").Attrs, (AttrMap{{"price", 8.0}}));
}

// --- cells as the unit: overlapping runs, wrong clocks, a file put back ---

// b's run fetches, then a whole run of a lands, then b pushes a row it read before a's change:
// the service merges cell by cell, so a's price and b's note both live everywhere.
TEST_F(SyncTest, OverlappingRunsLoseNoCellOfEitherSide) {
  int64_t p = a->Insert(group, "Товар", AttrMap{{"price", 100.0}}).value();
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  int64_t bGroup = b->Groups().value()[0].ID;
  ASSERT_TRUE(a->SetAttr(p, "price", 123.0));
  ASSERT_TRUE(b->SetAttr(idByName(*b, bGroup, "Товар"), "note", std::string("под заказ")));
  bool ran = false;
  PushInterceptor interceptor(server.baseURL(), [&] {
    if (ran) return;
    ran = true;
    sync(*a);
  });
  Cloud viaInterceptor = NewCloud(interceptor.baseURL(), server.login());
  auto [result, st] = b->Sync(viaInterceptor, nullptr);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(ran);
  sync(*a);
  sync(*b);
  for (Store* s : {a.get(), b.get()}) {
    int64_t g = s->Groups().value()[0].ID;
    EXPECT_EQ(productByName(*s, g, "Товар").Attrs,
              (AttrMap{{"note", std::string("под заказ")}, {"price", 123.0}}));
    EXPECT_EQ(s->PendingCount(), 0);
  }
}

// The same cell edited on a, then later on b whose clock is wrong by an hour or a day either way:
// the later edit in real time wins everywhere, once b has seen the service's clock.
TEST_F(SyncTest, TheLaterEditWinsWhateverTheClocksSay) {
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  for (int64_t skew : {-3600'000LL, -86'400'000LL, 3600'000LL, 86'400'000LL}) {
    SCOPED_TRACE(skew);
    int64_t p = a->Insert(group, "Товар " + std::to_string(skew), AttrMap{{"price", 1.0}}).value();
    sync(*a);
    auto b = downloadCopy("b" + std::to_string(skew));
    int64_t bGroup = b->Groups().value()[0].ID;
    int64_t bp = idByName(*b, bGroup, "Товар " + std::to_string(skew));
    {
      ClockSkew wrong(skew);
      sync(*b);  // b learns how far off its clock is
    }
    ASSERT_TRUE(a->SetAttr(p, "price", 2.0));
    sync(*a);
    std::this_thread::sleep_for(realTimeGap);
    {
      ClockSkew wrong(skew);
      ASSERT_TRUE(b->SetAttr(bp, "price", 3.0));
      ASSERT_TRUE(b->SetName(bp, "Новое имя " + std::to_string(skew)));
      sync(*b);
    }
    sync(*a);
    EXPECT_EQ(productByName(*a, group, "Новое имя " + std::to_string(skew)).Attrs, (AttrMap{{"price", 3.0}}));
    EXPECT_EQ(productByName(*b, bGroup, "Новое имя " + std::to_string(skew)).Attrs, (AttrMap{{"price", 3.0}}));
  }
}

// A file put back from a backup has seen revisions the service holds differently now: it sends
// everything again, fetches everything, and ends equal to the other copies.
TEST_F(SyncTest, AFilePutBackFromABackupCatchesUp) {
  a->Insert(group, "Первый", AttrMap{{"price", 1.0}});
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  const std::string path = dir.file("a.db");
  const std::string backup = dir.file("a-backup.db");
  a.reset();
  fs::copy_file(path, backup);
  a = openStore("a.db");
  a->Insert(group, "Второй", AttrMap{{"price", 2.0}});
  sync(*a);
  sync(*b);
  a.reset();
  fs::remove(path);
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  fs::copy_file(backup, path);
  a = openStore("a.db");
  sync(*a);
  {
    auto x = liveRows(*a), y = liveRows(*b);
    for (auto& [k, v] : y) {
      if (x[k] != v) ADD_FAILURE() << k << " a=" << x[k] << " b=" << v;
    }
    EXPECT_EQ(x.size(), y.size());
  }

  // A service put back to before this file's revision: the file sends all again.
  CloudServer fresh;
  Cloud other = NewCloud(fresh.baseURL(), fresh.login());
  ASSERT_TRUE(other.CreateCatalog(a->CatalogUID(), "Парфюм"));
  auto [result, st] = a->Sync(other, nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(result.Resent);
  EXPECT_EQ(a->PendingCount(), 0);
  CloudCatalog catalog{a->CatalogUID(), "Парфюм", "owner", 0, "", ""};
  fs::create_directories(dir.path() / "c");
  auto copy = DownloadFromCloud(other, (dir.path() / "c").string(), catalog, nullptr);
  ASSERT_TRUE(copy) << copy.error().text();
  auto c = Open(*copy);
  ASSERT_TRUE(c);
  EXPECT_EQ(liveRows(*a), liveRows(**c));
}

// Big products go in smaller batches; one too big for any request is named, and blocks nothing.
TEST_F(SyncTest, BigProductsGoInSmallerBatches) {
  const std::string note(40 * 1024, 'x');
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(a->Insert(group, "Товар " + std::to_string(i), AttrMap{{"note", note}}));
  // Such a product is refused when written; one written before that rule is named, not sent.
  auto refused = a->Insert(group, "Огромный", AttrMap{{"note", std::string(2 << 20, 'y')}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), ProductTooBigText("Огромный"));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("a.db").c_str(), &raw), SQLITE_OK);
    const std::string sql =
        "DROP TRIGGER products_size_on_insert; INSERT INTO products(uid, group_id, name, name_lc, "
        "attrs, created_at, updated_at) VALUES('huge', " +
        std::to_string(group) + ", 'Огромный', 'огромный', json_object('note', printf('%.*c', 2097152, 'y')), 1, 1)";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto [result, st] = a->UploadToCloud(cloud, "Парфюм", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "не отправлены товары, слишком большие для одного запроса: «Огромный»");
  EXPECT_GE(countRequests("/push"), 2);
  EXPECT_EQ(a->PendingCount(), 1);
  auto b = downloadCopy("b");
  auto rows = liveRows(*b);
  EXPECT_EQ(rows.size(), liveRows(*a).size() - 1);
}

// The same cell typed on two computers while apart: the later edit wins everywhere, whichever
// syncs first, and the value it replaced is kept in a list, on the computer that learns of it,
// to be put back.
TEST_F(SyncTest, AReplacedEditIsKeptAndCanBePutBack) {
  for (bool laterSyncsFirst : {true, false}) {
    SCOPED_TRACE(laterSyncsFirst);
    const std::string name = laterSyncsFirst ? "Первый" : "Второй";
    int64_t p = a->Insert(group, name, AttrMap{{"price", 1.0}}).value();
    if (a->IsCloudLinked()) sync(*a);
    else ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
    auto b = downloadCopy(name);
    int64_t bp = idByName(*b, b->Groups().value()[0].ID, name);
    ASSERT_TRUE(a->SetAttr(p, "price", 5.0));
    std::this_thread::sleep_for(realTimeGap);
    ASSERT_TRUE(b->SetAttr(bp, "price", 7.0));
    Store& first = laterSyncsFirst ? *b : *a;
    Store& second = laterSyncsFirst ? *a : *b;
    sync(first);
    EXPECT_EQ(sync(second).Overwritten, 1);
    auto edits = second.OverwrittenEdits().value();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].Key, "price");
    EXPECT_EQ(edits[0].Value, AttrValue(5.0)) << "a's value lost";
    EXPECT_EQ(edits[0].Current, AttrValue(7.0));
    EXPECT_EQ(edits[0].ProductName, name);
    EXPECT_EQ(edits[0].Device.empty(), !laterSyncsFirst) << "the computer is known when it typed it";
    EXPECT_GT(edits[0].ReplacedAt, edits[0].EditedAt);
    EXPECT_EQ(first.OverwrittenCount(), 0);

    // Put back: an ordinary edit, later than both.
    ASSERT_TRUE(second.SetAttr(edits[0].ProductID, "price", 5.0));
    ASSERT_TRUE(second.ForgetOverwritten(edits[0].ID));
    sync(second);
    sync(first);
    EXPECT_EQ(productByName(*a, group, name).Attrs, (AttrMap{{"price", 5.0}}));
    EXPECT_EQ(productByName(*b, b->Groups().value()[0].ID, name).Attrs, (AttrMap{{"price", 5.0}}));
    EXPECT_EQ(a->OverwrittenCount() + b->OverwrittenCount(), 0);
  }
}

// Bytes that are not UTF-8 (a damaged file, another program) are stored as U+FFFD, so every
// copy holds the same text.
TEST_F(SyncTest, IllFormedUtf8IsStoredAsEveryCopyWillHoldIt) {
  const std::string broken = "Ch\xC3" "anel \xFF\xFE";
  int64_t p = a->Insert(group, broken, AttrMap{{"note", std::string("a\x80" "b")}}).value();
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  auto b = downloadCopy("b");
  EXPECT_EQ(liveRows(*a), liveRows(*b));
  Product stored = productByName(*a, group, "Ch\xEF\xBF\xBD" "anel \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(stored.ID, p);
  ASSERT_NE(stored.Attrs.find("note"), nullptr);
  EXPECT_EQ(std::get<std::string>(*stored.Attrs.find("note")), "a\xEF\xBF\xBD" "b");
}

// Undoing a group's deletion brings back every row it took away, even when the deletion reached
// the service over two runs that stamped its rows differently (a run broken off between batches,
// the clock corrected before the next).
TEST_F(SyncTest, UndoingAGroupsDeletionBringsBackAllItTookAfterAnySync) {
  std::vector<ImportedRow> rows;
  for (int i = 0; i < 4500; ++i) rows.push_back({"Товар " + std::to_string(i), AttrMap{{"price", 1.0 * i}}});
  ASSERT_TRUE(a->InsertProducts(group, rows, nullptr));
  int64_t before = a->Insert(group, "Удалён раньше", {}).value();
  ASSERT_TRUE(a->Delete(before));
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  ASSERT_TRUE(a->DeleteGroup(group));
  int pushes = 0;
  PushInterceptor interceptor(server.baseURL(), nullptr, [&] { return ++pushes == 2; });
  auto [broken, st] = a->Sync(NewCloud(interceptor.baseURL(), cloud.Token), nullptr);
  ASSERT_FALSE(st) << "the second batch was turned away";
  {
    ClockSkew corrected(-3600'000);
    sync(*a);
  }
  EXPECT_EQ(a->PendingCount(), 0);
  ASSERT_TRUE(a->RestoreGroup(group));
  EXPECT_EQ(a->Find(Query{.GroupID = group, .Limit = 1}, {}).value().Total, 4500);
  sync(*a);
  auto b = downloadCopy("b");
  EXPECT_EQ(b->Find(Query{.GroupID = b->Groups().value()[0].ID, .Limit = 1}, {}).value().Total, 4500);
}

// Brand words learned on one computer fill names on the others; a forgotten word is forgotten
// everywhere, and the later teaching of a word wins whatever the clocks say.
TEST_F(SyncTest, LearnedBrandWordsTravelWithTheCatalogue) {
  auto words = [](Store& s) {
    std::map<std::string, std::string> out;
    auto learned = s.LearnedBrandWords();
    for (const auto& w : learned.value()) out[w.alias] = w.brand;
    return out;
  };
  ASSERT_TRUE(a->LearnBrandWord("ноунейм", "Noname"));
  ASSERT_TRUE(a->UploadToCloud(cloud, "Парфюм", nullptr).second);
  EXPECT_EQ(a->PendingCount(), 0);
  auto b = downloadCopy("b");
  EXPECT_EQ(words(*b), (std::map<std::string, std::string>{{"ноунейм", "Noname"}}));
  LearnedBrands learned(b->LearnedBrandWords().value());
  EXPECT_EQ(Parse("Ноунейм эрос 100 мл", &learned).brand, "Noname");

  ASSERT_TRUE(b->LearnBrandWord("зеленка", "Zelenka"));
  sync(*b);
  ASSERT_TRUE(a->ForgetBrandWord("ноунейм"));
  sync(*a);
  sync(*b);
  EXPECT_EQ(words(*a), (std::map<std::string, std::string>{{"зеленка", "Zelenka"}}));
  EXPECT_EQ(words(*b), words(*a));
  EXPECT_EQ(b->PendingCount(), 0);

  // Taught on both: b, an hour behind, teaches it later.
  {
    ClockSkew wrong(-3600'000);
    sync(*b);  // b learns how far off its clock is
  }
  ASSERT_TRUE(a->LearnBrandWord("зеленка", "Green"));
  std::this_thread::sleep_for(realTimeGap);
  {
    ClockSkew wrong(-3600'000);
    ASSERT_TRUE(b->LearnBrandWord("зеленка", "Zel"));
  }
  sync(*a);
  {
    ClockSkew wrong(-3600'000);
    sync(*b);
  }
  sync(*a);
  EXPECT_EQ(words(*a), (std::map<std::string, std::string>{{"зеленка", "Zel"}}));
  EXPECT_EQ(words(*b), words(*a));
  EXPECT_EQ(a->PendingCount(), 0);
}

}  // namespace
}  // namespace vemra
