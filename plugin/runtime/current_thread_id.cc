/*
 * Gives each thread an id on its first call: the next counter value times an odd factor taken from
 * the pid.
 */
#include "plugin/runtime/current_thread_id.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<uint32_t> thread_counter{0};

uint64_t ComputeThreadId() {
  // For example, the first thread of pid 0x12345 gets n = 1 and factor 2 * 0x2345 + 1 = 0x468B, so
  // its id is 0x468B.
  uint32_t n = thread_counter.fetch_add(1) + 1;
  uint64_t factor = 2 * (static_cast<uint64_t>(getpid()) & 0xFFFF) + 1;
  return static_cast<uint64_t>(n) * factor;
}

}  // namespace

uint64_t CurrentThreadId() {
  thread_local const uint64_t id = ComputeThreadId();
  return id;
}
