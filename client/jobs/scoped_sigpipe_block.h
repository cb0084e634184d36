// Keeps SIGPIPE from ending the process while the calling thread writes into a job's
// pipe: while an object lives, SIGPIPE is blocked for this thread, so a write into a
// pipe whose reader (lpr) has gone fails with EPIPE instead. A SIGPIPE left pending by
// such a write is taken back before the old signal mask returns.
//
// A thread that writes into pipes all its life blocks SIGPIPE once (BlockForThisThread);
// the scoped blocks on that thread then cost no system call.
//
// Scoped to one thread: create and destroy it on the same thread, as a local object.
#ifndef CLIENT_JOBS_SCOPED_SIGPIPE_BLOCK_H_
#define CLIENT_JOBS_SCOPED_SIGPIPE_BLOCK_H_

#include <pthread.h>
#include <signal.h>
#include <time.h>

class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    if (blocked_for_thread_) {
      return;
    }
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~ScopedSigpipeBlock() {
    if (blocked_for_thread_) {
      return;
    }
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{0, 0};
      sigtimedwait(&sigpipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

  // Blocks SIGPIPE for the rest of the calling thread's life. A SIGPIPE raised by its
  // writes then stays pending, never delivered, and goes with the thread.
  static void BlockForThisThread() {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr) == 0) {
      blocked_for_thread_ = true;
    }
  }

 private:
  static inline thread_local bool blocked_for_thread_ = false;

  sigset_t sigpipe_;
  sigset_t previous_;
};

#endif  // CLIENT_JOBS_SCOPED_SIGPIPE_BLOCK_H_
