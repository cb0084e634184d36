// A condition variable for a Mutex held through a MutexLock (std::condition_variable
// underneath, waits on the monotonic clock).
//
//   MutexLock lock(mutex_);
//   while (!done_) cv_.Wait(lock);                         // the analysis follows this
//   cv_.WaitFor(lock, timeout, [this]() REQUIRES(mutex_) { return done_; });
//
// A predicate that reads guarded fields carries REQUIRES(the mutex): the analysis does
// not know that the wait calls it with the lock held. Wake-ups may be spurious; the
// predicate forms loop for the caller. Thread safe, like std::condition_variable.
#ifndef BASE_COND_VAR_H_
#define BASE_COND_VAR_H_

#include <chrono>
#include <condition_variable>

#include "base/mutex_lock.h"

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

  // Releases the lock while waiting; holds it again on return.
  void Wait(MutexLock& lock) { cv_.wait(lock.native()); }
  template <class Predicate>
  void Wait(MutexLock& lock, Predicate done) {
    cv_.wait(lock.native(), done);
  }
  // False when the time ran out.
  bool WaitFor(MutexLock& lock, std::chrono::nanoseconds timeout) {
    return cv_.wait_for(lock.native(), timeout) == std::cv_status::no_timeout;
  }
  // The predicate's last value: false when the time ran out before it held.
  template <class Predicate>
  bool WaitFor(MutexLock& lock, std::chrono::nanoseconds timeout, Predicate done) {
    return cv_.wait_for(lock.native(), timeout, done);
  }
  template <class Predicate>
  bool WaitUntil(MutexLock& lock, std::chrono::steady_clock::time_point deadline,
                 Predicate done) {
    return cv_.wait_until(lock.native(), deadline, done);
  }

 private:
  std::condition_variable cv_;
};

#endif  // BASE_COND_VAR_H_
