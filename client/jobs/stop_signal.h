// A one-way "stop now" for the printer workers, raised by the job processor when its
// tear-down has waited long enough.
//
// Everything a worker may block on (a write into lpr's pipe, waiting for lpr to end,
// reading its standard error, waiting for decompression room) either polls fd() beside
// its own descriptor or checks raised() after each wake-up, so that a raised signal
// frees every worker within a bounded time whatever the local print system does.
//
// Thread safe: Raise, Reset and raised may be called from any thread. fd() is an eventfd
// that stays readable while the signal is raised; it lives as long as the object. Owned
// by the JobProcessor, which outlives its workers.
#ifndef CLIENT_JOBS_STOP_SIGNAL_H_
#define CLIENT_JOBS_STOP_SIGNAL_H_

#include <atomic>

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Raise();
  // Back to not raised (the next session).
  void Reset();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Readable while raised; -1 when no eventfd could be made (then only raised() tells).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> raised_{false};
  int fd_ = -1;
};

#endif  // CLIENT_JOBS_STOP_SIGNAL_H_
