/*
 * Keeps the process log level and the level tables, and forwards each LogFormatted call to the
 * trace sink.
 */
#include "plugin/runtime/trace.h"

#include <cstdarg>
#include <cstdio>

#include "plugin/runtime/trace_sink.h"

namespace trace_internal {
std::atomic<int> process_log_level{0};
}  // namespace trace_internal

namespace {

constexpr const char* kLevelNames[] = {"ALWAYS", "ERROR",   "WARN",    "INFO",
                                       "DEBUG",  "TRACE",   "VERBOSE", "NEVER"};
constexpr int kLevelCount = sizeof(kLevelNames) / sizeof(kLevelNames[0]);
// The letter string's terminator is not a level, hence the -1; both tables must stay eight entries
// long.
static_assert(sizeof(kTraceLevelLetters) - 1 == kLevelCount);

}  // namespace

const char* TraceLevelName(int level) {
  return level >= 0 && level < kLevelCount ? kLevelNames[level] : "UNKNOWN";
}

char TraceLevelLetter(int level) {
  return level >= 0 && level < kLevelCount ? kTraceLevelLetters[level] : '?';
}

void SetProcessLogLevel(int level) {
  trace_internal::process_log_level.store(level, std::memory_order_relaxed);
}

void LogFormatted(const char* function_name, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A null logger makes the sink use the default logger, if one is set.
  TraceSinkWriteV(nullptr, function_name, level, format, args);
  va_end(args);
}
