/*
 * Implements the PxTimer stopwatch. GetTimerCount measures elapsed ticks from start_, frozen at
 * paused_at_ while paused, then applies the mode. The millisecond and second readers convert a
 * kRead count using the derived class's frequency.
 */
#include "plugin/runtime/px_timer.h"

int64_t PxTimer::GetTimerCount(PxTimerMode mode, int64_t now) {
  // An explicit tick of 0 cannot be passed; 0 always means read the clock.
  if (now == 0) now = GetTimerNow();
  if (now < 0) return -1;
  const bool paused = paused_at_ != 0;
  // For example, start 100 and paused at 150 gives 50 at any later now.
  const int64_t elapsed = (paused ? paused_at_ : now) - start_;
  switch (mode) {
    case PxTimerMode::kRead:
      break;
    case PxTimerMode::kRestart:
      start_ = now;
      if (paused) paused_at_ = now;
      break;
    case PxTimerMode::kResume:
      if (paused) {
        // The start moves forward by the paused span. Start 1000, paused at 2000, resumed at 2000
        // + 1 s gives a start of 1000 + 1 s, so the count at 3000 + 1 s is 2000.
        start_ += now - paused_at_;
        paused_at_ = 0;
      }
      break;
    case PxTimerMode::kPause:
      if (!paused) paused_at_ = now;
      break;
    case PxTimerMode::kRestartRunning:
      start_ = now;
      paused_at_ = 0;
      break;
    case PxTimerMode::kRestartPaused:
      start_ = now;
      paused_at_ = now;
      break;
  }
  return elapsed;
}

int64_t PxTimer::GetElapsedMs() {
  const int64_t ticks = GetTimerCount(PxTimerMode::kRead);
  const int64_t frequency = GetTimerFrequency();
  if (ticks < 0 || frequency <= 0) return -1;
  // Split to keep ticks * 1000 from overflowing on long-running timers.
  return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

double PxTimer::GetElapsedSeconds() {
  const int64_t ticks = GetTimerCount(PxTimerMode::kRead);
  const int64_t frequency = GetTimerFrequency();
  if (ticks < 0 || frequency <= 0) return -1.0;
  return static_cast<double>(ticks) / static_cast<double>(frequency);
}
