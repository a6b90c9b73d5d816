// The accounts that may log in: loaded from a JSON file, checked with PBKDF2 password hashes.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemra::server {

struct Account {
  std::string email;         // canonical form, see CanonicalEmail
  std::string passwordHash;  // hex PBKDF2-HMAC-SHA256 of the password with `salt`
  std::string salt;          // used as given (its bytes), made of random hex by MakeAccount
  int iterations = 0;
};

inline constexpr int kDefaultIterations = 600000;
inline constexpr int kMinIterations = 1000;

// Trims ASCII white space and lower-cases ASCII letters, so " Seller@Example.com" matches.
std::string CanonicalEmail(std::string_view raw);

// A new account entry with a fresh random salt.
Account MakeAccount(std::string_view email, std::string_view password,
                    int iterations = kDefaultIterations);

// {"email", "password_hash", "salt", "iterations"}: the form of one entry of the accounts file.
nlohmann::json AccountToJson(const Account& account);
std::expected<Account, std::string> AccountFromJson(const nlohmann::json& entry);

// Reads the accounts file: a JSON list of entries; "iterations" may be left out.
std::expected<std::vector<Account>, std::string> LoadAccountsFile(const std::string& path);

class Storage;

// Password hashes run here, on a few threads of their own at a lower priority, so that a flood of
// logins slows only logins: the other requests keep their workers and most of the processor.
class HashPool {
 public:
  HashPool(std::size_t threads, std::size_t maxQueued);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Runs `job` on the pool and waits for it; false, without running it, when the queue is full.
  // An urgent job goes ahead of the others, in a queue of its own of the same bound.
  bool Run(const std::function<void()>& job, bool urgent = false);

 private:
  void work();

  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> urgentJobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct SignedIn {
  std::string email;
  std::int64_t generation = 0;
};

enum class VerifyOutcome { Right, Wrong, Busy };

// Checks passwords against the accounts in the storage.
class Accounts {
 public:
  // `iterations`: the strength of new hashes, of a weaker stored hash after its next right
  // password, and of the stand-in hash that an unknown address costs.
  Accounts(Storage& storage, HashPool& hashes, int iterations);

  int Iterations() const { return iterations_; }

  // Every answer costs one hash of the current strength, known address or not, weaker stored
  // hash or not, so timing tells nothing; a right password also rehashes a hash of another strength.
  // `trusted`: from an address that signed in lately, hashed ahead of a flood from elsewhere.
  VerifyOutcome Verify(std::string_view email, std::string_view password, SignedIn& signedIn, bool trusted = false);

  // A new account entry at the current strength, hashed on the pool; nothing when it is full.
  std::optional<Account> Make(std::string_view email, std::string_view password);

 private:
  Storage& storage_;
  HashPool& hashes_;
  const int iterations_;
};
}  // namespace vemra::server
