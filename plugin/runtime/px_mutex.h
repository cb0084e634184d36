// Recursive, owner-tracking mutex of the plugin that warns about a probable deadlock.
//
// Recursion is per owner thread: a thread that acquired it n times releases it n times
// before another thread gets it; a thread that does not own it cannot release it. An
// unlimited acquire that has waited for the deadlock-warning threshold (30 s unless a test
// changes it) hands "Possible deadlock trying to acquire lock 0x%p held by thread 0x%08lX"
// to the trace facade at WARN level once, then keeps waiting without a limit.
//
// Any thread may use it. Usually a member or a static (never held by an RCPtr then); its
// PxMutexData lives as long as the PxMutex.
#ifndef PLUGIN_RUNTIME_PX_MUTEX_H_
#define PLUGIN_RUNTIME_PX_MUTEX_H_

#include <cstdint>

#include "plugin/runtime/px_mutex_data.h"
#include "plugin/runtime/px_wait.h"
#include "plugin/runtime/rc_object.h"
#include "plugin/runtime/rc_ptr.h"

class PxMutex : public RCObject {
 public:
  static constexpr uint32_t kDefaultDeadlockWarningMs = 30000;

  // The name is accepted for the callers' documentation and not used.
  explicit PxMutex(bool initially_acquired = false, const char* name = nullptr);
  ~PxMutex() override;

  // timeout_ms == kPxInfinite waits without a limit (and never fails); otherwise false
  // when the lock was not obtained before the monotonic deadline.
  bool Acquire(uint32_t timeout_ms = kPxInfinite);
  // True only for the owner; a release by another thread changes nothing.
  bool Release();

  // True when the calling thread owns the mutex.
  bool IsOwnedByCurrentThread() const;

  // How long an unlimited acquire waits before it warns; returns the previous value.
  // Process wide; tests shorten it instead of waiting 30 seconds.
  static uint32_t SetDeadlockWarningMs(uint32_t ms);

 private:
  RCPtr<PxMutexData> data_;
};

#endif  // PLUGIN_RUNTIME_PX_MUTEX_H_
