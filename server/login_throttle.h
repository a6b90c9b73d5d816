// Limits on failed logins that an attacker cannot aim at somebody else. One address guessing one
// account is refused once it has failed often enough, and so is an address failing across many
// accounts; an account attacked from many addresses is only slowed down (a growing delay between
// its attempts), so that the right password from an address that has not failed always gets in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "mutex.h"

namespace vemra::server {

struct LoginLimits {
  // Failures of one account from one address within a window before that address must wait for
  // the window's end; also the failures of an account (from anywhere) before its delay begins.
  int failuresPerAccount = 10;
  int failuresPerAddress = 30;  // within one window, across accounts
  std::int64_t windowSec = 15 * 60;
  // The first delay between an account's attempts beyond its free failures; it doubles with each
  // further failure, up to the most.
  std::chrono::milliseconds firstDelay{250};
  std::chrono::milliseconds mostDelay{8'000};
  // An attempt that would have to wait longer than this for its turn is told to come back later.
  std::chrono::milliseconds mostWait{16'000};
};

struct Admission {
  enum Kind {
    Go,       // hash the password after waiting `delay`
    Refused,  // this address, or this address for this account, has failed too often: 429
    Busy,     // too many attempts on the account wait already: 503
  } kind = Go;
  std::chrono::milliseconds delay{0};
  std::int64_t retryAfterSec = 0;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(LoginLimits limits = {}) : limits_(limits) {}

  // Decides an attempt before its password is hashed, and counts it as failed at once: parallel
  // guesses cannot all pass before the first of them is counted.
  Admission Begin(const std::string& account, const std::string& address, Clock::time_point now);
  // The attempt's password was right: its account and pair start afresh, the address's count is
  // taken back.
  void Succeeded(const std::string& account, const std::string& address);
  // Whether a login from this address succeeded within the last window.
  bool Trusted(const std::string& address, Clock::time_point now);
  // The attempt was never decided (no hash was run): its counts are taken back.
  void Abandoned(const std::string& account, const std::string& address);

 private:
  struct Window {
    Clock::time_point start{};
    int failures = 0;
    Clock::time_point nextTurn{};  // accounts only: when the next attempt may be hashed
  };
  using Windows = std::unordered_map<std::string, Window>;

  Window& live(Windows& windows, const std::string& key, Clock::time_point now);
  void takeBack(Windows& windows, const std::string& key);
  std::int64_t secondsLeft(const Window& w, Clock::time_point now) const;

  const LoginLimits limits_;
  Mutex mu_;
  Windows byAccount_ GUARDED_BY(mu_);
  Windows byAddress_ GUARDED_BY(mu_);
  Windows byPair_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Clock::time_point> lastSuccessOf_ GUARDED_BY(mu_);  // by address
};

}  // namespace vemra::server
