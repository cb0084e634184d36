// Event with manual or automatic reset; waits for one event, or for any or all of several.
//
// An auto-reset event releases at most one waiter per Set and is cleared by that waiter; a
// manual-reset event releases every waiter and stays signalled until Reset. Copies share
// the state; the event closes when the last PxEvent sharing it is destroyed, and every
// wait in progress on it then ends with kPxWaitFailed.
//
// Any thread may Set, Reset and wait. The PxEvent object must outlive calls made on it;
// a wait in progress keeps only the shared state alive, so the object may be destroyed by
// another thread while the wait runs (that is how a waiter is closed out).
#ifndef PLUGIN_RUNTIME_PX_EVENT_H_
#define PLUGIN_RUNTIME_PX_EVENT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/runtime/px_event_data.h"
#include "plugin/runtime/px_wait.h"
#include "plugin/runtime/rc_object.h"
#include "plugin/runtime/rc_ptr.h"

struct PxWaiterGroup;

class PxEvent : public RCObject {
 public:
  PxEvent(bool manual_reset, bool initially_signaled);
  PxEvent(const PxEvent& other);  // shares the state and keeps it open
  PxEvent& operator=(const PxEvent&) = delete;
  ~PxEvent() override;             // closes the state when this is the last sharer

  // Signals the event, releasing waiters as described above. False when closed.
  bool Set();
  // Clears the signal. False when closed.
  bool Reset();

  // kPxWaitSignaled, kPxWaitTimeout, or kPxWaitFailed (closed, or closed while waiting).
  // timeout_ms == kPxInfinite waits without a limit.
  int Wait(uint32_t timeout_ms);

  // wait_all false: the index of the first signalled event in vector order (only that one
  // is consumed when auto-reset). wait_all true: 0 once every event is signalled at the same
  // time (each auto-reset one then consumed). kPxWaitTimeout on timeout; kPxWaitFailed when
  // the vector is empty, holds a null entry, or an event is or becomes closed.
  static int WaitForEvents(const std::vector<PxEvent*>& events, bool wait_all,
                           uint32_t timeout_ms);

  // Waits currently registered on the event; for diagnostics and tests.
  size_t WaiterCount() const;

 private:
  static bool EvaluateGroupLocked(PxWaiterGroup* group);
  static void WakeGroups(const std::vector<PxWaiterGroup*>& groups);

  RCPtr<PxEventData> data_;
};

#endif  // PLUGIN_RUNTIME_PX_EVENT_H_
