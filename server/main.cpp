// vemra_cloud_server: the reference cloud service that the program's cloud tests and local
// trials talk to. Not part of the program.
#include "accounts.h"
#include "api.h"
#include "crypto.h"
#include "faults.h"
#include "http_json.h"
#include "http_limits.h"
#include "login_throttle.h"
#include "options.h"
#include "postgres_storage.h"
#include "request_log.h"
#include "shutdown.h"
#include "storage.h"
#include "test_control.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using namespace vemra::server;


int failStart(const std::string& message) {
  std::cerr << "vemra_cloud_server: " << message << '\n';
  return 2;
}

// Blocks until SIGTERM or SIGINT arrives, `wakeFd` is written, or (when watched) standard input
// reaches its end.
void waitForStopRequest(int signalFd, int wakeFd, bool watchStdin) {
  for (;;) {
    pollfd fds[3] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, watchStdin ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents || fds[1].revents) return;
    if (watchStdin && fds[2].revents) {
      char buf[256];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) return;  // end of input: the parent is gone
    }
  }
}

int hashIterations(const Options& options) {
  return options.hashIterations ? options.hashIterations : kDefaultIterations;
}

std::size_t hashThreads(const Options& options) {
  if (options.hashThreads) return static_cast<std::size_t>(options.hashThreads);
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 1;
}

