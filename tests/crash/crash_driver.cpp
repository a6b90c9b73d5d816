// The process that crash_test kills: runs one job on a catalogue file and reports on stdout, one
// line per step, written with a single write() so that a line is either in the pipe whole or not
// at all. A failing operation prints its error to stderr and exits with status 1; a finished job
// waits to be killed.
//
//   crash_driver seed <file> <count>
//       creates a group with preset "example" ("group <id>"), fills it with SeedExample
//       ("progress <n>" per progress call) and prints "done"
//   crash_driver commit <file> <seed>
//       creates a group ("group <id>"), then writes for ever; after each write has returned it
//       prints "ok insert|price|update <id> <n>": the product <id> now holds the price n, and the
//       name "товар <n>" unless the write was "price"
//   crash_driver sync <file> <url> <token> <seed>
//       creates a group with a few thousand example products ("group <id>"), uploads the
//       catalogue ("uploaded"), then edits and synchronises for ever ("synced <round>")
//   crash_driver rescue <damaged file> <dir> <name>
//       saves what can be read of the damaged catalogue into a new one in dir and prints
//       "done <path> <products>"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/catalogs/catalogs.h"
#include "core/sync/sync.h"

namespace {

using namespace vemra;

void say(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n <= 0) std::_Exit(3);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "crash_driver: %s: %s\n", what.c_str(), e.text().c_str());
  std::exit(1);
}

[[noreturn]] void waitForKill() {
  for (;;) pause();
}

template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

void must(const Status& st, const std::string& what) {
  if (!st) die(what, st.error());
}

std::string productName(int64_t n) { return "товар " + std::to_string(n); }

[[noreturn]] void seedJob(const std::string& path, int64_t count) {
  auto store = must(Open(path), "open");
  int64_t group = must(store->CreateGroup("Пример", "example"), "group");
  say("group " + std::to_string(group));
  must(store->SeedExample(group, count, [](int64_t n) { say("progress " + std::to_string(n)); }), "seed");
  say("done");
  waitForKill();
}

[[noreturn]] void commitJob(const std::string& path, uint64_t seed) {
  auto store = must(Open(path), "open");
  int64_t group = must(store->CreateGroup("Товары", "perfume"), "group");
  say("group " + std::to_string(group));
  std::mt19937_64 rng(seed);
  std::vector<int64_t> ids;
  for (int64_t n = 1;; ++n) {
    unsigned kind = ids.empty() ? 0 : static_cast<unsigned>(rng() % 3);
    auto price = static_cast<double>(n);
    if (kind == 0) {
      int64_t id = must(store->Insert(group, productName(n), AttrMap{{"price", price}}), "insert");
      ids.push_back(id);
      say("ok insert " + std::to_string(id) + " " + std::to_string(n));
    } else if (kind == 1) {
      int64_t id = ids[rng() % ids.size()];
      must(store->SetAttr(id, "price", price), "set price");
      say("ok price " + std::to_string(id) + " " + std::to_string(n));
    } else {
      int64_t id = ids[rng() % ids.size()];
      must(store->UpdateProduct(id, productName(n), AttrMap{{"price", price}}), "update");
      say("ok update " + std::to_string(id) + " " + std::to_string(n));
    }
  }
}

[[noreturn]] void syncJob(const std::string& path, const std::string& url, const std::string& token, uint64_t seed) {
  constexpr int64_t examples = 3000;  // more than one batch of pushed products and one page of changes
  auto store = must(Open(path), "open");
  int64_t group = must(store->CreateGroup("Парфюм", "perfume"), "group");
  must(store->SeedExample(group, examples, nullptr), "seed");
  say("group " + std::to_string(group));
  Cloud cloud = NewCloud(url, token);
  {
    auto [result, st] = store->UploadToCloud(cloud, "Каталог", nullptr);
    must(st, "upload");
  }
  say("uploaded");

  std::vector<int64_t> ids;
  auto page = must(store->Find(Query{.GroupID = group, .Limit = examples}, {}), "find").Page;
  for (const auto& p : page) ids.push_back(p.ID);
  std::mt19937_64 rng(seed);
  int64_t n = 0;
  for (int round = 1;; ++round) {
    for (int i = 0; i < 300; ++i) {
      ++n;
      switch (rng() % 8) {
        case 0:
        case 1:
          ids.push_back(must(store->Insert(group, productName(n), AttrMap{{"price", double(n)}}), "insert"));
          break;
        case 2:
          if (ids.size() > 1) {
            size_t at = rng() % ids.size();
            must(store->Delete(ids[at]), "delete");
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
          }
          break;
        case 3:
          must(store->UpdateProduct(ids[rng() % ids.size()], productName(n), AttrMap{{"volume", 50.0}}), "update");
          break;
        default:
          must(store->SetAttr(ids[rng() % ids.size()], "price", double(n)), "set price");
      }
    }
    auto [result, st] = store->Sync(cloud, nullptr);
    must(st, "sync");
    say("synced " + std::to_string(round));
  }
}

[[noreturn]] void rescueJob(const std::string& damaged, const std::string& dir, const std::string& name) {
  auto rescued = must(RescueCatalog(damaged, dir, name), "rescue");
  say("done " + rescued.Path + " " + std::to_string(rescued.Products));
  waitForKill();
}

int usage() {
  std::fprintf(stderr,
               "usage: crash_driver seed <file> <count>\n"
               "       crash_driver commit <file> <seed>\n"
               "       crash_driver sync <file> <url> <token> <seed>\n"
               "       crash_driver rescue <damaged file> <dir> <name>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "seed") seedJob(args[1], std::stoll(args[2]));
  if (args.size() == 3 && args[0] == "commit") commitJob(args[1], std::stoull(args[2]));
  if (args.size() == 5 && args[0] == "sync") syncJob(args[1], args[2], args[3], std::stoull(args[4]));
  if (args.size() == 4 && args[0] == "rescue") rescueJob(args[1], args[2], args[3]);
  return usage();
}
