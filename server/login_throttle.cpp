#include "login_throttle.h"

#include <algorithm>

namespace vemra::server {
namespace {

// Beyond this many remembered keys the expired ones are dropped, so that attempts from many
// addresses cannot grow the tables without end.
constexpr std::size_t kPruneAbove = 50'000;

}  // namespace

std::int64_t LoginThrottle::WaitSec(const std::string& account, const std::string& address, std::int64_t nowSec) {
  std::lock_guard lock(mu_);
  return std::max(waitOf(byAccount_, account, limits_.failuresPerAccount, nowSec),
                  waitOf(byAddress_, address, limits_.failuresPerAddress, nowSec));
}

void LoginThrottle::Failed(const std::string& account, const std::string& address, std::int64_t nowSec) {
  std::lock_guard lock(mu_);
  count(byAccount_, account, nowSec);
  count(byAddress_, address, nowSec);
}

void LoginThrottle::Succeeded(const std::string& account) {
  std::lock_guard lock(mu_);
  byAccount_.erase(account);
}

std::int64_t LoginThrottle::waitOf(Windows& windows, const std::string& key, int limit, std::int64_t nowSec) {
  auto it = windows.find(key);
  if (it == windows.end()) return 0;
  std::int64_t end = it->second.start + limits_.windowSec;
  if (end <= nowSec) {
    windows.erase(it);
    return 0;
  }
  return it->second.failures >= limit ? end - nowSec : 0;
}

void LoginThrottle::count(Windows& windows, const std::string& key, std::int64_t nowSec) {
  if (windows.size() > kPruneAbove) {
    std::erase_if(windows, [&](const auto& entry) { return entry.second.start + limits_.windowSec <= nowSec; });
  }
  Window& w = windows[key];
  if (w.failures == 0 || w.start + limits_.windowSec <= nowSec) w = {nowSec, 0};
  ++w.failures;
}

}  // namespace vemra::server
