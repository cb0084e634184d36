#include "plugin/runtime/logger_manager.h"

#include <atomic>
#include <utility>

#include "plugin/runtime/px_mutex_guard.h"

namespace {

std::atomic<bool> created{false};

}  // namespace

LoggerManager& LoggerManager::Instance() {
  // Never destroyed: threads may log during process exit.
  static LoggerManager* instance = [] {
    created.store(true);
    return new LoggerManager();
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
