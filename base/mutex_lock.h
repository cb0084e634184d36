// Holds a Mutex for the lifetime of a scope (the annotated std::unique_lock).
//
//   MutexLock lock(mutex_);        // fields GUARDED_BY(mutex_) may be used now
//   lock.Unlock();                 // optional: give it back early (Lock() takes it again)
//
// Waits: CondVar::Wait(lock, ...) (cond_var.h), or a std::condition_variable on native().
// native() is for waiting only: locking or unlocking through it would hide that from the
// analysis. A predicate that reads guarded fields says so: [this]() REQUIRES(mutex_) {...}.
//
// Belongs to the thread that made it; cannot be copied or moved.
#ifndef BASE_MUTEX_LOCK_H_
#define BASE_MUTEX_LOCK_H_

#include <mutex>

#include "base/mutex.h"
#include "base/thread_annotations.h"

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

#endif  // BASE_MUTEX_LOCK_H_
