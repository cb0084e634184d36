#include "plugin/runtime/logger_manager.h"

#include <atomic>
#include <utility>

#include "base/unload_hooks.h"
#include "plugin/runtime/px_mutex_guard.h"

namespace {

std::atomic<bool> created{false};

}  // namespace

LoggerManager& LoggerManager::Instance() {
  // Never destroyed: threads may log during process exit. The library frees it at unload
  // (base/unload_hooks.h).
  static LoggerManager* instance = [] {
    created.store(true);
    auto* manager = new LoggerManager();
    UnloadHooks_Register([](void* object) { delete static_cast<LoggerManager*>(object); },
                         manager);
    return manager;
  }();
  return *instance;
}

bool LoggerManager::IsCreated() { return created.load(); }

RCPtr<Logger> LoggerManager::GetDefaultLogger() {
  PxMutexGuard guard(lock_);
  return default_logger_;
}

void LoggerManager::SetDefaultLogger(RCPtr<Logger> logger) {
  RCPtr<Logger> old;  // released outside the lock
  PxMutexGuard guard(lock_);
  old = std::move(default_logger_);
  default_logger_ = std::move(logger);
}
