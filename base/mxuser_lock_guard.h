// Holds a base-library lock for the lifetime of a scope: ExclLockGuard for an
// MXUserExclLock, RecLockGuard for an MXUserRecLock.
//
//   ExclLockGuard guard(roomLock_);  // fields GUARDED_BY(roomLock_) may be used now
//   ...
//   guard.Release();                 // optional: give it back before the scope ends
//
// The lock must exist (not null) and outlive the guard. A recursive lock's holder may
// take it again in a nested call; each guard gives back its own level. A guard belongs
// to the thread that made it; it cannot be copied or moved.
#ifndef BASE_MXUSER_LOCK_GUARD_H_
#define BASE_MXUSER_LOCK_GUARD_H_

#include "base/mxuser.h"
#include "base/thread_annotations.h"

template <class Lock, void (*AcquireLock)(Lock*), void (*ReleaseLock)(Lock*)>
class SCOPED_CAPABILITY MXUserLockGuard {
 public:
  explicit MXUserLockGuard(Lock* lock) ACQUIRE(lock) : lock_(lock) { AcquireLock(lock_); }
  ~MXUserLockGuard() RELEASE() {
    if (held_) {
      ReleaseLock(lock_);
    }
  }
  MXUserLockGuard(const MXUserLockGuard&) = delete;
  MXUserLockGuard& operator=(const MXUserLockGuard&) = delete;

  // Gives the lock back early; the destructor then leaves it alone.
  void Release() RELEASE() {
    held_ = false;
    ReleaseLock(lock_);
  }
  // Takes it again after Release().
  void Acquire() ACQUIRE() {
    AcquireLock(lock_);
    held_ = true;
  }

 private:
  Lock* const lock_;
  bool held_ = true;
};

using ExclLockGuard =
    MXUserLockGuard<MXUserExclLock, &MXUser_AcquireExclLock, &MXUser_ReleaseExclLock>;
using RecLockGuard = MXUserLockGuard<MXUserRecLock, &MXUser_AcquireRecLock, &MXUser_ReleaseRecLock>;

#endif  // BASE_MXUSER_LOCK_GUARD_H_
