/*
 * Spawns the server executable as a child process, learns its port from the first line on its
 * standard output, and drives it over HTTP for a test. The constructor owns the whole start-up:
 * arguments, pipes, child, then the wait for that line; until it returns, port_ means nothing.
 * call() then carries the control and login requests to baseURL(), and stop() or kill() ends the
 * child, reaps it and closes both pipe ends. account() instead runs a second, short-lived process
 * of the same program, tied to the server only through the shared data_.
 */
#include "support/cloud_server.h"
#include "support/test_postgres.h"

// The packaged library is built with OpenSSL; the class layouts must agree with it.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vemra::testsupport {
namespace {

constexpr const char* kServerPath = VEMRA_CLOUD_SERVER_PATH;
// Generous: a sanitizer build starts slowly on a busy machine.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// How long stop() polls after SIGTERM before it turns to SIGKILL.
constexpr auto kStopTimeout = std::chrono::seconds(20);
// The fixture account is a throw-away; a costly hash would only slow every test down.
constexpr const char* kFixtureIterations = "10000";

// Plain descriptors without a destructor, -1 for none: ends are closed through closeFd or handed
// on to the server object.
struct Pipe {
  int read = -1;
  int write = -1;
};

// Close-on-exec, so that no other child inherits an end and keeps it open.
Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cloud server: pipe2 failed");
  return {fds[0], fds[1]};
}

// Resets the variable to -1, so closing twice does nothing; stop() relies on this when the
// destructor runs it again.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Gives the child the two descriptors as standard input and output; a negative stdinFd leaves it
// this process's own input. Standard error stays shared. The caller must reap the returned pid.
pid_t spawnServer(const std::vector<std::string>& args, int stdinFd, int stdoutFd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kServerPath));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 loses the close-on-exec flag, so the child keeps descriptors 0 and
  // 1 while the original pipe ends vanish at exec.
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  // Whatever this process does with signals, the server must see SIGTERM and SIGINT.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn ignores the mask and the defaults set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, kServerPath, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("cloud server: cannot start ") + kServerPath);
  return pid;
}

