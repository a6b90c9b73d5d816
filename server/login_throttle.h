// Limits on failed logins, per account and per client address: a password cannot be guessed at
// speed, and wrong passwords cannot keep the server hashing for everybody else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vemra::server {

struct LoginLimits {
  int failuresPerAccount = 10;  // within one window, then the account waits for the window's end
  int failuresPerAddress = 30;
  std::int64_t windowSec = 15 * 60;
};

class LoginThrottle {
 public:
  explicit LoginThrottle(LoginLimits limits = {}) : limits_(limits) {}

  // Seconds until a login for this account from this address may be tried; 0 when it may now.
  // Asked before the password is hashed, so a refused attempt costs nothing.
  std::int64_t WaitSec(const std::string& account, const std::string& address, std::int64_t nowSec);

  void Failed(const std::string& account, const std::string& address, std::int64_t nowSec);
  // A right password clears the account's failures (not the address's).
  void Succeeded(const std::string& account);

 private:
  struct Window {
    std::int64_t start = 0;
    int failures = 0;
  };
  using Windows = std::unordered_map<std::string, Window>;

  std::int64_t waitOf(Windows& windows, const std::string& key, int limit, std::int64_t nowSec);
  void count(Windows& windows, const std::string& key, std::int64_t nowSec);

  const LoginLimits limits_;
  std::mutex mu_;
  Windows byAccount_;
  Windows byAddress_;
};

}  // namespace vemra::server
