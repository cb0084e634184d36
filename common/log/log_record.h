// LogRecord: the fixed-size header that travels with every message.
//
// A record is plain data (trivially copyable): it is built on the logging thread's
// stack, stored byte for byte in record rings and read back later, so a message waiting
// in a ring keeps the time it was logged at.
#ifndef COMMON_LOG_LOG_RECORD_H_
#define COMMON_LOG_LOG_RECORD_H_

#include <cstdint>
#include <type_traits>

constexpr int kLogThreadNameMax = 31;
constexpr int kLogOpIdMax = 32;
// Shown when the logging thread has no name.
inline constexpr char kLogUnknownThreadName[] = "*UNKNOWN*";

struct LogRecord {
  int16_t level;       // the message's level (0-31); its row comes from the level table
  int16_t admit_file;  // the level pair that admitted the message
  int16_t admit_stderr;
  bool by_module;     // admitted by a module's pair rather than the global one
  bool continuation;  // second or later line of a multi-line message
  char thread_name[kLogThreadNameMax + 1];
  char op_id[kLogOpIdMax + 1];  // empty unless an op-ID provider filled it
  char time_text[20];           // "YYYY-mm-ddTHH:MM:SS" in UTC
  char ms_text[8];              // ".mmm"
  char zone_text[32];           // "Z", or "Z[+s.mmm]" for a stamp reused in a signal handler
};
static_assert(std::is_trivially_copyable_v<LogRecord>);

// Fills the level fields and the calling thread's name; clears op ID, time and flags.
void LogRecord_Init(LogRecord* record, int level, int admit_file, int admit_stderr, bool by_module);

// Sets the time texts from a wall-clock time in microseconds since the epoch.
void LogRecord_SetTime(LogRecord* record, uint64_t time_of_day_us);

#endif  // COMMON_LOG_LOG_RECORD_H_
