// A std::mutex that Clang's thread-safety analysis knows as a lock, for fields that were
// guarded by a plain std::mutex and a comment:
//
//   mutable Mutex stateMutex_;
//   bool started_ GUARDED_BY(stateMutex_) = false;
//   ...
//   MutexLock lock(stateMutex_);   // scoped; see mutex_lock.h
//   started_ = true;
//
// Waiting for a condition goes through the MutexLock: CondVar (cond_var.h), or a plain
// std::condition_variable on MutexLock::native(). Lock()/Unlock() are there for the rare
// hand-over that a scope cannot express; prefer MutexLock.
//
// Not recursive; same cost as std::mutex. Cannot be copied or moved.
#ifndef BASE_MUTEX_H_
#define BASE_MUTEX_H_

#include <mutex>

#include "base/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

#endif  // BASE_MUTEX_H_
