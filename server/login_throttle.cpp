/*
 * Counts login attempts in fixed windows per account, per address and per pair of both, all under
 * one mutex. Begin charges an attempt as failed before its outcome is known; Succeeded or
 * Abandoned then takes charges back, and a wrong password needs no further call. Refused and Busy
 * attempts are not charged.
 */
#include "login_throttle.h"

#include <algorithm>

namespace vemra::server {
namespace {

// Beyond this many remembered keys the expired ones are dropped, so that attempts from many
// addresses cannot grow the tables without end.
constexpr std::size_t kPruneAbove = 50'000;

std::string pairKey(const std::string& account, const std::string& address) { return account + '\n' + address; }

}  // namespace

LoginThrottle::Window& LoginThrottle::live(Windows& windows, const std::string& key, Clock::time_point now) {
  const auto window = std::chrono::seconds(limits_.windowSec);
  if (windows.size() > kPruneAbove) {
    // Pruning comes before the lookup, so it cannot erase the entry whose reference is returned.
    std::erase_if(windows, [&](const auto& entry) { return entry.second.start + window <= now; });
  }
  Window& w = windows[key];
  // A window with no failures left restarts at this attempt, which also clears any reserved turn.
  if (w.failures <= 0 || w.start + window <= now) w = {now, 0, now};
  return w;
}

std::int64_t LoginThrottle::secondsLeft(const Window& w, Clock::time_point now) const {
  auto end = w.start + std::chrono::seconds(limits_.windowSec);
  return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(end - now).count());
}

Admission LoginThrottle::Begin(const std::string& account, const std::string& address, Clock::time_point now) {
  MutexLock lock(&mu_);
  // The three references stay valid together because each points into a different map.
  Window& pair = live(byPair_, pairKey(account, address), now);
  Window& from = live(byAddress_, address, now);
  Window& of = live(byAccount_, account, now);
  if (pair.failures >= limits_.failuresPerAccount) return {Admission::Refused, {}, secondsLeft(pair, now)};
  if (from.failures >= limits_.failuresPerAddress) return {Admission::Refused, {}, secondsLeft(from, now)};

  Admission go;
  int beyond = of.failures - limits_.failuresPerAccount;
  if (beyond >= 0) {
    auto turn = std::max(now, of.nextTurn);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(turn - now);
    // An address that has failed on this account already is not kept waiting on a worker.
    if (wait.count() > 0 && pair.failures > 0) {
      return {Admission::Refused, {}, std::max<std::int64_t>(1, (wait.count() + 999) / 1000)};
    }
    if (wait > limits_.mostWait) return {Admission::Busy, {}, std::max<std::int64_t>(1, wait.count() / 1000)};
    // With the default limits, 12 earlier failures give beyond = 2 and a step of 250 ms * 4 = 1 s.
    // Capping the shift at 10 keeps the product small before mostDelay cuts it to 8 s.
    auto step = limits_.firstDelay * (std::int64_t{1} << std::min(beyond, 10));
    // Reserves the slot after this one, so parallel attempts queue behind each other instead of
    // sharing a turn.
    of.nextTurn = turn + std::min(step, limits_.mostDelay);
    go.delay = wait;
  }
  ++pair.failures;
  ++from.failures;
  ++of.failures;
  return go;
}

void LoginThrottle::takeBack(Windows& windows, const std::string& key) {
  // The entry may have been erased or restarted since Begin, so a missing key is not created and
  // the count never drops below zero.
  if (auto it = windows.find(key); it != windows.end() && it->second.failures > 0) --it->second.failures;
}

bool LoginThrottle::Trusted(const std::string& address, Clock::time_point now) {
  MutexLock lock(&mu_);
  auto it = lastSuccessOf_.find(address);
  return it != lastSuccessOf_.end() && now - it->second < std::chrono::seconds(limits_.windowSec);
}

void LoginThrottle::Succeeded(const std::string& account, const std::string& address) {
  MutexLock lock(&mu_);
  auto now = Clock::now();
  if (lastSuccessOf_.size() > kPruneAbove) {
    std::erase_if(lastSuccessOf_,
                  [&](const auto& entry) { return now - entry.second >= std::chrono::seconds(limits_.windowSec); });
  }
  lastSuccessOf_[address] = now;
  byPair_.erase(pairKey(account, address));
  byAccount_.erase(account);
  // Only this attempt's charge goes; the address's failures on other accounts still count.
  takeBack(byAddress_, address);
}

void LoginThrottle::Abandoned(const std::string& account, const std::string& address) {
  MutexLock lock(&mu_);
  takeBack(byPair_, pairKey(account, address));
  takeBack(byAccount_, account);
  takeBack(byAddress_, address);
}

}  // namespace vemra::server
