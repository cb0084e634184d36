// The prefix of every line of a log file: time stamp, level designator, thread name and
// op ID, each followed by one blank, as the output's flags select.
//
// For example "2024-05-06T09:30:15.042Z In(05) redirClient ". Pure function of the
// record and the flags.
#ifndef COMMON_LOG_LOG_LINE_PREFIX_H_
#define COMMON_LOG_LOG_LINE_PREFIX_H_

#include <cstddef>

#include "common/log/log_record.h"

struct LogLinePrefixFlags {
  bool use_time_stamps = true;
  bool use_milliseconds = true;
  bool use_level_designator = true;
  bool use_thread_name = true;
  bool use_op_id = false;
};

constexpr size_t kLogLinePrefixMax = 160;

// Writes the terminated prefix into buf (size bytes, at most kLogLinePrefixMax are
// needed) and returns its length.
size_t LogLinePrefix_Build(const LogRecord& record, const LogLinePrefixFlags& flags, char* buf,
                           size_t size);

#endif  // COMMON_LOG_LOG_LINE_PREFIX_H_
