// PxMutex: recursion, release by a non-owner, timed acquisition and the deadlock warning.
#include "plugin/runtime/px_mutex.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/runtime/current_thread_id.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/trace.h"
#include "testing/scoped_trace_capture.h"

namespace {

// Runs fn on another thread and returns its result.
template <class Fn>
auto OnOtherThread(Fn fn) {
  // The launch::async policy runs fn on a new thread, and get() blocks until it returns, so the
  // caller is never the owner inside fn.
  return std::async(std::launch::async, fn).get();
}

TEST(PxMutexTest, OwnerMustReleaseAsOftenAsItAcquired) {
  PxMutex mutex;
  // Acquire(0) by the owner only counts up, so all three calls succeed at once and leave the
  // recursion count at 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mutex.Acquire(0));
  for (int i = 0; i < 3; ++i) {
    // After 0, 1 and 2 releases the count is 3, 2 and 1, so another thread still cannot take the
    // lock.
    EXPECT_FALSE(OnOtherThread([&] { return mutex.Acquire(0); })) << "after " << i << " releases";
    EXPECT_TRUE(mutex.Release());
  }
  // The third release set the owner to 0, so this thread is no longer the owner.
  EXPECT_FALSE(mutex.Release());  // no longer the owner
  EXPECT_TRUE(OnOtherThread([&] { return mutex.Acquire(0) && mutex.Release(); }));
}

TEST(PxMutexTest, ReleaseByANonOwnerFailsAndChangesNothing) {
  PxMutex mutex(/*initially_acquired=*/true);
  EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
  // Release from a non-owner returns false; the next two checks show that ownership and the count
  // are untouched.
  EXPECT_FALSE(OnOtherThread([&] { return mutex.Release(); }));
  EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
  EXPECT_FALSE(OnOtherThread([&] { return mutex.Acquire(0); }));
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
}

TEST(PxMutexTest, TimedAcquireSucceedsWhenTheHolderReleasesInTime) {
  PxMutex mutex(true);
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    // The waiter may not be blocked in Acquire yet when Release runs; with a 60 s limit either
    // order ends in success.
    waiting.set_value();
    return mutex.Acquire(60000) && mutex.Release();
  });
  waiting.get_future().wait();
  mutex.Release();
  EXPECT_TRUE(waiter.get());
}

TEST(PxMutexTest, InfiniteAcquireWarnsOnceAboutAProbableDeadlockThenSucceeds) {
  ScopedTraceCapture capture(kTraceWarn);
  // The threshold is process wide, so it is restored at the end for the tests that follow.
  const uint32_t previous = PxMutex::SetDeadlockWarningMs(20);
  PxMutex mutex;
  std::promise<uint64_t> held;
  std::promise<void> may_release;
  std::thread holder([&] {
    mutex.Acquire(kPxInfinite);
    // Taken from the holder's own thread, so the expected message can name it.
    held.set_value(CurrentThreadId());
    may_release.get_future().wait();
    mutex.Release();
  });
  const uint64_t holder_id = held.get_future().get();
  auto waiter = std::async(std::launch::async, [&] {
    bool acquired = mutex.Acquire(kPxInfinite);
    return acquired && mutex.Release();
  });
  // Hold the lock until the warning has been handed over; a little longer to show it is
  // given only once per acquire.
  ASSERT_TRUE(capture.logger().WaitForRecords(1));
  // 100 ms is five 20 ms thresholds; a repeated warning would appear as a second record.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  may_release.set_value();
  EXPECT_TRUE(waiter.get());
  holder.join();
  PxMutex::SetDeadlockWarningMs(previous);

  // Formatting with the same pattern reproduces the platform's %p rendering of the mutex address.
  char expected[128];
  snprintf(expected, sizeof(expected),
           "Possible deadlock trying to acquire lock 0x%p held by thread 0x%08lX",
           static_cast<void*>(&mutex), static_cast<unsigned long>(holder_id));
  auto records = capture.logger().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kTraceWarn);
  EXPECT_EQ(records[0].message, expected);
}

TEST(PxMutexTest, RecursiveGuardsSerialiseThreads) {
  PxMutex mutex;
  // Each thread nests two guards on one mutex; only serialised increments reach 4 × 2000 = 8000.
  int counter = 0;  // guarded by mutex
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        PxMutexGuard outer(mutex);
        PxMutexGuard inner(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(CurrentThreadIdTest, StablePerThreadAndDistinctAcrossThreads) {
  const uint64_t mine = CurrentThreadId();
  // Non-zero matters because PxMutexData stores owner 0 to mean the lock is free.
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(CurrentThreadId(), mine);
  const uint64_t other = OnOtherThread([] { return CurrentThreadId(); });
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

}  // namespace
