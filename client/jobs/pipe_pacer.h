// PipePacer: how long a writer whose pipe is full waits before it looks for room again.
//
// lpr reads its standard input 8 KiB at a time. When it reads slower than the job's data
// arrives, the pipe into it is full, and a writer that waits for room the usual way is
// woken by every one of those reads, writes 8 KiB and sleeps again: a wake-up, a poll
// and two writes for every 8 KiB of the job. Pausing instead until lpr has read about
// half of the pipe, then filling it again, costs one wake-up per half pipe.
//
// The pause comes from the rate at which the reader took bytes during the pauses before
// (Observe): half the pipe's capacity at that rate, within [kMinPause, kMaxPause]. A
// pipe found empty after a pause means the reader waited on us: the next pause is at
// most half as long. A reader that took nothing doubles it (up to kMaxPause).
//
// Pure arithmetic, no clock and no system call; owned by one writer (one thread).
#ifndef CLIENT_JOBS_PIPE_PACER_H_
#define CLIENT_JOBS_PIPE_PACER_H_

#include <chrono>
#include <cstddef>

class PipePacer {
 public:
  using Duration = std::chrono::microseconds;
  static constexpr Duration kFirstPause{500};
  static constexpr Duration kMinPause{200};
  static constexpr Duration kMaxPause{20000};

  explicit PipePacer(size_t capacity) : capacity_(capacity) {}

  // How long to wait, the pipe being full, before waiting for room in it.
  Duration pause() const { return pause_; }
  // After waiting `slept`, the reader had taken `drained` bytes; `emptied` when the pipe
  // held nothing any more.
  void Observe(size_t drained, Duration slept, bool emptied);

 private:
  size_t capacity_;
  Duration pause_ = kFirstPause;
};

#endif  // CLIENT_JOBS_PIPE_PACER_H_
