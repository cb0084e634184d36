// The table of log levels.
#include "common/log/log_level_table.h"

#include <strings.h>

namespace {

// Row i holds level i, so LogLevel_Row can index by number.
constexpr LogLevelRow kRows[kLogLevelCount] = {
    {0, "audit", "No"},    {1, "panic", "Cr"},    {2, "error", "Er"},    {3, "warning", "Wa"},
    {4, "notice", "No"},   {5, "info", "In"},     {6, "verbose", "In"},  {7, "trivia", "In"},
    {8, "debug", "Db"},    {9, "debug1", "Db"},   {10, "debug2", "Db"},  {11, "debug3", "Db"},
    {12, "debug4", "Db"},  {13, "debug5", "Db"},  {14, "debug6", "Db"},  {15, "debug7", "Db"},
    {16, "debug8", "Db"},  {17, "debug9", "Db"},  {18, "debug10", "Db"}, {19, "debug11", "Db"},
    {20, "debug12", "Db"}, {21, "debug13", "Db"}, {22, "debug14", "Db"}, {23, "debug15", "Db"},
};

}  // namespace

// Out-of-range numbers, including the -1 of "none", map to fallback row 5 (info) and so never read
// outside the array.
const LogLevelRow& LogLevel_Row(int level) {
  if (level < 0 || level >= kLogLevelCount) {
    return kRows[kLogLevelFallbackRow];
  }
  return kRows[level];
}

bool LogLevel_FromName(const char* name, int* level) {
  if (name == nullptr) {
    return false;
  }
  // "none" is checked before the table because it has no row; it writes -1.
  if (strcasecmp(name, "none") == 0) {
    *level = kLogLevelNone;
    return true;
  }
  // A linear, case-blind scan; *level is written only on a match.
  for (const LogLevelRow& row : kRows) {
    if (strcasecmp(name, row.name) == 0) {
      *level = row.number;
      return true;
    }
  }
  return false;
}
