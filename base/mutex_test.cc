// The annotated locks and guards at run time. Built with -Wthread-safety in the Clang
// check, so every use here is also one the analysis must accept; what it must refuse is
// in thread_safety_refusals.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/mutex_lock.h"
#include "base/mxuser.h"
#include "base/mxuser_lock_guard.h"
#include "base/thread_annotations.h"

namespace {

using std::chrono::milliseconds;

// A counter whose read-modify-write loses updates unless the lock really excludes.
class Counter {
 public:
  void Add() {
    MutexLock lock(mutex_);
    const int seen = value_;
    std::this_thread::yield();
    value_ = seen + 1;
  }
  int value() {
    MutexLock lock(mutex_);
    return value_;
  }

 private:
  Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
};

TEST(MutexTest, MutexLockExcludesOtherThreads) {
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) counter.Add();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.value(), 8000);
}

class Flag {
 public:
  void Set() {
    MutexLock lock(mutex_);
    set_ = true;
    cv_.SignalAll();
  }
  bool WaitFor(milliseconds timeout) {
    MutexLock lock(mutex_);
    return cv_.WaitFor(lock, timeout, [this]() REQUIRES(mutex_) { return set_; });
  }
  bool WaitLoop() {
    MutexLock lock(mutex_);
    while (!set_) cv_.Wait(lock);
    return set_;
  }
  // Gives the lock back while it sleeps, as a caller does around a blocking call.
  bool CheckAroundUnlockedSleep() {
    MutexLock lock(mutex_);
    const bool before = set_;
    lock.Unlock();
    std::this_thread::sleep_for(milliseconds(1));
    lock.Lock();
    return before || set_;
  }
  bool TryPeek() {
    if (!mutex_.TryLock()) return false;
    const bool value = set_;
    mutex_.Unlock();
    return value;
  }

 private:
  Mutex mutex_;
  CondVar cv_;
  bool set_ GUARDED_BY(mutex_) = false;
};

TEST(MutexTest, CondVarWaitsUntilSignalledOrTimedOut) {
  Flag flag;
  EXPECT_FALSE(flag.WaitFor(milliseconds(20)));  // nobody sets it
  EXPECT_FALSE(flag.CheckAroundUnlockedSleep());
  EXPECT_FALSE(flag.TryPeek());
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    flag.Set();
  });
  EXPECT_TRUE(flag.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(flag.WaitLoop());
  EXPECT_TRUE(flag.TryPeek());
  setter.join();
}

class Rooms {
 public:
  Rooms()
      : excl_(MXUser_CreateExclLock("roomLock", 0)), rec_(MXUser_CreateRecLock("queueLock", 0)) {}
  ~Rooms() {
    MXUser_DestroyExclLock(excl_);
    MXUser_DestroyRecLock(rec_);
  }
  void Add() {
    ExclLockGuard guard(excl_);
    const int seen = rooms_;
    std::this_thread::yield();
    rooms_ = seen + 1;
  }
  int rooms() {
    ExclLockGuard guard(excl_);
    return rooms_;
  }
  // Releases early; the guard's destructor must not release a second time.
  int TakeAndRelease() {
    ExclLockGuard guard(excl_);
    const int value = rooms_;
    guard.Release();
    guard.Acquire();
    rooms_ = value;
    guard.Release();
    return value;
  }
  void Queue() {
    RecLockGuard guard(rec_);
    ++queued_;
    QueueAgain();  // the holder takes the recursive lock again in a nested call
  }
  void QueueAgain() {
    RecLockGuard guard(rec_);
    ++queued_;
    EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(rec_));
  }
  bool HeldHere() { return MXUser_IsCurThreadHoldingRecLock(rec_); }
  int queued() {
    RecLockGuard guard(rec_);
    return queued_;
  }

 private:
  MXUserExclLock* const excl_;
  MXUserRecLock* const rec_;
  int rooms_ GUARDED_BY(excl_) = 0;
  int queued_ GUARDED_BY(rec_) = 0;
};

TEST(MXUserLockGuardTest, GuardsExcludeReleaseOnceAndNest) {
  Rooms rooms;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) rooms.Add();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(rooms.rooms(), 8000);
  EXPECT_EQ(rooms.TakeAndRelease(), 8000);
  // Released: another thread gets the lock at once.
  std::thread other([&] { EXPECT_EQ(rooms.rooms(), 8000); });
  other.join();

  rooms.Queue();
  EXPECT_EQ(rooms.queued(), 2);
  EXPECT_FALSE(rooms.HeldHere());  // every level was given back
}

}  // namespace
