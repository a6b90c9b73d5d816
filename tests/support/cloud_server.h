// Runs the reference cloud server (vemra_cloud_server) as a child process for a test: on a free
// port of 127.0.0.1, with test control on and one account, seller@example.com.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vemra::testsupport {

struct CloudServerOptions {
  bool testControl = true;
  std::filesystem::path certFile{};  // both set: the server speaks HTTPS only
  std::filesystem::path keyFile{};
  // Empty: everything in memory, gone when the server stops. With VEMRA_TEST_STORAGE=postgresql
  // (see test_postgres.h) a fresh database instead, or the one that stands for this file.
  std::filesystem::path dataFile{};
  bool postgres = false;  // PostgreSQL as above, whatever the environment says
  long long tokenTtlSeconds = 0;   // 0: the server's default
  int maxPageRows = 0;             // 0: the server's default; small values make fetches span pages
  std::vector<std::string> extraArgs{};  // further command-line options of the server
};

// One injected fault: let `skip` matching /api/ requests pass, then spoil the next `count`.
struct FaultSpec {
  std::string kind{};  // "delay", "unauthorized", "not_json", "bad_gateway", "cut", "stuck_more",
                      // "cut_unauthorized", "escaped_cursor"
  int skip = 0;
  int count = 1;
  int delayMs = 0;
  std::string pathContains{};  // only requests whose path with query contains this text
};

class CloudServer {
 public:
  static constexpr const char* kEmail = "seller@example.com";
  static constexpr const char* kPassword = "секрет-123";

  // Starts the server and waits until it listens; throws std::runtime_error with the reason
  // when it cannot (the server's own complaint goes to stderr).
  explicit CloudServer(CloudServerOptions options = {});
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  int port() const { return port_; }
  // The server's process, -1 once stopped (benchmarks read its CPU time).
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT", or https:// in HTTPS mode.
  std::string baseURL() const;

  // Test control; each throws std::runtime_error when the request fails or is refused.
  void injectFault(const FaultSpec& fault);
  void resetFaults();
  void expireTokens();
  void share(const std::string& catalogUid, const std::string& email, const std::string& role = "editor");
  void addAccount(const std::string& email, const std::string& password);
  // The recent /api/ requests, oldest first: {"method", "path" (with query), "authorization"
  // and "content_type" (null when the header was absent), "body", "status", "fault"}.
  nlohmann::json requests();
  void clearRequests();

  // Runs "vemra_cloud_server account VERB [EMAIL]" on this server's data store, with `input` as its
  // standard input (the password of add and passwd): its exit status and standard output. The
  // server must keep its data in a file (dataFile) or in PostgreSQL.
  struct CommandResult {
    int status = -1;
    std::string output;
  };
  CommandResult account(const std::string& verb, const std::string& email = "", const std::string& input = "");

  // A session token, for tests that need to be logged in but do not test logging in.
  std::string login(const std::string& email = kEmail, const std::string& password = kPassword);

  // Asks the server to stop (SIGTERM) and waits for it: its exit status, 0 for a clean stop,
  // 128 + signal when a signal ended it, -1 when it had to be killed. Later calls give -1.
  int stop();
  // Ends the server with SIGKILL, as a crash would, and waits for it: its exit status (137).
  int kill();

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body);

  CloudServerOptions options_;
  std::filesystem::path dir_;  // holds the accounts file until the server has read it
  std::string data_;           // the server's --data, empty for memory
  pid_t pid_ = -1;
  int stdinFd_ = -1;   // closing it ends the server too, should this process die first
  int stdoutFd_ = -1;
  int port_ = 0;
};

}  // namespace vemra::testsupport
