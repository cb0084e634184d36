// LogOutput: one destination of the log facility and its three operations.
//
// An output kind fills in the fields and the operations and keeps its own state behind
// `impl`. The facility calls `open` once, outside its lock, before the output joins the
// table; `write` always under the facility lock, one record and text at a time (one line
// at a time for per-line outputs, newline included); `free` after the output has left the
// table, outside the lock. The creator owns an output until Log_RegisterOutput accepts it;
// from then on the facility owns it and frees it at Log_Exit (Log_UnregisterOutput hands
// it back instead).
#ifndef COMMON_LOG_LOG_OUTPUT_H_
#define COMMON_LOG_LOG_OUTPUT_H_

#include <cstddef>
#include <cstdint>

#include "common/log/log_record.h"

// Type signatures of the output kinds the facility knows. Only the file output and the
// tests' in-memory capture (0x34567) are ever created here.
constexpr uint32_t kLogOutputFileSignature = 0x12345;
constexpr uint32_t kLogOutputSignature2 = 0x23456;
constexpr uint32_t kLogOutputSignature3 = 0x34567;
constexpr uint32_t kLogOutputSignature4 = 0x45678;
constexpr uint32_t kLogOutputSignature5 = 0x56789;

struct LogOutput {
  uint32_t signature = 0;
  const char* type_name = nullptr;
  bool per_line = false;
  int file_level = -1;    // -1: takes nothing
  int stderr_level = -1;  // -1: nothing to stderr on its behalf

  bool (*open)(LogOutput* output) = nullptr;
  void (*write)(LogOutput* output, const LogRecord& record, const char* text,
                size_t length) = nullptr;
  void (*free)(LogOutput* output) = nullptr;

  void* impl = nullptr;  // the output kind's own state
};

// Whether an output of kind `joining` may join a table that holds outputs of the kinds in
// `present`. Unknown kinds never join.
bool LogOutput_CanJoin(uint32_t joining, const uint32_t* present, size_t count);

#endif  // COMMON_LOG_LOG_OUTPUT_H_
