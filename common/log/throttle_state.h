// ThrottleState: the byte-rate throttle of one file output.
//
// Once more than `threshold` bytes have been offered, the rate of the last window decides
// whether lines are written: above `bytes_per_sec` the output is throttled, and it is
// re-checked every 5 s while writing and every 60 s while throttled. A rate of -1 never
// throttles; 0 stops writing for good once the threshold is passed.
//
// Owned by its file output and used under the facility lock. The clock is passed in, so
// the decision is a pure function of the calls.
#ifndef COMMON_LOG_THROTTLE_STATE_H_
#define COMMON_LOG_THROTTLE_STATE_H_

#include <cstdint>

class ThrottleState {
 public:
  static constexpr int64_t kDefaultThreshold = 1000000;
  static constexpr int32_t kDefaultBytesPerSec = 1000;
  static constexpr int32_t kNeverThrottle = -1;
  static constexpr uint64_t kWindowUs = 5000000;
  static constexpr uint64_t kThrottledWindowUs = 60000000;

  ThrottleState() = default;

  void Configure(int64_t threshold, int32_t bytes_per_sec);
  // Starts counting at the file's size; the first rate window starts at now_us.
  void Start(uint64_t bytes_so_far, uint64_t now_us);

  // Offers a line of `length` bytes. Returns whether it is to be throttled; *changed
  // tells whether that differs from the previous line's state.
  bool Check(uint64_t length, uint64_t now_us, bool* changed);

  bool throttled() const { return throttled_; }
  int64_t threshold() const { return threshold_; }
  int32_t bytes_per_sec() const { return bytes_per_sec_; }

 private:
  int64_t threshold_ = kDefaultThreshold;
  int32_t bytes_per_sec_ = kDefaultBytesPerSec;
  uint64_t total_ = 0;
  uint64_t total_at_check_ = 0;
  uint64_t check_time_us_ = 0;
  bool throttled_ = false;
};

#endif  // COMMON_LOG_THROTTLE_STATE_H_
