/*
 * Formats messages and hands them to a logger one at a time, under a process-wide PxMutex. A
 * thread-local flag, set for the whole call, drops any nested log call from the same thread, so a
 * logger that logs neither recurses nor deadlocks.
 */
#include "plugin/runtime/trace_sink.h"

#include <cstdio>

#include "base/unload_hooks.h"
#include "plugin/runtime/logger_manager.h"
#include "plugin/runtime/px_mutex.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/rc_ptr.h"

namespace {

// Longer messages are cut by vsnprintf to 4,095 characters plus the terminator.
constexpr size_t kMaxMessage = 4096;

thread_local bool inside_log_call = false;

// Serialises hand-overs to loggers. Never destroyed: threads may log during process exit.
// The library frees it at unload (base/unload_hooks.h).
PxMutex& TraceLock() {
  static PxMutex* lock = [] {
    auto* created = new PxMutex(false, "traceLock");
    UnloadHooks_Register([](void* object) { delete static_cast<PxMutex*>(object); }, created);
    return created;
  }();
  return *lock;
}

}  // namespace

void TraceSinkWriteV(Logger* logger, const char* function_name, int level, const char* format,
                     va_list args) {
  if (inside_log_call) return;
  // Set before the lock is taken, so logging raised by PxMutex itself during this call is dropped
  // too.
  inside_log_call = true;
  {
    PxMutexGuard guard(TraceLock());
    RCPtr<Logger> target = logger;
    if (!target) target = LoggerManager::Instance().GetDefaultLogger();
    if (target) {
      char message[kMaxMessage];
      vsnprintf(message, sizeof(message), format, args);
      target->Write(function_name != nullptr ? function_name : "", level, message);
    }
  }
  inside_log_call = false;
}

void TraceSinkWrite(Logger* logger, const char* function_name, int level, const char* format,
                    ...) {
  va_list args;
  va_start(args, format);
  TraceSinkWriteV(logger, function_name, level, format, args);
  va_end(args);
}
