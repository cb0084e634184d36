// Process-unique id of the calling thread.
//
// Computed once per thread on first use and kept in thread-local storage: the value of a
// process-wide counter after an atomic increment (32 bits) times 2 * (pid & 0xFFFF) + 1.
// The factor is odd, so distinct counter values never collide. Printed with "0x%08lX".
#ifndef PLUGIN_RUNTIME_CURRENT_THREAD_ID_H_
#define PLUGIN_RUNTIME_CURRENT_THREAD_ID_H_

#include <cstdint>

uint64_t CurrentThreadId();

#endif  // PLUGIN_RUNTIME_CURRENT_THREAD_ID_H_
