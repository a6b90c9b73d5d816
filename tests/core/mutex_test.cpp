// The timed mutex a reader may give up on: it waits while the holder is brief, takes the mutex the
// moment it is free, and gives up at once when the holder says it keeps the mutex long.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/mutex.h"

namespace vemra {
namespace {

using namespace std::chrono_literals;

// Far longer than any wait these tests expect: a wait that ran it out is a fault, not a slow machine.
constexpr auto forever = 60s;

TEST(TimedMutexTest, TakesTheMutexTheMomentItsHolderLetsGo) {
  TimedMutex mu;
  mu.Lock();
  std::thread holder([&]() NO_THREAD_SAFETY_ANALYSIS {
    std::this_thread::sleep_for(20ms);
    mu.Unlock();
  });
  auto start = std::chrono::steady_clock::now();
  bool taken = mu.TryLockFor(forever);
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  ASSERT_TRUE(taken);
  mu.Unlock();
  EXPECT_LT(waited, forever / 2);
}

TEST(TimedMutexTest, GivesUpAtOnceWhileTheHolderKeepsItLong) {
  TimedMutex mu;
  mu.Lock();
  mu.SetHoldingLong(true);
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] { EXPECT_FALSE(mu.TryLockFor(forever)); });
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, forever / 2);

  // A waiter already waiting gives up when the holder says so.
  mu.SetHoldingLong(false);
  std::thread waiting([&] { EXPECT_FALSE(mu.TryLockFor(forever)); });
  std::this_thread::sleep_for(20ms);
  mu.SetHoldingLong(true);
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, forever / 2);
  mu.Unlock();

  // Unlocking ends the long hold: the next holder is brief until it says otherwise.
  mu.Lock();
  std::thread late([&] { EXPECT_FALSE(mu.TryLockFor(10ms)); });
  late.join();
  mu.Unlock();
  ASSERT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(TimedMutexTest, GivesUpWhenTheTimeIsUp) {
  TimedMutex mu;
  mu.Lock();
  std::thread reader([&] {
    EXPECT_FALSE(mu.TryLock());
    EXPECT_FALSE(mu.TryLockFor(10ms));
  });
  reader.join();
  mu.Unlock();
}

}  // namespace
}  // namespace vemra
