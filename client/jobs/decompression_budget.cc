#include "client/jobs/decompression_budget.h"

#include <algorithm>

bool DecompressionBudget::Acquire(size_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A block larger than the whole budget waits until it is alone, then goes.
  room_.wait(lock, [&] {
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
    std::lock_guard<std::mutex> lock(mutex_);
    in_use_ -= std::min(bytes, in_use_);
  }
  room_.notify_all();
}

void DecompressionBudget::Abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
  }
  room_.notify_all();
}

void DecompressionBudget::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = false;
}

size_t DecompressionBudget::in_use() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_use_;
}

size_t DecompressionBudget::peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}
