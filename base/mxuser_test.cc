/*
 * Exercises the base library's primitives from real threads: recursive lock ownership and depth,
 * mutual exclusion of the exclusive lock, semaphore counting and timeouts, and condition-variable
 * signal and broadcast. Timing relies on short sleeps to let another thread block first, while
 * kGenerousMs bounds every wait that should end early. Elapsed time is measured with steady_clock,
 * which is monotonic like the deadlines the waits use.
 */
#include "base/mxuser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Long enough for a loaded machine; the happy paths never wait for it.
constexpr uint32_t kGenerousMs = 10000;

// The second level of a recursive lock: the thread-safety analysis does not model
// recursion, so it is kept out of its sight.
void AcquireAgain(MXUserRecLock* lock) NO_THREAD_SAFETY_ANALYSIS { MXUser_AcquireRecLock(lock); }
// Kept hidden for the same reason as AcquireAgain: the analysis sees one acquire at the start of
// the test, so only the final release may be visible to it.
void ReleaseOneLevel(MXUserRecLock* lock) NO_THREAD_SAFETY_ANALYSIS {
  MXUser_ReleaseRecLock(lock);
}

TEST(RecLockTest, OwnerMayReacquireAndOwnershipFollowsDepth) {
  MXUserRecLock* lock = MXUser_CreateRecLock("recTest", 0);
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
  MXUser_AcquireRecLock(lock);
  AcquireAgain(lock);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));

  // Another thread neither sees itself as owner nor gets the lock while we hold it.
  std::atomic<bool> other_holds_before{true};
  // other_holds_before starts true, so the later EXPECT_FALSE can only pass through the other
  // thread's own store.
  std::atomic<bool> other_acquired{false};
  std::thread other([&] {
    other_holds_before = MXUser_IsCurThreadHoldingRecLock(lock);
    MXUser_AcquireRecLock(lock);
    other_acquired = true;
    EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
    MXUser_ReleaseRecLock(lock);
  });
  // Gives the other thread time to block in MXUser_AcquireRecLock; a wrongly granted lock is
  // caught only if it happens within these 50 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_acquired);

  // Depth goes from 2 to 1, so owned stays true and the mutex stays locked; the other thread is
  // still blocked.
  ReleaseOneLevel(lock);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock)) << "one level still held";
  // Depth goes from 1 to 0, which clears owned before unlocking and lets the other thread in.
  MXUser_ReleaseRecLock(lock);
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
  other.join();
  EXPECT_FALSE(other_holds_before);
  EXPECT_TRUE(other_acquired);
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
  MXUser_DestroyRecLock(lock);
}

TEST(ExclLockTest, SerialisesIncrements) {
  MXUserExclLock* lock = MXUser_CreateExclLock("exclTest", 0);
  ASSERT_NE(lock, nullptr);
  // Plain int, protected only by the lock: 2 threads × 20000 increments give exactly 40000 only if
  // none is lost.
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      MXUser_AcquireExclLock(lock);
      ++counter;
      MXUser_ReleaseExclLock(lock);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
  MXUser_DestroyExclLock(lock);
}

TEST(SemaphoreTest, TimedDownTimesOutWithoutCountAndSucceedsWithOne) {
  MXUserSemaphore* sema = MXUser_CreateSemaphore("semaTest", 0);
  ASSERT_NE(sema, nullptr);
  auto start = std::chrono::steady_clock::now();
  // The count is 0, so the wait runs to its 100 ms deadline and returns false; the next line
  // checks it did not return early.
  EXPECT_FALSE(MXUser_TimedDownSemaphore(sema, 100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_FALSE(MXUser_TryDownSemaphore(sema));

  // A count given later by another thread wakes the waiter.
  std::thread upper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    MXUser_UpSemaphore(sema);
  });
  EXPECT_TRUE(MXUser_TimedDownSemaphore(sema, kGenerousMs));
  upper.join();

  // Counts accumulate and each down takes exactly one.
  MXUser_UpSemaphore(sema);
  MXUser_UpSemaphore(sema);
  // Two ups leave count 2: the try takes one, the down takes the other without blocking, and a 0
  // ms timed down then finds 0 and fails at once.
  EXPECT_TRUE(MXUser_TryDownSemaphore(sema));
  MXUser_DownSemaphore(sema);
  EXPECT_FALSE(MXUser_TimedDownSemaphore(sema, 0));
  MXUser_DestroySemaphore(sema);
}

TEST(CondVarTest, SignalWakesWaiterHoldingTheLockAgain) {
  MXUserExclLock* lock = MXUser_CreateExclLock("cvLock", 0);
  MXUserCondVar* cond = MXUser_CreateCondVarExclLock(lock);
  ASSERT_NE(cond, nullptr);
  bool ready = false;  // guarded by lock
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    MXUser_AcquireExclLock(lock);
    ready = true;
    MXUser_SignalCondVar(cond);
    MXUser_ReleaseExclLock(lock);
  });
  MXUser_AcquireExclLock(lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
  // The loop absorbs spurious wake-ups; the outer deadline bounds the test if the signal is lost.
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    MXUser_TimedWaitCondVarExclLock(lock, cond, kGenerousMs);
  }
  EXPECT_TRUE(ready);
  MXUser_ReleaseExclLock(lock);
  signaller.join();

  // Without a signal the wait returns after its timeout, holding the lock.
  MXUser_AcquireExclLock(lock);
  auto start = std::chrono::steady_clock::now();
  MXUser_TimedWaitCondVarExclLock(lock, cond, 50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  MXUser_ReleaseExclLock(lock);

  MXUser_DestroyCondVar(cond);
  MXUser_DestroyExclLock(lock);
}

TEST(CondVarTest, BroadcastWakesAllWaiters) {
  MXUserExclLock* lock = MXUser_CreateExclLock("cvLock", 0);
  MXUserCondVar* cond = MXUser_CreateCondVarExclLock(lock);
  bool go = false;   // guarded by lock
  int woken = 0;     // guarded by lock
  auto waiter = [&] {
    MXUser_AcquireExclLock(lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (!go && std::chrono::steady_clock::now() < deadline) {
      MXUser_TimedWaitCondVarExclLock(lock, cond, kGenerousMs);
    }
    if (go) {
      ++woken;
    }
    MXUser_ReleaseExclLock(lock);
  };
  std::thread a(waiter), b(waiter), c(waiter);
  // A waiter that starts late sees go already true under the lock and skips waiting, so it is
  // still counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  MXUser_AcquireExclLock(lock);
  go = true;
  MXUser_BroadcastCondVar(cond);
  MXUser_ReleaseExclLock(lock);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(woken, 3);
  MXUser_DestroyCondVar(cond);
  MXUser_DestroyExclLock(lock);
}

}  // namespace
