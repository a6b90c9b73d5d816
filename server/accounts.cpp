/*
 * Turns account entries into JSON and back, makes new ones with salted password hashes, and checks
 * passwords against stored hashes on a small pool of threads. Addresses go through CanonicalEmail
 * when an entry is made or read and again when one is looked up, so both sides use the same key.
 * Accounts passes each hash to HashPool::Run as a closure over its own locals and blocks until a
 * pool thread has run it. Storage is called on the caller's thread, before or after the job. One
 * mutex guards both job queues and the stop flag.
 */
#include "accounts.h"

#include "crypto.h"
#include "storage.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vemra::server {
namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// True for an empty text as well, so the caller checks the length itself.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string CanonicalEmail(std::string_view raw) {
  while (!raw.empty() && isAsciiSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isAsciiSpace(raw.back())) raw.remove_suffix(1);
  return asciiLower(raw);
}

Account MakeAccount(std::string_view email, std::string_view password, int iterations) {
  Account account;
  account.email = CanonicalEmail(email);
  account.salt = RandomHex(16);
  account.iterations = iterations;
  account.passwordHash = Pbkdf2Hex(password, account.salt, iterations);
  return account;
}

nlohmann::json AccountToJson(const Account& account) {
  return {{"email", account.email},
          {"password_hash", account.passwordHash},
          {"salt", account.salt},
          {"iterations", account.iterations}};
}

std::expected<Account, std::string> AccountFromJson(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::unexpected("an entry is not a JSON object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto email = text("email");
  auto hash = text("password_hash");
  auto salt = text("salt");
  if (!email || !hash || !salt) {
    return std::unexpected("an entry lacks one of the texts \"email\", \"password_hash\", \"salt\"");
  }
  Account account;
  account.email = CanonicalEmail(*email);
  if (account.email.empty() || account.email.find('@') == std::string::npos) {
    return std::unexpected("\"" + *email + "\" is not an e-mail address");
  }
  // SHA-256 gives 32 bytes, hence 64 digits.
  if (hash->size() != 64 || !isHex(*hash)) {
    return std::unexpected("the password_hash of " + account.email + " is not 64 hex digits");
  }
  // Verify compares hashes as texts, so the case of the digits in the file must not matter.
  account.passwordHash = asciiLower(*hash);
  if (salt->empty()) return std::unexpected("the salt of " + account.email + " is empty");
  account.salt = *salt;
  account.iterations = kDefaultIterations;
  // Only a missing member takes the default: null or 1000.0 is refused. The upper bound fits an
  // int, so the narrowing below loses nothing.
  if (auto it = entry.find("iterations"); it != entry.end()) {
    if (!it->is_number_integer() || it->get<long long>() < kMinIterations ||
        it->get<long long>() > 100'000'000) {
      return std::unexpected("the iterations of " + account.email + " must be a whole number from " +
                             std::to_string(kMinIterations) + " to 100000000");
    }
    account.iterations = it->get<int>();
  }
  return account;
}

// All or nothing: the first bad entry fails the whole load.
std::expected<std::vector<Account>, std::string> LoadAccountsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot open the file");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(path + ": not valid JSON");
  if (!doc.is_array()) return std::unexpected(path + ": expected a JSON list of accounts");
  std::vector<Account> accounts;
  std::map<std::string, bool, std::less<>> seen;
  for (const auto& entry : doc) {
    auto account = AccountFromJson(entry);
    if (!account) return std::unexpected(path + ": " + account.error());
    if (!seen.emplace(account->email, true).second) {
      return std::unexpected(path + ": " + account->email + " is listed twice");
    }
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

HashPool::HashPool(std::size_t threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
  // At least one thread even when asked for 0, or Run would wait forever.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    threads_.emplace_back([this] {
      // This thread only: under a flood the processor goes to the other requests first.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      work();
    });
  }
}

// Jobs queued before the stop are still run, since work() returns only once both queues are empty;
// their callers in Run get their answer.
HashPool::~HashPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// The queued closure refers to locals of this call, which is sound only because Run does not
// return before `done` is set. A job must not call Run itself: on a pool of one thread it would
// wait for itself.
bool HashPool::Run(const std::function<void()>& job, bool urgent) {
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::exception_ptr error;
  {
    std::lock_guard lock(mu_);
    auto& queue = urgent ? urgentJobs_ : jobs_;
    // The bound counts waiting jobs, not running ones: with 2 threads and a bound of 8, 2 run
    // while 8 wait in each queue.
    if (queue.size() >= maxQueued_ || stopping_) return false;
    queue.push_back([&] {
      try {
        job();
      } catch (...) {
        // An exception leaving a pool thread would end the process, so it is carried to the caller
        // and thrown there.
        error = std::current_exception();
      }
      // Notified with the lock held: otherwise the caller could see `done`, return and destroy
      // doneCv before notify_one is called on it.
      std::lock_guard doneLock(doneMu);
      done = true;
      doneCv.notify_one();
    });
  }
  cv_.notify_one();
  std::unique_lock doneLock(doneMu);
  doneCv.wait(doneLock, [&] { return done; });
  if (error) std::rethrow_exception(error);
  return true;
}

void HashPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !urgentJobs_.empty() || !jobs_.empty() || stopping_; });
      auto& queue = urgentJobs_.empty() ? jobs_ : urgentJobs_;
      // Woken with nothing queued means stopping.
      if (queue.empty()) return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    // Run outside the lock, so other threads can queue and take jobs during a hash.
    job();
  }
}

Accounts::Accounts(Storage& storage, HashPool& hashes, int iterations)
    : storage_(storage), hashes_(hashes), iterations_(iterations) {}

std::optional<Account> Accounts::Make(std::string_view email, std::string_view password) {
  std::optional<Account> made;
  if (!hashes_.Run([&] { made = MakeAccount(email, password, iterations_); })) return std::nullopt;
  return made;
}

VerifyOutcome Accounts::Verify(std::string_view email, std::string_view password, SignedIn& signedIn,
                               bool trusted) {
  const std::optional<StoredAccount> stored = storage_.FindAccount(CanonicalEmail(email));
  bool right = false;
  std::optional<Account> rehashed;
  bool ran = hashes_.Run([&] {
    if (!stored) {
      (void)Pbkdf2Hex(password, "no-such-account", iterations_);
      return;
    }
    const Account& a = stored->account;
    // For a wrong password with a hash stored at 200000 and a current strength of 600000, this
    // costs 200000 iterations and the last branch the other 400000.
    right = ConstantTimeEqual(Pbkdf2Hex(password, a.salt, a.iterations), a.passwordHash);
    if (right && a.iterations != iterations_) {
      rehashed = MakeAccount(a.email, password, iterations_);
    } else if (a.iterations < iterations_) {
      // What the weaker hash saved is spent, so that it answers as slowly as any other.
      (void)Pbkdf2Hex(password, a.salt, iterations_ - a.iterations);
    }
  }, trusted);
  if (!ran) return VerifyOutcome::Busy;
  if (!right) return VerifyOutcome::Wrong;
  if (rehashed) storage_.Rehash(*rehashed, stored->account.passwordHash);
  // Filled only for a right password. The generation is the one read together with the checked
  // hash, not a later one.
  signedIn = {stored->account.email, stored->generation};
  return VerifyOutcome::Right;
}

}  // namespace vemra::server
