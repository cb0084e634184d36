// Pausable stopwatch over a tick source supplied by a derived class.
//
// Fields: start (ticks) and paused-at (ticks, 0 = running). Not thread safe: owned by one
// thread, or guarded by its owner's lock.
#ifndef PLUGIN_RUNTIME_PX_TIMER_H_
#define PLUGIN_RUNTIME_PX_TIMER_H_

#include <cstdint>

// What GetTimerCount does after reading the elapsed ticks.
enum class PxTimerMode : int {
  kRead = 0,            // nothing
  kRestart = 1,         // start = now; a paused timer stays paused at 0 elapsed
  kResume = 2,          // if paused: the paused time is skipped and the timer runs again
  kPause = 3,           // if running: paused-at = now
  kRestartRunning = 4,  // start = now, running
  kRestartPaused = 5,   // start = paused-at = now
};

class PxTimer {
 public:
  PxTimer() = default;
  // Virtual operations, in this order: destructor, GetTimerNow, GetTimerFrequency.
  virtual ~PxTimer() = default;
  // Current ticks, -1 when the clock fails.
  virtual int64_t GetTimerNow() = 0;
  // Ticks per second, -1 when the clock fails.
  virtual int64_t GetTimerFrequency() = 0;

  // Elapsed ticks as they were before the mode is applied (now == 0 reads the clock);
  // -1, with nothing changed, when the clock fails.
  int64_t GetTimerCount(PxTimerMode mode, int64_t now = 0);

  // Convenience readers of the elapsed time (mode kRead).
  int64_t GetElapsedMs();
  double GetElapsedSeconds();

  bool IsPaused() const { return paused_at_ != 0; }

 private:
  int64_t start_ = 0;
  int64_t paused_at_ = 0;  // 0 = running
};

#endif  // PLUGIN_RUNTIME_PX_TIMER_H_
