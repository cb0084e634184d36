// PxTimer over the monotonic clock, started (running) at construction.
// Not thread safe; owned by one thread or guarded by its owner's lock.
#ifndef PLUGIN_RUNTIME_PX_ELAPSED_TIMER_H_
#define PLUGIN_RUNTIME_PX_ELAPSED_TIMER_H_

#include <cstdint>

#include "plugin/runtime/px_timer.h"

class PxElapsedTimer : public PxTimer {
 public:
  PxElapsedTimer();

  // Monotonic clock in units of its resolution; -1 (logged) when the clock fails.
  int64_t GetTimerNow() override;
  // 10^9 / resolution in nanoseconds (1 when the resolution is a second or more).
  int64_t GetTimerFrequency() override;
};

#endif  // PLUGIN_RUNTIME_PX_ELAPSED_TIMER_H_
