// Set once when the server is asked to stop, so that injected delays end at once instead of
// holding the worker threads that the shutdown waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vemra::server {

class ShutdownFlag {
 public:
  void Trigger() {
    {
      std::lock_guard lock(mu_);
      triggered_ = true;
    }
    cv_.notify_all();
  }

  // Waits up to `duration`; false when the shutdown cut the wait short.
  bool SleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, duration, [this] { return triggered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool triggered_ = false;
};

}  // namespace vemra::server
