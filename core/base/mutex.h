#pragma once
// Mutexes that say what they guard. Members carry GUARDED_BY(mutex), functions that need a mutex
// held REQUIRES(mutex), and Clang's -Wthread-safety checks every access and call against them
// (tools/thread-safety-check). libstdc++'s own mutexes carry no such attributes, hence these
// wrappers; on other compilers the attributes are empty and the wrappers cost nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VEMRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEMRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEMRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEMRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEMRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEMRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VEMRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VEMRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VEMRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VEMRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VEMRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEMRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEMRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VEMRA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VEMRA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VEMRA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vemra {

class CondVar;

// A plain mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the checker that the calling thread holds the mutex; checks nothing at run time.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A condition variable over a Mutex, which the caller of Wait holds: Wait gives it up while it
// waits and holds it again on return, perhaps woken for nothing, so the caller waits in a loop
// over its condition. (Wait carries no REQUIRES: the checker cannot tell that mu_ is the caller's
// mutex.)
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller still holds it
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

// A mutex a waiter can give up on: TryLockFor waits until the mutex is free, until its time is up,
// or until the holder says it will keep the mutex long, whichever comes first. Made of a plain
// mutex and a condition variable, which the thread checkers see through (they do not see a timed
// wait on a mutex).
class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void Lock() ACQUIRE() {
    std::unique_lock lock(state_);
    changed_.wait(lock, [&] { return !held_; });
    held_ = true;
  }
  void Unlock() RELEASE() {
    {
      std::lock_guard lock(state_);
      held_ = false;
      long_ = false;
    }
    changed_.notify_all();  // waiters of either kind
  }
  bool TryLock() TRY_ACQUIRE(true) {
    std::lock_guard lock(state_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  bool TryLockFor(std::chrono::steady_clock::duration wait) TRY_ACQUIRE(true) {
    std::unique_lock lock(state_);
    changed_.wait_for(lock, wait, [&] { return !held_ || long_; });
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Said by the holder while it keeps the mutex long: every TryLockFor meanwhile gives up at once.
  // Unlocking ends it too.
  void SetHoldingLong(bool holdingLong) {
    {
      std::lock_guard lock(state_);
      long_ = holdingLong;
    }
    if (holdingLong) changed_.notify_all();
  }
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  std::mutex state_;  // guards held_ and long_, never kept while a caller holds this mutex
  std::condition_variable changed_;
  bool held_ = false;
  bool long_ = false;
};

// Holds a mutex for its scope, as std::lock_guard does.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M* const mu_;
};

}  // namespace vemra
