// Lock misuse that the Clang thread-safety analysis must refuse, one case per CASE value
// (check_thread_safety_refusals.cmake compiles each with -Wthread-safety -Werror and
// expects the diagnostic named in its table). CASE 0 is the correct use of the same
// pieces and must compile clean, so that a case cannot "fail" for an unrelated reason.
// Never linked into anything.
#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/mutex_lock.h"
#include "base/mxuser.h"
#include "base/mxuser_lock_guard.h"
#include "base/thread_annotations.h"

class Account {
 public:
  void Deposit(int amount) {
    MutexLock lock(mutex_);
#if CASE == 2
    lock.Unlock();  // writing after giving the lock back
#endif
    balance_ += amount;
  }
  int Balance() {
#if CASE != 1
    MutexLock lock(mutex_);
#endif
    return balance_;  // CASE 1: reading without the lock
  }
  void Audit() {
#if CASE != 3
    MutexLock lock(mutex_);
#endif
    AuditLocked();  // CASE 3: calling a REQUIRES function without the lock
  }
  void Report() {
#if CASE == 4
    MutexLock lock(mutex_);  // CASE 4: holding the lock its callee takes itself
#endif
    Notify();
  }
  void Wait() {
    MutexLock lock(mutex_);
    changed_.WaitFor(lock, std::chrono::milliseconds(1),
                     [this]() REQUIRES(mutex_) { return balance_ > 0; });
  }

 private:
  void AuditLocked() REQUIRES(mutex_) { balance_ += 0; }
  void Notify() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    changed_.SignalAll();
  }

  Mutex mutex_;
  CondVar changed_;
  int balance_ GUARDED_BY(mutex_) = 0;
};

class Rooms {
 public:
  void Add() {
    ExclLockGuard guard(lock_);
#if CASE == 5
    guard.Release();  // writing after an early release
#endif
    ++rooms_;
  }
  void Leak() {
    MXUser_AcquireExclLock(lock_);
    ++rooms_;
#if CASE != 6
    MXUser_ReleaseExclLock(lock_);  // CASE 6: still held when the function returns
#endif
  }
  void Fill() {
#if CASE != 7
    RecLockGuard guard(queue_lock_);
#endif
    *slots_ = 1;  // CASE 7: writing through a PT_GUARDED_BY pointer without the lock
  }

 private:
  MXUserExclLock* lock_ = nullptr;
  MXUserRecLock* queue_lock_ = nullptr;
  int rooms_ GUARDED_BY(lock_) = 0;
  int* slots_ PT_GUARDED_BY(queue_lock_) = nullptr;
};

int main() {
  Account account;
  account.Deposit(1);
  account.Audit();
  account.Report();
  account.Wait();
  Rooms rooms;
  rooms.Add();
  rooms.Leak();
  rooms.Fill();
  return account.Balance();
}
