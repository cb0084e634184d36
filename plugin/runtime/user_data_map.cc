/*
 * Holds the one handle counter that every UserDataMap shares; the first number it returns is 1.
 */
#include "plugin/runtime/user_data_map.h"

#include <atomic>

#include "plugin/runtime/trace.h"

uint32_t NextUserDataHandleNumber() {
  static std::atomic<uint32_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void LogUserDataMapFull(const void* map) {
  PR_TRACE(kTraceError, "Registry 0x%p has no free handle\n", map);
}
