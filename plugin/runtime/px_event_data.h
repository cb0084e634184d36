// The state behind one or more PxEvent objects that share it.
//
// Heap-allocated and counted: every PxEvent sharing it and every wait in progress holds a
// reference, so a waiter can still read it after the last PxEvent closed it. Lock order:
// this mutex, then the multi-wait lock (a process-wide PxMutex under which every signalled
// flag changes and every waiter is examined).
#ifndef PLUGIN_RUNTIME_PX_EVENT_DATA_H_
#define PLUGIN_RUNTIME_PX_EVENT_DATA_H_

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "plugin/runtime/rc_object.h"

struct PxEventWaiter;

class PxEventData : public RCObject {
 public:
  PxEventData(bool auto_reset, bool signaled) : signaled_(signaled), auto_reset_(auto_reset) {}

 private:
  friend class PxEvent;

  std::mutex mu_;                 // guards waiters_; open_count_ changes under it too
  std::condition_variable cv_;    // wakes single waiters
  bool signaled_;                 // guarded by the multi-wait lock
  const bool auto_reset_;
  int64_t open_count_ = 1;        // written under mu_ and the multi-wait lock; 0 = closed
  std::list<PxEventWaiter*> waiters_;  // guarded by mu_; the waiters live on their stacks
};

#endif  // PLUGIN_RUNTIME_PX_EVENT_DATA_H_
