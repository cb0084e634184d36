/*
 * Counts reserved bytes under one mutex; a condition variable wakes every waiter when Release or
 * Abort changes what they wait for.
 */
#include "client/jobs/decompression_budget.h"

#include <algorithm>

#include "base/mutex_lock.h"

bool DecompressionBudget::Acquire(size_t bytes) {
  MutexLock lock(mutex_);
  // A block larger than the whole budget waits until it is alone, then goes.
  room_.Wait(lock, [&]() REQUIRES(mutex_) {
    // With capacity 100 and 60 held, a request for 60 waits (120 > 100); a request for 500 waits
    // until nothing at all is held.
    return aborted_ || in_use_ == 0 || (in_use_ + bytes <= capacity_ && bytes <= capacity_);
  });
  if (aborted_) {
    return false;
  }
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return true;
}

void DecompressionBudget::Release(size_t bytes) {
  {
    MutexLock lock(mutex_);
    // Clamped at zero, so giving back more than is held cannot wrap the unsigned count.
    in_use_ -= std::min(bytes, in_use_);
  }
  room_.SignalAll();
}

void DecompressionBudget::Abort() {
  {
    MutexLock lock(mutex_);
    aborted_ = true;
  }
  room_.SignalAll();
}

void DecompressionBudget::Reset() {
  MutexLock lock(mutex_);
  // Only the abort flag is cleared; in_use_ and peak_ keep their values.
  aborted_ = false;
}

size_t DecompressionBudget::in_use() const {
  MutexLock lock(mutex_);
  return in_use_;
}

size_t DecompressionBudget::peak() const {
  MutexLock lock(mutex_);
  return peak_;
}
