// Process-wide holder of the trace facade's optional default logger.
//
// Created on first use only: the facade asks for it only after a level gate has passed,
// so in the product (level 0, no logger) it never exists. Never destroyed, so threads that
// log during process exit still find it.
#ifndef PLUGIN_RUNTIME_LOGGER_MANAGER_H_
#define PLUGIN_RUNTIME_LOGGER_MANAGER_H_

#include "plugin/runtime/logger.h"
#include "plugin/runtime/px_mutex.h"
#include "plugin/runtime/rc_ptr.h"

class LoggerManager {
 public:
  static LoggerManager& Instance();
  // True once Instance() has been called; lets tests check that the gate kept it away.
  static bool IsCreated();

  RCPtr<Logger> GetDefaultLogger();
  void SetDefaultLogger(RCPtr<Logger> logger);

  LoggerManager(const LoggerManager&) = delete;
  LoggerManager& operator=(const LoggerManager&) = delete;

 private:
  LoggerManager() = default;

  PxMutex lock_;                   // guards default_logger_
  RCPtr<Logger> default_logger_;
};

#endif  // PLUGIN_RUNTIME_LOGGER_MANAGER_H_
