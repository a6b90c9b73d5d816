#include "accounts.h"

#include "crypto.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vemra::server {
namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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
  if (hash->size() != 64 || !isHex(*hash)) {
    return std::unexpected("the password_hash of " + account.email + " is not 64 hex digits");
  }
  account.passwordHash = asciiLower(*hash);
  if (salt->empty()) return std::unexpected("the salt of " + account.email + " is empty");
  account.salt = *salt;
  account.iterations = kDefaultIterations;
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

Accounts::Accounts(std::vector<Account> accounts) {
  for (auto& account : accounts) {
    note(account);
    byEmail_[account.email] = std::move(account);
  }
}

void Accounts::Put(Account account) {
  std::lock_guard lock(mu_);
  note(account);
  byEmail_[account.email] = std::move(account);
}

void Accounts::note(const Account& account) { unknownIterations_ = std::max(unknownIterations_, account.iterations); }

std::optional<std::string> Accounts::Verify(std::string_view email, std::string_view password) const {
  std::optional<Account> account;
  int unknownIterations = kDefaultIterations;
  {
    std::lock_guard lock(mu_);
    if (auto it = byEmail_.find(CanonicalEmail(email)); it != byEmail_.end()) account = it->second;
    if (unknownIterations_ > 0) unknownIterations = unknownIterations_;
  }
  if (!account) {
    (void)Pbkdf2Hex(password, "no-such-account", unknownIterations);
    return std::nullopt;
  }
  // Hashing happens outside the lock: logins must not queue behind each other.
  if (!ConstantTimeEqual(Pbkdf2Hex(password, account->salt, account->iterations), account->passwordHash)) {
    return std::nullopt;
  }
  return account->email;
}

}  // namespace vemra::server
