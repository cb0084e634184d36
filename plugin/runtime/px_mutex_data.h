// The state behind a PxMutex: a timed, recursive, owner-tracking lock.
//
// Shared (through RCPtr) by the PxMutex that created it; heap-allocated and counted. The
// owner is recorded as the owner's CurrentThreadId (0 when free), which also names it in
// the deadlock warning. Built on a plain mutex and a condition variable waited on with
// monotonic deadlines.
#ifndef PLUGIN_RUNTIME_PX_MUTEX_DATA_H_
#define PLUGIN_RUNTIME_PX_MUTEX_DATA_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "plugin/runtime/rc_object.h"

class PxMutexData : public RCObject {
 public:
  PxMutexData() = default;

 private:
  friend class PxMutex;

  std::mutex mu_;                 // guards owner_id_ and recursion_
  std::condition_variable freed_;  // signalled when the lock becomes free
  uint64_t owner_id_ = 0;         // CurrentThreadId of the owner, 0 when free
  int64_t recursion_ = 0;         // acquisitions by the owner not yet released
};

#endif  // PLUGIN_RUNTIME_PX_MUTEX_DATA_H_
