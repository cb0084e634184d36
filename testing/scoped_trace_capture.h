// Test scope that makes the trace facade observable: installs a RecordingLogger as the
// default logger and raises the process log level; restores both on destruction.
// Lives on the test thread's stack.
#ifndef TESTING_SCOPED_TRACE_CAPTURE_H_
#define TESTING_SCOPED_TRACE_CAPTURE_H_

#include "plugin/runtime/logger_manager.h"
#include "plugin/runtime/rc_ptr.h"
#include "plugin/runtime/trace.h"
#include "testing/recording_logger.h"

class ScopedTraceCapture {
 public:
  explicit ScopedTraceCapture(int process_level = kTraceVerbose)
      : logger_(new RecordingLogger()),
        previous_level_(GetProcessLogLevel()),
        previous_logger_(LoggerManager::Instance().GetDefaultLogger()) {
    LoggerManager::Instance().SetDefaultLogger(logger_);
    SetProcessLogLevel(process_level);
  }
  ~ScopedTraceCapture() {
    SetProcessLogLevel(previous_level_);
    LoggerManager::Instance().SetDefaultLogger(previous_logger_);
  }
  ScopedTraceCapture(const ScopedTraceCapture&) = delete;
  ScopedTraceCapture& operator=(const ScopedTraceCapture&) = delete;

  RecordingLogger& logger() { return *logger_; }

 private:
  RCPtr<RecordingLogger> logger_;
  int previous_level_;
  RCPtr<Logger> previous_logger_;
};

#endif  // TESTING_SCOPED_TRACE_CAPTURE_H_