// Folds a wait status into one number as a shell does: exit 3 gives 3, death by SIGTERM (15) gives
// 143.
int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads the child's standard output until a full line arrives; empty at end of file.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The one way out on a timeout: a poll that ran out or was interrupted comes back here, and
    // less than a whole millisecond left counts as none.
    if (left.count() <= 0) throw std::runtime_error("cloud server: no \"listening on\" line in time");
    pollfd pfd{fd, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[256];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A partial line is dropped, so callers can take an empty result as a child that ended without
    // answering.
    if (got <= 0) return "";
    text.append(buf, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

// Runs the server's --hash-password once per test program and keeps the entry.
const std::string& fixtureAccountEntry() {
  // A static is initialised once even with several threads calling; if the lambda throws, it stays
  // uninitialised and the next call tries again.
  static const std::string entry = [] {
    Pipe out = makePipe();
    pid_t pid = spawnServer({"--hash-password", CloudServer::kPassword, "--email", CloudServer::kEmail,
                             "--iterations", kFixtureIterations},
                            -1, out.write);
    // While this process held a write end, the pipe would never report end of file, and a child
    // that died silently would cost the full timeout.
    closeFd(out.write);
    std::string line = readLine(out.read, std::chrono::steady_clock::now() + kStartTimeout);
    closeFd(out.read);
    int status = 0;
    waitpid(pid, &status, 0);
    if (line.empty() || statusCode(status) != 0) {
      throw std::runtime_error("cloud server: --hash-password failed with status " +
                               std::to_string(statusCode(status)));
    }
    return line;
  }();
  return entry;
}

std::filesystem::path makeTempDir() {
  // mkdtemp replaces the X characters in place, hence a mutable string that afterwards holds the
  // real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "vemra-cloud-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cloud server: mkdtemp failed");
  return pattern;
}

}  // namespace

CloudServer::CloudServer(CloudServerOptions options) : options_(std::move(options)) {
  dir_ = makeTempDir();
  try {
    std::filesystem::path accounts = dir_ / "accounts.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the server is started.
    std::ofstream(accounts) << "[" << fixtureAccountEntry() << "]\n";

    // Port 0 asks for any free port; the chosen one comes back in the "listening on" line.
    std::vector<std::string> args = {"--port", "0", "--accounts", accounts.string(), "--watch-stdin"};
    if (options_.testControl) args.push_back("--test-control");
    if (!options_.certFile.empty()) {
      args.insert(args.end(), {"--cert", options_.certFile.string(), "--key", options_.keyFile.string()});
    }
    // PostgreSQL wins over a plain file: dataFile then only serves as the key that picks the
    // database, and data_ holds a connection URL instead of a path.
    if (options_.postgres || TestsUsePostgres()) {
      // The same data place for the same file, so that a restart finds what was there.
      data_ = options_.dataFile.empty() ? NewPostgresDatabase() : PostgresDatabaseFor(options_.dataFile);
      args.insert(args.end(), {"--data", data_});
    } else if (!options_.dataFile.empty()) {
      data_ = options_.dataFile.string();
      args.insert(args.end(), {"--data", data_});
    }
    // New hashes, and rehashes on login, as light as the fixture account's.
    args.insert(args.end(), {"--hash-iterations", kFixtureIterations});
    if (options_.maxPageRows > 0) {
      args.insert(args.end(), {"--max-page-rows", std::to_string(options_.maxPageRows)});
    }
    if (options_.tokenTtlSeconds > 0) {
      args.insert(args.end(), {"--token-ttl", std::to_string(options_.tokenTtlSeconds)});
    }
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

    Pipe in = makePipe();
    Pipe out = makePipe();
    pid_ = spawnServer(args, in.read, out.write);
    closeFd(in.read);
    closeFd(out.write);
    stdinFd_ = in.write;
    stdoutFd_ = out.read;

    std::string line = readLine(stdoutFd_, std::chrono::steady_clock::now() + kStartTimeout);
    constexpr std::string_view prefix = "listening on ";
    // Also catches the empty line of a server that ended early. stop() can still collect its exit
    // status, because the child has not been reaped yet.
    if (line.rfind(prefix, 0) != 0) {
      int code = stop();
      throw std::runtime_error("cloud server: exited before listening (status " + std::to_string(code) +
                               "); its complaint is on stderr");
    }
    // "listening on 40123" leaves "40123" after the 13 characters of the prefix; text without a
    // leading number makes stoi throw into the handler below.
    port_ = std::stoi(line.substr(prefix.size()));
    // The server has read its accounts; removing them now leaves nothing behind even when this
    // process is killed before its destructors run.
    std::filesystem::remove_all(dir_);
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the child, the pipes and the
    // directory are released here. If nothing was started, stop() finds only -1 values and does
    // nothing.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

CloudServer::~CloudServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string CloudServer::baseURL() const {
  return std::string(options_.certFile.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

int CloudServer::stop() {
  int code = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so leaving the loop with 0 means
    // the deadline passed.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == pid_) {
      code = statusCode(status);
    } else {
      ::kill(pid_, SIGKILL);
      // The status is discarded and code stays -1, which lets a caller tell a hung server from one
      // that a signal ended.
      waitpid(pid_, &status, 0);
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  // Closed only after the wait: end of file on its input also ends the server and would blur what
  // SIGTERM did.
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  return code;
}

// Inside the class the bare name means this method, hence ::kill for the system call. A server
// that had already exited by itself reports its own status, not 137.
int CloudServer::kill() {
  int code = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    code = statusCode(status);
    pid_ = -1;
  }
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  return code;
}

// Works beside a running server or after stop(), since data_ outlives the process.
CloudServer::CommandResult CloudServer::account(const std::string& verb, const std::string& email,
                                                const std::string& input) {
  if (data_.empty()) throw std::runtime_error("cloud server: account commands need a data file or PostgreSQL");
  std::vector<std::string> args = {"account", verb};
  if (!email.empty()) args.push_back(email);
  args.insert(args.end(), {"--data", data_, "--hash-iterations", kFixtureIterations});
  Pipe in = makePipe();
  Pipe out = makePipe();
  pid_t pid = spawnServer(args, in.read, out.write);
  closeFd(in.read);
  closeFd(out.write);
  std::size_t done = 0;
  while (done < input.size()) {
    // A pipe may take only part of the data, so the loop goes on from the first unwritten byte.
    ssize_t n = ::write(in.write, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // End of file tells the command that its input is complete.
  closeFd(in.write);
  CommandResult result;
  char buf[4096];
  // Output is drained before the wait: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(out.read, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  closeFd(out.read);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = statusCode(status);
  return result;
}

// Returns only answers whose "ok" is true; a transport error, a body that is not JSON or a refusal
// throws. The body is ignored for GET.
nlohmann::json CloudServer::call(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Client client(baseURL());
  // The self-signed certificate acts as its own authority, so the client trusts it directly.
  if (!options_.certFile.empty()) client.set_ca_cert_path(options_.certFile.string());
  // Hang limits: under the sanitizers on a busy machine a login's hash alone takes seconds.
  client.set_connection_timeout(std::chrono::seconds(60));
  client.set_read_timeout(std::chrono::minutes(3));
  httplib::Result result = method == "GET" ? client.Get(path) : client.Post(path, body.dump(), "application/json");
  if (!result) {
    throw std::runtime_error("cloud server: " + method + " " + path + " failed: " + httplib::to_string(result.error()));
  }
  // A parse failure yields a discarded value rather than an exception, so the error below can show
  // the raw body.
  auto answer = nlohmann::json::parse(result->body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.value("ok", false)) {
    throw std::runtime_error("cloud server: " + method + " " + path + " answered " + std::to_string(result->status) +
                             ": " + result->body);
  }
  return answer;
}

// With skip 2 and count 1, the third matching request is spoiled. This call goes to /_test/, so it
// does not use up the count itself.
void CloudServer::injectFault(const FaultSpec& fault) {
  call("POST", "/_test/fault",
       {{"kind", fault.kind},
        {"skip", fault.skip},
        {"count", fault.count},
        {"delay_ms", fault.delayMs},
        {"path_contains", fault.pathContains}});
}

void CloudServer::resetFaults() { call("POST", "/_test/reset-faults", nlohmann::json::object()); }

void CloudServer::expireTokens() { call("POST", "/_test/expire-tokens", nlohmann::json::object()); }

void CloudServer::share(const std::string& catalogUid, const std::string& email, const std::string& role) {
  call("POST", "/_test/share", {{"uid", catalogUid}, {"email", email}, {"role", role}});
}

void CloudServer::addAccount(const std::string& email, const std::string& password) {
  call("POST", "/_test/account", {{"email", email}, {"password", password}});
}

// A missing "requests" key gives null here, as operator[] on a mutable object inserts it.
nlohmann::json CloudServer::requests() { return call("GET", "/_test/requests", nullptr)["requests"]; }

void CloudServer::clearRequests() { call("POST", "/_test/clear-requests", nlohmann::json::object()); }

// The conversion to std::string throws if the answer has no text token.
std::string CloudServer::login(const std::string& email, const std::string& password) {
  return call("POST", "/api/auth/login", {{"email", email}, {"password", password}, {"device", "test"}})["token"];
}

}  // namespace vemra::testsupport
