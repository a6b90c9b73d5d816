/*
 * Turns the command line into one Options value, or into one error text, and holds the help text.
 * ParseOptions works in three steps: a leading account command is read by position, the remaining
 * arguments are read by name in a loop, and combinations are checked last, once everything given
 * is known. The first error ends the parse. Nothing is printed or opened here: main prints the
 * error and picks the mode from the fields that were filled in.
 */
#include "options.h"

#include "accounts.h"

#include <charconv>
#include <string_view>

namespace vemra::server {
namespace {

// Accepts only text that is a decimal number from end to end. std::from_chars skips no spaces and
// takes no leading plus, so " 80" and "+80" give nullopt, as do empty text and a value too large
// for long long. A minus sign is accepted here; the caller's range decides on negative numbers.
std::optional<long long> wholeNumber(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: for "80x" the conversion succeeds with 80 and reports no error, but
  // stops at the x, short of the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Reads from args[1] on, as args[0] is the program's name. The texts are copied into Options,
// which matters because main overwrites the password of a database URL in argv straight after this
// call, while dataPath must keep it for connecting.
std::expected<Options, std::string> ParseOptions(std::span<char* const> args) {
  Options options;
  // Set once --hash-password is seen, and read only after the loop, so that --email and
  // --iterations may stand before it or after it.
  bool hashMode = false;
  std::size_t first = 1;
  // The word counts as a command only in first place. Later on, where no option takes it as a
  // value, it ends as an unknown option.
  if (args.size() > 1 && std::string_view(args[1]) == "account") {
    if (args.size() < 3) return std::unexpected("account needs one of add, passwd, remove, list, logout-all");
    std::string verb = args[2];
    if (verb != "add" && verb != "passwd" && verb != "remove" && verb != "list" && verb != "logout-all") {
      return std::unexpected("unknown account command " + verb);
    }
    options.accountVerb = verb;
    first = 3;
    // list takes no address; one written after it reaches the loop and is refused as an unknown
    // option.
    if (verb != "list") {
      // A leading dash means the address was left out: in "account add --data FILE" the option's
      // name would otherwise be taken for it.
      if (args.size() < 4 || std::string_view(args[3]).starts_with("-")) {
        return std::unexpected("account " + verb + " needs an e-mail address");
      }
      options.accountEmail = CanonicalEmail(args[3]);
      // The canonical form is what gets checked and kept, while the error quotes the address as
      // typed. The length is in bytes, and 254 itself still passes.
      if (options.accountEmail.find('@') == std::string::npos || options.accountEmail.size() > 254) {
        return std::unexpected(std::string(args[3]) + " is not an e-mail address");
      }
      // In "account add EMAIL --data FILE" the address is args[3], so the options begin at
      // args[4]; for list they begin at args[3].
      first = 4;
    }
  }
  for (std::size_t i = first; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Moves the loop's own index onto the value, so the next pass starts behind it. The value is
    // taken whatever it looks like, which lets a password begin with a dash. `arg` was read before
    // the move and still names the option in messages.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
      return std::string(args[++i]);
    };
    // Both bounds are included. They also keep the casts to int below lossless, so a new upper
    // bound for an int field must fit in an int.
    auto number = [&](long long low, long long high) -> std::expected<long long, std::string> {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto n = wholeNumber(*text);
      if (!n || *n < low || *n > high) {
        return std::unexpected(std::string(arg) + " must be a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high));
      }
      return *n;
    };
    std::expected<void, std::string> ok;
    // Takes the outcome of value() or number(): an error goes into `ok`, and only a success
    // reaches `store`, so a field is not touched by a bad value.
    auto take = [&](auto result, auto&& store) {
      if (!result) ok = std::unexpected(result.error());
      else store(*result);
    };
    if (arg == "--port") {
      take(number(0, 65535), [&](long long n) { options.port = static_cast<int>(n); });
    } else if (arg == "--data") {
      take(value(), [&](std::string s) { options.dataPath = std::move(s); });
    } else if (arg == "--accounts") {
      take(value(), [&](std::string s) { options.accountsPath = std::move(s); });
    } else if (arg == "--max-page-rows") {
      take(number(1, 5000), [&](long long n) { options.maxPageRows = static_cast<int>(n); });
    } else if (arg == "--max-push-rows") {
      take(number(1, 1'000'000), [&](long long n) { options.maxPushRows = static_cast<int>(n); });
    } else if (arg == "--token-ttl") {
      // The upper bound is ten years of 365 days, 315,360,000 seconds.
      take(number(1, 10LL * 365 * 24 * 3600), [&](long long n) { options.tokenTtlSec = n; });
    } else if (arg == "--cert") {
      take(value(), [&](std::string s) { options.certPath = std::move(s); });
    } else if (arg == "--key") {
      take(value(), [&](std::string s) { options.keyPath = std::move(s); });
    } else if (arg == "--listen") {
      take(value(), [&](std::string s) { options.listenAddress = std::move(s); });
    } else if (arg == "--login-failures-per-account") {
      take(number(1, 1'000'000), [&](long long n) { options.loginFailuresPerAccount = static_cast<int>(n); });
    } else if (arg == "--login-failures-per-address") {
      take(number(1, 1'000'000), [&](long long n) { options.loginFailuresPerAddress = static_cast<int>(n); });
    } else if (arg == "--request-timeout") {
      take(number(1, 3600), [&](long long n) { options.requestTimeoutSec = static_cast<int>(n); });
    } else if (arg == "--workers") {
      take(number(1, 1024), [&](long long n) { options.workers = static_cast<int>(n); });
    } else if (arg == "--max-queued") {
      take(number(0, 100'000), [&](long long n) { options.maxQueued = static_cast<int>(n); });
    } else if (arg == "--max-connections-per-address") {
      take(number(1, 100'000), [&](long long n) { options.maxConnectionsPerAddress = static_cast<int>(n); });
    } else if (arg == "--hash-iterations") {
      take(number(kMinIterations, 100'000'000), [&](long long n) { options.hashIterations = static_cast<int>(n); });
    } else if (arg == "--hash-threads") {
      // Starting at 1 keeps 0 free to mean "not given", which hashThreads in main.cpp replaces by
      // the cores less one: 7 on 8 cores.
      take(number(1, 256), [&](long long n) { options.hashThreads = static_cast<int>(n); });
    } else if (arg == "--hash-queue") {
      take(number(0, 10'000), [&](long long n) { options.hashQueue = static_cast<int>(n); });
    } else if (arg == "--open-registration") {
      options.openRegistration = true;
    } else if (arg == "--test-control") {
      options.testControl = true;
    } else if (arg == "--watch-stdin") {
      options.watchStdin = true;
    } else if (arg == "--hash-password") {
      hashMode = true;
      take(value(), [&](std::string s) { options.hashPassword = std::move(s); });
    } else if (arg == "--email") {
      take(value(), [&](std::string s) { options.email = std::move(s); });
    } else if (arg == "--iterations") {
      // Separate from --hash-iterations: this strength applies to the one printed entry, that one
      // to the server and the account commands.
      take(number(kMinIterations, 100'000'000), [&](long long n) { options.iterations = static_cast<int>(n); });
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a later bad option still yields its error instead of the
      // help.
      options.help = true;
    } else {
      return std::unexpected("unknown option " + std::string(arg));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // True when exactly one of the two is set; both or neither pass.
  if (options.certPath.empty() != options.keyPath.empty()) {
    return std::unexpected("--cert and --key go together");
  }
  // The default is an in-memory database, where an added account would vanish as the command
  // exits. Hash mode is refused as well, because main looks at it first and would never reach the
  // account command.
  if (options.accountVerb && (hashMode || options.dataPath == Options{}.dataPath)) {
    return std::unexpected("account commands need the --data of the server");
  }
  // An option counts as given here when its value differs from the default in Options.
  if (!hashMode && (options.iterations != 0 || options.email != Options{}.email)) {
    return std::unexpected("--email and --iterations belong to --hash-password");
  }
  return options;
}

// The defaults and ranges in this text are typed by hand: a change in Options or in the bounds
// above must be repeated here.
std::string Usage() {
  return R"(usage: vemra_cloud_server [options]
       vemra_cloud_server account add|passwd|remove|logout-all EMAIL --data PATH|URL [--hash-iterations N]
       vemra_cloud_server account list --data PATH|URL
       vemra_cloud_server --hash-password PASSWORD [--email ADDRESS] [--iterations N]

The catalogue cloud service: for tests and local trials, and for a shop's own computers.
Prints "listening on PORT" once it accepts connections.

  --port N           port to listen on, 0 for any free port (default 8080)
  --listen ADDRESS   address to listen on (default 127.0.0.1; 0.0.0.0 for every network)
  --data PATH|URL    where sessions and catalogues live: a SQLite file (default :memory:), or a
                     PostgreSQL database, postgresql://[user@]host[:port]/dbname, that several
                     servers may share; the password comes best from PGPASSWORD or ~/.pgpass
  --accounts FILE    JSON list of {"email", "password_hash", "salt", "iterations"} put into the
                     data store at start: a new entry adds its account, a changed one replaces
                     the password and ends the account's sessions, an unchanged one leaves the
                     stored account as the account commands left it
  --hash-iterations N
                     strength of password hashes (default 600000): of new ones, of weaker
                     stored ones after their next right password, and of the stand-in hash
                     that an unknown address costs
  --hash-threads N   threads hashing passwords (default one fewer than the cores, at least 1)
  --hash-queue N     logins waiting for a hash before more are answered 503 (default 8)
  --open-registration
                     let anyone create an account on the /register page (off by default)
  --token-ttl SEC    lifetime of a session token in seconds (default 30 days)
  --max-page-rows N  the most rows one page of changes carries, 1 to 5000 (default 5000)
  --max-push-rows N  the most rows one push may carry (default 10000); more are refused 413.
                     A page of changes also ends before 8 MiB of records. Both are announced
                     on every answer as X-Max-Push-Rows and X-Max-Page-Bytes
  --login-failures-per-account N
                     failed logins of one account from one address within 15 minutes before
                     that address must wait for the rest of them; beyond as many failures from
                     anywhere, the account's attempts are spaced out by a growing delay
                     (default 10)
  --login-failures-per-address N
                     failed logins from one address, whatever the account, before it must
                     wait (default 30)
  --request-timeout SEC
                     time for the head of a request (and a TLS handshake), and the grace
                     before its body must come at 32 KiB/s at least (default 10); while
                     other connections wait for a worker, a head or handshake gives up its
                     worker after a second, and so does a body slower than 128 KiB/s
  --workers N        connections served at once (default 16)
  --max-queued N     connections waiting for a worker before new ones are answered 503
                     (default 256)
  --max-connections-per-address N
                     connections of one client address served or waiting at once; more are
                     turned away (default 10)
  --cert FILE --key FILE
                     serve HTTPS with this PEM certificate and private key
  --test-control     enable the /_test/ endpoints (faults, request log, shares, accounts)
  --watch-stdin      stop when standard input closes (ties the server to a parent process)
  --hash-password PASSWORD
                     print an accounts-file entry for the password with a fresh salt, and exit

Account commands work on the data store that --data names, and count on a running server at its
next request. add and passwd read the password from standard input (asked twice on a terminal);
passwd, remove and logout-all end every session of the account at once. An account that the
accounts file lists comes back at the next start unless it leaves the file too.
)";
}

}  // namespace vemra::server
