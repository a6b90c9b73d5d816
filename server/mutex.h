#pragma once
// A mutex that says what it guards, for Clang's -Wthread-safety (tools/thread-safety-check):
// members carry GUARDED_BY(mu_), functions that need it held REQUIRES(mu_). libstdc++'s own
// std::mutex carries no such attributes. The same wrapper as the program's (core/base/mutex.h),
// written again because the server shares no code with the program; on GCC it costs nothing.

#include <mutex>

#if defined(__clang__)
#define VEMRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEMRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEMRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEMRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEMRA_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) VEMRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VEMRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEMRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace vemra::server {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a mutex for its scope, as std::lock_guard does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace vemra::server
