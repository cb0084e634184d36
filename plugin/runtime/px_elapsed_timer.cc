/*
 * Reads CLOCK_MONOTONIC and expresses it in ticks of the clock's resolution, with the frequency as
 * ticks per second. Both methods query the resolution again on each call, and each logs and
 * returns -1 when a clock call fails.
 */
#include "plugin/runtime/px_elapsed_timer.h"

#include <time.h>

#include "plugin/runtime/trace.h"

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Resolution of the monotonic clock in nanoseconds, at least 1; -1 on failure.
int64_t ResolutionNanos() {
  timespec res{};
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
    PR_TRACE(kTraceError, "clock_getres() failed\n");
    return -1;
  }
  const int64_t nanos = static_cast<int64_t>(res.tv_sec) * kNanosPerSecond + res.tv_nsec;
  // A reported resolution of zero becomes 1, so the divisions below never divide by zero.
  return nanos > 0 ? nanos : 1;
}

}  // namespace

PxElapsedTimer::PxElapsedTimer() { GetTimerCount(PxTimerMode::kRestartRunning); }

int64_t PxElapsedTimer::GetTimerNow() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    PR_TRACE(kTraceError, "clock_gettime() failed\n");
    return -1;
  }
  const int64_t resolution = ResolutionNanos();
  if (resolution < 0) return -1;
  // With a 1 ns resolution, 5 s + 7 ns gives 5000000007 ticks, and the frequency is 10^9.
  return (static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec) / resolution;
}

int64_t PxElapsedTimer::GetTimerFrequency() {
  const int64_t resolution = ResolutionNanos();
  if (resolution < 0) return -1;
  return resolution >= kNanosPerSecond ? 1 : kNanosPerSecond / resolution;
}
