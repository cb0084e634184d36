// The table of log levels: number, name and the two-letter designator of the line prefix.
//
// Constant data, shared by every thread; nothing here takes a lock or allocates.
#ifndef COMMON_LOG_LOG_LEVEL_TABLE_H_
#define COMMON_LOG_LOG_LEVEL_TABLE_H_

#include <cstddef>

struct LogLevelRow {
  int number;
  const char* name;
  const char* designator;
};

constexpr int kLogLevelCount = 24;
// The level that lets nothing pass ("none").
constexpr int kLogLevelNone = -1;
// Rows are printed with this row when the number is outside the table.
constexpr int kLogLevelFallbackRow = 5;

// The row of a level number; numbers outside 0-23 give the row of level 5.
const LogLevelRow& LogLevel_Row(int level);

// Looks a level up by name, ignoring case; "none" gives -1. False for an unknown name
// (and for null), leaving *level untouched.
bool LogLevel_FromName(const char* name, int* level);

#endif  // COMMON_LOG_LOG_LEVEL_TABLE_H_
