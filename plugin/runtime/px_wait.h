// Timeouts and results shared by PxMutex and PxEvent waits.
#ifndef PLUGIN_RUNTIME_PX_WAIT_H_
#define PLUGIN_RUNTIME_PX_WAIT_H_

#include <cstdint>

// A timeout of this many milliseconds waits without a limit.
inline constexpr uint32_t kPxInfinite = 0xFFFFFFFFu;

// Results of PxEvent::Wait and PxEvent::WaitForEvents. WaitForEvents in any-mode returns
// the index of the event that satisfied the wait instead of kPxWaitSignaled.
inline constexpr int kPxWaitSignaled = 0;
inline constexpr int kPxWaitTimeout = -1;
inline constexpr int kPxWaitFailed = -2;  // an event is closed or has no data, or waiting failed

#endif  // PLUGIN_RUNTIME_PX_WAIT_H_
