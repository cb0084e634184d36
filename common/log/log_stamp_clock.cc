// LogStampClock: puts the time texts into records.
#include "common/log/log_stamp_clock.h"

#include <cstdio>
#include <cstring>

#include "base/hostinfo.h"

// The monotonic time is read in both branches. An ordinary stamp stores it as the base, and a
// signal-handler stamp measures from that base.
void LogStampClock::Stamp(LogRecord* record, bool in_signal_handler) {
  const uint64_t now_ns = Hostinfo_SystemTimerNS();
  if (!in_signal_handler) {
    LogRecord_SetTime(record, Hostinfo_GetTimeOfDayUS());
    // The copies fit exactly because the last_ arrays are sized from LogRecord's fields.
    memcpy(last_time_, record->time_text, sizeof(last_time_));
    memcpy(last_ms_, record->ms_text, sizeof(last_ms_));
    last_ns_ = now_ns;
    have_last_ = true;
    return;
  }
  // Without an ordinary stamp yet, the signal stamp shows an all-zero time, and its elapsed part
  // counts from last_ns_ = 0.
  if (!have_last_) {
    snprintf(last_time_, sizeof(last_time_), "0000-00-00T00:00:00");
    snprintf(last_ms_, sizeof(last_ms_), ".000");
  }
  // Zero when the clock has not advanced. For example, 2,500,000,000 ns after the last stamp gives
  // 2500 ms and "Z[+2.500]".
  const uint64_t elapsed_ms = now_ns > last_ns_ ? (now_ns - last_ns_) / 1000000 : 0;
  memcpy(record->time_text, last_time_, sizeof(record->time_text));
  memcpy(record->ms_text, last_ms_, sizeof(record->ms_text));
  snprintf(record->zone_text, sizeof(record->zone_text), "Z[+%llu.%03u]",
           static_cast<unsigned long long>(elapsed_ms / 1000),
           static_cast<unsigned>(elapsed_ms % 1000));
}

// After this, the next signal-handler stamp uses the all-zero placeholder again.
void LogStampClock::Reset() {
  have_last_ = false;
  last_ns_ = 0;
  last_time_[0] = '\0';
  last_ms_[0] = '\0';
}
