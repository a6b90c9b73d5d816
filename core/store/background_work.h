#pragma once
// One thread of its own that runs tasks one after another, for work nobody should wait for.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vemra {

class backgroundWork {
 public:
  using task = std::function<void(std::stop_token)>;
  backgroundWork() = default;
  backgroundWork(const backgroundWork&) = delete;
  backgroundWork& operator=(const backgroundWork&) = delete;
  // Asks the task under way to stop (it sees the stop token) and waits for it; tasks not started
  // are dropped.
  ~backgroundWork() {
    if (thread_.joinable()) {
      thread_.request_stop();
      {
        std::lock_guard lock(mu_);
        tasks_.clear();
      }
      more_.notify_one();
      thread_.join();
    }
  }

  // Runs t after the tasks posted before it; the thread starts with the first.
  void post(task t) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(t));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    more_.notify_one();
  }

  // Waits until every task posted so far has ended.
  void waitUntilIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return tasks_.empty() && !busy_; });
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (true) {
      more_.wait(lock, [&] { return !tasks_.empty() || stop.stop_requested(); });
      if (stop.stop_requested()) break;
      task t = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
      lock.unlock();
      t(stop);
      t = nullptr;  // what the task holds goes before the next one starts
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable more_, idle_;
  std::deque<task> tasks_;
  bool busy_ = false;
  std::jthread thread_;
};

}  // namespace vemra