// A password from standard input: asked twice, unseen, on a terminal; one line otherwise.
std::optional<std::string> readNewPassword() {
  auto readLine = [](const char* prompt) -> std::optional<std::string> {
    bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
      std::cerr << prompt << std::flush;
      tcgetattr(STDIN_FILENO, &saved);
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      std::cerr << '\n';
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  auto password = readLine("Пароль: ");
  if (!password || password->empty()) {
    std::cerr << "vemra_cloud_server: no password given on standard input\n";
    return std::nullopt;
  }
  if (isatty(STDIN_FILENO)) {
    auto again = readLine("Пароль ещё раз: ");
    if (!again || *again != *password) {
      std::cerr << "vemra_cloud_server: the passwords differ\n";
      return std::nullopt;
    }
  }
  return password;
}

int accountCommand(const Options& options) {
  std::unique_ptr<Storage> storage;
  try {
    storage = OpenStorage(options.dataPath, 1);
  } catch (const std::exception& e) {
    return failStart(std::string("cannot open the storage: ") + e.what());
  }
  const std::string& verb = *options.accountVerb;
  const std::string& email = options.accountEmail;
  auto fail = [&](const std::string& why) {
    std::cerr << "vemra_cloud_server: " << why << '\n';
    return 1;
  };
  if (verb == "list") {
    for (const AccountSummary& a : storage->ListAccounts(static_cast<std::int64_t>(std::time(nullptr)))) {
      std::cout << a.email << "\tsessions " << a.sessions << "\titerations " << a.iterations << '\n';
    }
    return 0;
  }
  if (verb == "add" || verb == "passwd") {
    if (verb == "passwd" && !storage->FindAccount(email)) return fail(email + " has no account");
    if (verb == "add" && storage->FindAccount(email)) return fail(email + " has an account already");
    auto password = readNewPassword();
    if (!password) return 1;
    Account account = MakeAccount(email, *password, hashIterations(options));
    if (verb == "add" ? !storage->AddAccount(account) : !storage->ChangePassword(account)) {
      return fail(verb == "add" ? email + " has an account already" : email + " has no account");
    }
    std::cout << (verb == "add" ? "added " : "password changed, sessions ended: ") << email << std::endl;
    return 0;
  }
  if (verb == "remove") {
    if (!storage->RemoveAccount(email)) return fail(email + " has no account");
    std::cout << "removed, sessions ended: " << email << std::endl;
    return 0;
  }
  if (!storage->EndAllSessions(email)) return fail(email + " has no account");
  std::cout << "sessions ended: " << email << std::endl;
  return 0;
}

int hashPassword(const Options& options) {
  int iterations = options.iterations ? options.iterations : kDefaultIterations;
  std::cout << AccountToJson(MakeAccount(options.email, *options.hashPassword, iterations)).dump() << std::endl;
  return 0;
}

int serve(const Options& options) {
  // Stop requests are read from a signalfd by one thread; no signal handler runs anywhere.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server (TLS writes use write())
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  int wakeFd = eventfd(0, EFD_CLOEXEC);
  if (signalFd < 0 || wakeFd < 0) return failStart("cannot create the stop descriptors");
  struct Closer {
    int a, b;
    ~Closer() {
      close(a);
      close(b);
    }
  } closer{signalFd, wakeFd};

  std::vector<Account> seeds;
  if (!options.accountsPath.empty()) {
    auto accounts = LoadAccountsFile(options.accountsPath);
    if (!accounts) return failStart(accounts.error());
    seeds = std::move(*accounts);
  }

  std::unique_ptr<Storage> storage;
  try {
    storage = OpenStorage(options.dataPath, options.workers);
    // The entry as written is its fingerprint: the same file read again changes nothing.
    for (const Account& seed : seeds) storage->SeedAccount(seed, Sha256Hex(AccountToJson(seed).dump()));
    storage->PurgeSessions(static_cast<std::int64_t>(std::time(nullptr)));
  } catch (const std::exception& e) {
    return failStart(std::string("cannot open the storage: ") + e.what());
  }
  HashPool hashes(hashThreads(options), static_cast<std::size_t>(options.hashQueue));
  Accounts accounts(*storage, hashes, hashIterations(options));

  ShutdownFlag shutdown;
  FaultPlan faults;
  RequestLog requestLog;
  LoginThrottle loginThrottle({options.loginFailuresPerAccount, options.loginFailuresPerAddress});
  ApiContext api{*storage, accounts, shutdown, loginThrottle, options.tokenTtlSec, options.maxPageRows};
  api.maxPushRows = static_cast<std::size_t>(options.maxPushRows);
  api.openRegistration = options.openRegistration;
  TestControlContext control{*storage, accounts, faults, requestLog};
  if (options.testControl) {
    api.faults = &faults;
    api.requestLog = &requestLog;
  }

  HttpLimits limits;
  limits.headerTimeout = limits.bodyGrace = std::chrono::seconds(options.requestTimeoutSec);
  limits.workers = static_cast<std::size_t>(options.workers);
  limits.maxQueued = static_cast<std::size_t>(options.maxQueued);
  limits.maxConnectionsPerAddress = static_cast<std::size_t>(options.maxConnectionsPerAddress);
  std::unique_ptr<httplib::Server> server =
      MakeLimitedServer(limits, options.certPath, options.keyPath, [&api](const httplib::Request& req, httplib::Response& res) {
        return RefuseBodyWithoutSession(api, req, res);
      });
  if (!server->is_valid()) return failStart("cannot load the certificate " + options.certPath + " or its key");
  // What httplib announces in its Keep-Alive header; the connection loop keeps to the same.
  server->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count());
  // One connection serves a whole synchronisation (tens of requests).
  server->set_keep_alive_max_count(limits.maxRequestsPerConnection);
  // An answer goes out as headers and then body; without this the body waits for the client's
  // delayed acknowledgement of the headers (some 40 ms) on every request of a kept connection.
  server->set_tcp_nodelay(true);
  // httplib's default adds SO_REUSEPORT, which lets a second server share a busy port and
  // take half of its requests; a busy port must be an error instead.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    SendError(res, 500, "internal", "Внутренняя ошибка сервера.");
  });
  InstallApi(*server, api);
  if (options.testControl) InstallTestControl(*server, control);

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port(options.listenAddress);
  } else if (!server->bind_to_port(options.listenAddress, port)) {
    port = -1;
  }
  if (port <= 0) return failStart("cannot listen on " + options.listenAddress + ":" + std::to_string(options.port));
  std::cout << "listening on " << port << std::endl;

  std::atomic<bool> listenEnded{false};
  std::thread watcher([&] {
    waitForStopRequest(signalFd, wakeFd, options.watchStdin);
    shutdown.Trigger();
    // stop() only works once the accept loop runs; a request that comes first waits for it.
    while (!listenEnded) {
      if (server->is_running()) {
        server->stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  bool listened = server->listen_after_bind();
  listenEnded = true;
  std::uint64_t one = 1;
  (void)!write(wakeFd, &one, sizeof one);
  watcher.join();
  return listened ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  for (int i = 1; i < argc; ++i) {
    if (IsPostgresUrl(argv[i])) HidePasswordInPlace(argv[i]);
  }
  if (!options) {
    std::cerr << "vemra_cloud_server: " << options.error() << " (see --help)\n";
    return 2;
  }
  if (options->help) {
    std::cout << Usage();
    return 0;
  }
  try {
    if (options->hashPassword) return hashPassword(*options);
    if (options->accountVerb) return accountCommand(*options);
    return serve(*options);
  } catch (const std::exception& e) {
    return failStart(e.what());
  }
}
