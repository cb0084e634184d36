// Level-gated logging facade of the channel framework and the runtime primitives.
//
// A message passes when its level is at most the process log level (0 at start). Messages
// go only to the LoggerManager's default logger. The product never installs a logger nor
// raises the level, so every call ends at the gate: nothing is formatted or written, no
// LoggerManager is created and no lock is taken. Callers test the gate before building any
// argument; PR_TRACE does that for them.
//
// Any thread may log. A log call made while the same thread is already inside one (a
// logger that logs, a lock warning raised while logging) is dropped.
#ifndef PLUGIN_RUNTIME_TRACE_H_
#define PLUGIN_RUNTIME_TRACE_H_

#include <atomic>

enum TraceLevel : int {
  kTraceAlways = 0,
  kTraceError = 1,
  kTraceWarn = 2,
  kTraceInfo = 3,
  kTraceDebug = 4,
  kTraceTrace = 5,
  kTraceVerbose = 6,
  kTraceNever = 7,
};

// One letter per level, indexed by level.
inline constexpr char kTraceLevelLetters[] = "AEWIDTVN";

// "ALWAYS" ... "NEVER"; "UNKNOWN" outside 0-7.
const char* TraceLevelName(int level);
// 'A' ... 'N'; '?' outside 0-7.
char TraceLevelLetter(int level);

namespace trace_internal {
extern std::atomic<int> process_log_level;
}  // namespace trace_internal

inline int GetProcessLogLevel() {
  return trace_internal::process_log_level.load(std::memory_order_relaxed);
}
// Nothing in the product calls this; tests raise the level to observe messages.
void SetProcessLogLevel(int level);

inline bool TraceLevelPasses(int level) { return level <= GetProcessLogLevel(); }

// Hands the formatted message to the default logger, when there is one, under the
// facade's lock. Call only after TraceLevelPasses(level).
void LogFormatted(const char* function_name, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Logs from the calling function when the level passes; arguments are evaluated only then.
#define PR_TRACE(level, ...)                                        \
  do {                                                              \
    if (TraceLevelPasses(level)) {                                  \
      LogFormatted(__PRETTY_FUNCTION__, (level), __VA_ARGS__);      \
    }                                                               \
  } while (0)

#endif  // PLUGIN_RUNTIME_TRACE_H_
