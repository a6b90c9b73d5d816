// The command line of vemra_cloud_server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace vemra::server {

struct Options {
  int port = 8080;                 // 0 asks the system for any free port
  std::string dataPath = ":memory:";
  std::string accountsPath;        // empty: no accounts but those added through test control
  std::int64_t tokenTtlSec = 30LL * 24 * 3600;
  std::string certPath;            // both set: serve HTTPS
  std::string keyPath;
  int maxPageRows = 5000;          // the most rows one changes page carries, whatever the client asks
  int maxPushRows = 10000;         // the most rows one push may carry
  std::string listenAddress = "127.0.0.1";
  int loginFailuresPerAccount = 10;  // failed logins per 15 minutes before the account must wait
  int loginFailuresPerAddress = 30;  // the same per client address
  int requestTimeoutSec = 10;      // for the head of a request, and the grace of its body
  int workers = 16;                // connections served at once
  int maxQueued = 256;             // connections waiting for a worker before new ones get 503
  int maxConnectionsPerAddress = 10;  // connections of one client address at once
  int hashIterations = 0;          // 0: the default strength of password hashes
  int hashThreads = 0;             // 0: one fewer than the processor's cores, at least one
  int hashQueue = 8;               // logins waiting for a hash before more are answered 503
  bool openRegistration = false;   // /register creates accounts
  bool testControl = false;
  bool watchStdin = false;         // stop when standard input reaches its end
  bool help = false;

  // "account VERB [EMAIL]": manage the accounts of --data and exit.
  std::optional<std::string> accountVerb;  // add, passwd, remove, list, logout-all
  std::string accountEmail;

  // --hash-password mode: print an accounts-file entry and exit.
  std::optional<std::string> hashPassword;
  std::string email = "user@example.com";
  int iterations = 0;              // 0: the default
};

std::expected<Options, std::string> ParseOptions(std::span<char* const> args);

std::string Usage();

}  // namespace vemra::server
