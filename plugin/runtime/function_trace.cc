/*
 * The constructors check the level with Passes and then call Enter, which starts the timer,
 * resolves the logger and logs the entry line. SetExitMessage stores the exit text and level. The
 * destructor chooses its exit line from entry_logged_ and has_exit_text_.
 */
#include "plugin/runtime/function_trace.h"

#include <cstdarg>
#include <cstdio>

#include "plugin/runtime/logger_manager.h"
#include "plugin/runtime/trace.h"
#include "plugin/runtime/trace_sink.h"

FunctionTrace::FunctionTrace(int level, const char* function_name, const RCPtr<Logger>& logger)
    : function_name_(function_name),
      logger_(logger),
      given_logger_enabled_(logger && logger->IsEnabled()),
      entry_level_(level),
      exit_level_(level) {
  Enter(nullptr);
}

FunctionTrace::FunctionTrace(int level, const char* function_name, const RCPtr<Logger>& logger,
                             const char* format, ...)
    : function_name_(function_name),
      logger_(logger),
      given_logger_enabled_(logger && logger->IsEnabled()),
      entry_level_(level),
      exit_level_(level) {
  // The text is formatted only when the level passes, so a trace that is switched off skips
  // vsnprintf. Enter applies the same check again.
  if (!Passes(level)) return;
  char text[kMaxText];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  Enter(text);
}

bool FunctionTrace::Passes(int level) const {
  // An enabled given logger's own level decides. Otherwise, including when the given logger is
  // disabled, the process trace level decides.
  return given_logger_enabled_ ? level <= logger_->GetLevel() : TraceLevelPasses(level);
}

PxElapsedTimer& FunctionTrace::timer() {
  if (!timer_) timer_.emplace();
  return *timer_;
}

void FunctionTrace::Enter(const char* text) {
  if (!Passes(entry_level_)) return;
  timer_.emplace();
  // The default logger is fetched only after the level check has passed, so a trace that is
  // switched off never creates the LoggerManager.
  if (!logger_) logger_ = LoggerManager::Instance().GetDefaultLogger();
  if (!logger_ || !logger_->IsEnabled()) return;
  entry_logged_ = true;
  if (text == nullptr || text[0] == '\0') {
    TraceSinkWrite(logger_.get(), function_name_, entry_level_, "Enter\n");
  } else {
    TraceSinkWrite(logger_.get(), function_name_, entry_level_, "Enter - %s", text);
  }
}

void FunctionTrace::SetExitMessage(int level, const char* format, ...) {
  if (!Passes(level)) return;
  va_list args;
  va_start(args, format);
  vsnprintf(exit_text_, sizeof(exit_text_), format, args);
  va_end(args);
  exit_level_ = level;
  has_exit_text_ = true;
  // The entry level may not have passed, so no logger was fetched yet.
  if (!logger_) logger_ = LoggerManager::Instance().GetDefaultLogger();
}

FunctionTrace::~FunctionTrace() {
  if (!logger_ || !logger_->IsEnabled()) return;
  if (has_exit_text_) {
    if (entry_logged_) {
      TraceSinkWrite(logger_.get(), function_name_, exit_level_, "Exit - %s", exit_text_);
    } else {
      // Enter was not logged, so the exit text is written alone, without the "Exit - " prefix.
      TraceSinkWrite(logger_.get(), function_name_, exit_level_, "%s", exit_text_);
    }
  } else if (entry_logged_ || Passes(entry_level_)) {
    TraceSinkWrite(logger_.get(), function_name_, entry_level_, "Exit\n");
  }
}
