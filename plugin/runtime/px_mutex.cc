/*
 * Implements PxMutex on top of PxMutexData. Acquire records the caller's CurrentThreadId as owner
 * with a count of 1, or only raises the count when the caller already owns the lock. Release
 * lowers the count and frees the lock at zero, then wakes one waiter. Every wait is a
 * condition-variable wait with a monotonic deadline. An unlimited acquire first waits up to the
 * process-wide warning threshold, traces one warning, then waits with no limit.
 */
#include "plugin/runtime/px_mutex.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "plugin/runtime/current_thread_id.h"
#include "plugin/runtime/trace.h"

namespace {

// Atomic so that SetDeadlockWarningMs may run while other threads are acquiring; those acquires
// only read the number, so a relaxed load is enough.
std::atomic<uint32_t> deadlock_warning_ms{PxMutex::kDefaultDeadlockWarningMs};

}  // namespace

PxMutex::PxMutex(bool initially_acquired, const char* /*name*/) : data_(new PxMutexData) {
  // The constructing thread becomes the owner with a recursion count of 1, so it must call Release
  // once.
  if (initially_acquired) Acquire(kPxInfinite);
}

PxMutex::~PxMutex() = default;

uint32_t PxMutex::SetDeadlockWarningMs(uint32_t ms) { return deadlock_warning_ms.exchange(ms); }

bool PxMutex::Acquire(uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  PxMutexData& d = *data_;
  const uint64_t me = CurrentThreadId();
  std::unique_lock<std::mutex> lock(d.mu_);
  // Owner 0 means free; re-entry by the owner never waits, even when the timeout is 0.
  if (d.owner_id_ == me) {
    ++d.recursion_;
    return true;
  }
  if (timeout_ms != kPxInfinite) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The predicate absorbs spurious wakeups; on timeout the function returns false and the lock
    // state is unchanged.
    if (!d.freed_.wait_until(lock, deadline, [&d] { return d.owner_id_ == 0; })) return false;
  } else {
    const auto warn_at =
        Clock::now() + std::chrono::milliseconds(deadlock_warning_ms.load(std::memory_order_relaxed));
    if (!d.freed_.wait_until(lock, warn_at, [&d] { return d.owner_id_ == 0; })) {
      // Read before unlocking, so the warning names the thread that held the lock when the
      // threshold passed.
      const uint64_t holder = d.owner_id_;
      // Log without our own lock: the logger path takes other locks.
      lock.unlock();
      PR_TRACE(kTraceWarn, "Possible deadlock trying to acquire lock 0x%p held by thread 0x%08lX",
               static_cast<void*>(this), static_cast<unsigned long>(holder));
      lock.lock();
      d.freed_.wait(lock, [&d] { return d.owner_id_ == 0; });
    }
  }
  d.owner_id_ = me;
  d.recursion_ = 1;
  return true;
}

bool PxMutex::Release() {
  PxMutexData& d = *data_;
  {
    std::lock_guard<std::mutex> lock(d.mu_);
    if (d.owner_id_ != CurrentThreadId() || d.recursion_ <= 0) return false;
    // A nested release keeps ownership and wakes nobody.
    if (--d.recursion_ > 0) return true;
    d.owner_id_ = 0;
  }
  // Notified after the guard is gone; one waiter is enough because only one thread can take the
  // freed lock.
  d.freed_.notify_one();
  return true;
}

bool PxMutex::IsOwnedByCurrentThread() const {
  PxMutexData& d = *data_;
  std::lock_guard<std::mutex> lock(d.mu_);
  return d.owner_id_ == CurrentThreadId();
}
