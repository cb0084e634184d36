// ThrottleState: the byte-rate throttle of one file output.
#include "common/log/throttle_state.h"

void ThrottleState::Configure(int64_t threshold, int32_t bytes_per_sec) {
  threshold_ = threshold;
  bytes_per_sec_ = bytes_per_sec;
}

void ThrottleState::Start(uint64_t bytes_so_far, uint64_t now_us) {
  total_ = bytes_so_far;
  total_at_check_ = bytes_so_far;
  check_time_us_ = now_us;
  throttled_ = false;
}

bool ThrottleState::Check(uint64_t length, uint64_t now_us, bool* changed) {
  const bool before = throttled_;
  // At -1, bytes are not counted at all.
  if (bytes_per_sec_ == kNeverThrottle) {
    throttled_ = false;
  } else {
    total_ += length;
    // The window start does not move while the total is below the threshold, so the first rate
    // after crossing it covers every byte since Start.
    if (total_ < static_cast<uint64_t>(threshold_)) {
      throttled_ = false;
    } else if (bytes_per_sec_ == 0) {
      throttled_ = true;
    } else {
      const uint64_t window = throttled_ ? kThrottledWindowUs : kWindowUs;
      // A clock that goes back gives 0 elapsed, which never reaches the window.
      const uint64_t elapsed = now_us > check_time_us_ ? now_us - check_time_us_ : 0;
      if (elapsed >= window) {
        // Bytes per second over the window: 30001 bytes in 5 s gives 6000. Only a rate above the
        // limit throttles.
        const uint64_t rate = (total_ - total_at_check_) * 1000000 / elapsed;
        check_time_us_ = now_us;
        total_at_check_ = total_;
        throttled_ = rate > static_cast<uint64_t>(bytes_per_sec_);
      }
    }
  }
  *changed = throttled_ != before;
  return throttled_;
}
