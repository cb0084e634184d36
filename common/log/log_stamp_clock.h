// LogStampClock: puts the time texts into records.
//
// An ordinary stamp reads the wall clock and remembers itself. Inside a signal handler
// the wall clock is not converted (that is not safe there): the last ordinary stamp is
// reused and followed by "[+s.mmm]", the time elapsed since it on the monotonic clock.
// Owned by the facility state and used under the facility lock.
#ifndef COMMON_LOG_LOG_STAMP_CLOCK_H_
#define COMMON_LOG_LOG_STAMP_CLOCK_H_

#include <cstdint>

#include "common/log/log_record.h"

class LogStampClock {
 public:
  void Stamp(LogRecord* record, bool in_signal_handler);
  void Reset();

 private:
  bool have_last_ = false;
  uint64_t last_ns_ = 0;  // monotonic time of the last ordinary stamp
  char last_time_[sizeof(LogRecord::time_text)] = {};
  char last_ms_[sizeof(LogRecord::ms_text)] = {};
};

#endif  // COMMON_LOG_LOG_STAMP_CLOCK_H_
