#include "support/test_postgres.h"

#include <libpq-fe.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace vemra::testsupport {
namespace {

// Generous hang limits: initdb and the first start take seconds on a busy machine.
constexpr auto kReadyTimeout = std::chrono::minutes(2);
constexpr const char* kUser = "vemra";
constexpr int kPort = 5432;  // the socket lives in the cluster's own directory: no clash

std::string binDir() {
  if (const char* dir = std::getenv("VEMRA_POSTGRES_BIN")) return dir;
  return VEMRA_POSTGRES_BINDIR;
}

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  bool drop = false;  // change to uid/gid in the child
};

// PostgreSQL refuses to run as root; "nobody" owns the cluster then.
Identity clusterIdentity() {
  if (geteuid() != 0) return {};
  const passwd* pw = getpwnam("nobody");
  if (!pw) throw std::runtime_error("test PostgreSQL: no user \"nobody\" to run the cluster as");
  return {pw->pw_uid, pw->pw_gid, true};
}

// Starts a program as the cluster's user, inside `dir`; it gets SIGQUIT (PostgreSQL's immediate
// stop) should the thread that started it end first, so a crashed test leaves no cluster behind.
pid_t spawnAs(const Identity& who, const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("test PostgreSQL: fork failed");
  if (pid == 0) {
    // Only system calls from here on: the parent may have threads.
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (who.drop && (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)) _exit(126);
    // After the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGQUIT);
    if (getppid() != parent) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

class Cluster {
 public:
  Cluster() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vemra-pg-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("test PostgreSQL: mkdtemp failed");
    dir_ = pattern;
    try {
      start();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Cluster() { stop(); }

  // Parameters for libpq: the socket directory, the port, the user; the database comes after.
  std::string url(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + dir_.string() + "&port=" + std::to_string(kPort) +
           "&user=" + kUser;
  }

  std::string createDatabase(const std::string& name) {
    std::lock_guard lock(mu_);
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo("postgres").c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      throw std::runtime_error(std::string("test PostgreSQL: ") + PQerrorMessage(conn.get()));
    }
    std::string sql = "CREATE DATABASE \"" + name + "\"";
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      throw std::runtime_error(std::string("test PostgreSQL: ") + PQresultErrorMessage(result.get()));
    }
    return url(name);
  }

 private:
  std::string conninfo(const std::string& database) const {
    return "host=" + dir_.string() + " port=" + std::to_string(kPort) + " user=" + kUser + " dbname=" + database;
  }

  void start() {
    Identity who = clusterIdentity();
    if (who.drop && chown(dir_.c_str(), who.uid, who.gid) != 0) {
      throw std::runtime_error("test PostgreSQL: cannot hand " + dir_.string() + " to nobody");
    }
    std::string data = (dir_ / "data").string();
    // Quiet: initdb's chatter would bury the test's own output.
    pid_t init = spawnAs(who, dir_, {"/bin/sh", "-c",
                                     "exec \"$0\" -D \"$1\" -U " + std::string(kUser) +
                                         " -A trust -E UTF8 --locale=C --no-sync >\"$2\" 2>&1",
                                     binDir() + "/initdb", data, (dir_ / "initdb.log").string()});
    if (int code = waitFor(init); code != 0) {
      throw std::runtime_error("test PostgreSQL: initdb failed with status " + std::to_string(code) + ", see " +
                               (dir_ / "initdb.log").string());
    }
    // No TCP at all. Durability against a lost machine is not what the tests are about, so the
    // cluster does not wait for the disk unless VEMRA_TEST_POSTGRES_DURABLE is set (benchmarks).
    std::vector<std::string> args = {binDir() + "/postgres", "-D", data, "-k", dir_.string(), "-p",
                                     std::to_string(kPort), "-c", "listen_addresses=", "-c", "max_connections=200",
                                     "-c", "logging_collector=off", "-c", "log_min_messages=panic"};
    if (!std::getenv("VEMRA_TEST_POSTGRES_DURABLE")) {
      args.insert(args.end(), {"-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"});
    }
    postmaster_ = spawnAs(who, dir_, args);
    auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (PQping(conninfo("postgres").c_str()) != PQPING_OK) {
      int status = 0;
      if (waitpid(postmaster_, &status, WNOHANG) == postmaster_) {
        postmaster_ = -1;
        throw std::runtime_error("test PostgreSQL: the server ended while starting");
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test PostgreSQL: not ready in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void stop() {
    if (postmaster_ > 0) {
      kill(postmaster_, SIGINT);  // fast shutdown: ends the sessions, no waiting for them
      waitFor(postmaster_);
      postmaster_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  pid_t postmaster_ = -1;
  std::mutex mu_;
};

Cluster& sharedCluster() {
  static Cluster cluster;
  return cluster;
}

}  // namespace

bool TestsUsePostgres() {
  const char* storage = std::getenv("VEMRA_TEST_STORAGE");
  return storage && std::string_view(storage) == "postgresql";
}

std::string NewPostgresDatabase() {
  static std::atomic<int> counter{0};
  return sharedCluster().createDatabase("t" + std::to_string(++counter));
}

std::string RunPostgresSql(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("test PostgreSQL: ") + PQerrorMessage(conn.get()));
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
  auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string("test PostgreSQL: ") + PQresultErrorMessage(result.get()));
  }
  return PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
}

std::string PostgresDatabaseFor(const std::filesystem::path& dataFile) {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::string> databases;
  std::lock_guard lock(mu);
  auto [it, added] = databases.try_emplace(dataFile);
  if (added) it->second = NewPostgresDatabase();
  return it->second;
}

}  // namespace vemra::testsupport
