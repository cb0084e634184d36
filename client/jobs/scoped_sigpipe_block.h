// Keeps SIGPIPE from ending the process while the calling thread writes into a job's
// pipe: while an object lives, SIGPIPE is blocked for this thread, so a write into a
// pipe whose reader (lpr) has gone fails with EPIPE instead. A SIGPIPE left pending by
// such a write is taken back before the old signal mask returns.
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
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~ScopedSigpipeBlock() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{0, 0};
      sigtimedwait(&sigpipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
};

#endif  // CLIENT_JOBS_SCOPED_SIGPIPE_BLOCK_H_
