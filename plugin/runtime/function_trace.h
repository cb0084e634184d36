// Scope object that announces entry to and exit from a function through the trace facade.
//
// On construction, when the level passes (the given logger's level if it is enabled, else
// the process log level) and a logger is at hand (the given one, else the default one) it
// logs "Enter\n" or "Enter - <text>". SetExitMessage records a result or failure for the
// destructor, which logs "Exit - <text>" (or the text alone when only the exit level
// passed), or "Exit\n" at the entry level. Its timer starts with the trace when the entry
// level passes; otherwise (the product's level 0) at the first call of timer(), so a trace
// whose level is off costs no clock reads. Lives on the stack of the traced function's
// thread.
#ifndef PLUGIN_RUNTIME_FUNCTION_TRACE_H_
#define PLUGIN_RUNTIME_FUNCTION_TRACE_H_

#include <cstddef>
#include <optional>

#include "plugin/runtime/logger.h"
#include "plugin/runtime/px_elapsed_timer.h"
#include "plugin/runtime/rc_ptr.h"

class FunctionTrace {
 public:
  static constexpr size_t kMaxText = 1024;

  FunctionTrace(int level, const char* function_name, const RCPtr<Logger>& logger = nullptr);
  FunctionTrace(int level, const char* function_name, const RCPtr<Logger>& logger,
                const char* format, ...) __attribute__((format(printf, 5, 6)));
  ~FunctionTrace();
  FunctionTrace(const FunctionTrace&) = delete;
  FunctionTrace& operator=(const FunctionTrace&) = delete;

  // Stores the text and level for the exit message when the level passes.
  void SetExitMessage(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  PxElapsedTimer& timer();

 private:
  bool Passes(int level) const;
  void Enter(const char* text);

  const char* function_name_;
  RCPtr<Logger> logger_;  // given, or the default one fetched when a level passed
  bool given_logger_enabled_;
  int entry_level_;
  int exit_level_;
  bool entry_logged_ = false;
  bool has_exit_text_ = false;
  char exit_text_[kMaxText];             // valid when has_exit_text_
  std::optional<PxElapsedTimer> timer_;  // started when the trace is live, else on demand
};

// Opens a FunctionTrace named by the calling function's full signature.
#define PR_FUNCTION_TRACE(var, level, ...) \
  FunctionTrace var((level), __PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)

#endif  // PLUGIN_RUNTIME_FUNCTION_TRACE_H_
