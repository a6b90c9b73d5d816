// The accounts that may log in: loaded from a JSON file, checked with PBKDF2 password hashes.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <mutex>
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
// Throw-away accounts of tests need no costly hash; real entries keep the default.
inline constexpr int kTestIterations = 10000;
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

class Accounts {
 public:
  explicit Accounts(std::vector<Account> accounts = {});

  // Adds the account or replaces the one with the same e-mail.
  void Put(Account account);

  // The canonical e-mail when the password is right. An unknown address costs a hash as strong
  // as the strongest account's, so timing does not tell which addresses exist, and it costs no
  // more than a known one: a server whose accounts use a lighter hash is not made to do a heavier
  // one for every mistyped address.
  std::optional<std::string> Verify(std::string_view email, std::string_view password) const;

 private:
  void note(const Account& account);

  mutable std::mutex mu_;
  std::map<std::string, Account, std::less<>> byEmail_;
  int unknownIterations_ = 0;  // 0 while there is no account: then the default strength
};

}  // namespace vemra::server
