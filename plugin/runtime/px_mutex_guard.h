// Scope guard: acquires a PxMutex without a time limit and releases it on scope exit.
// Lives on the stack of the thread that owns the lock; the mutex must outlive it.
#ifndef PLUGIN_RUNTIME_PX_MUTEX_GUARD_H_
#define PLUGIN_RUNTIME_PX_MUTEX_GUARD_H_

#include "plugin/runtime/px_mutex.h"

class PxMutexGuard {
 public:
  explicit PxMutexGuard(PxMutex& mutex) : mutex_(mutex) { mutex_.Acquire(kPxInfinite); }
  ~PxMutexGuard() { mutex_.Release(); }
  PxMutexGuard(const PxMutexGuard&) = delete;
  PxMutexGuard& operator=(const PxMutexGuard&) = delete;

 private:
  PxMutex& mutex_;
};

#endif  // PLUGIN_RUNTIME_PX_MUTEX_GUARD_H_
