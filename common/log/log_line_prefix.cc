// The prefix of every line of a log file.
#include "common/log/log_line_prefix.h"

#include <cstdio>

#include "common/log/log_level_table.h"

namespace {

// Appends formatted text, keeping *used within the buffer.
template <typename... Args>
void Append(char* buf, size_t size, size_t* used, const char* format, Args... args) {
  // Returns once only the terminator's byte is left. Since used never passes size - 1, this is the
  // full case, and it keeps size - *used from reaching zero.
  if (*used + 1 >= size) {
    return;
  }
  // snprintf returns the length it wanted, not the length it wrote.
  int n = snprintf(buf + *used, size - *used, format, args...);
  // A cut is counted as what fits. For example, size 10, used 5 and n 8 give used 9, with the
  // terminator at buf[9]. A negative n leaves used unchanged.
  if (n > 0) {
    *used += static_cast<size_t>(n) < size - *used ? static_cast<size_t>(n) : size - *used - 1;
  }
}

}  // namespace

size_t LogLinePrefix_Build(const LogRecord& record, const LogLinePrefixFlags& flags, char* buf,
                           size_t size) {
  // A zero-size buffer gets nothing, not even a terminator.
  if (size == 0) {
    return 0;
  }
  size_t used = 0;
  // Makes the result the empty string when every flag is off.
  buf[0] = '\0';
  if (flags.use_time_stamps) {
    // The milliseconds go between the seconds and the zone, as in "...:20" ".042" "Z".
    Append(buf, size, &used, "%s%s%s ", record.time_text,
           flags.use_milliseconds ? record.ms_text : "", record.zone_text);
  }
  if (flags.use_level_designator) {
    const LogLevelRow& row = LogLevel_Row(record.level);
    // "%02d" pads the level number, and "+" marks a continuation line, as in "Wa(03)+".
    Append(buf, size, &used, "%s(%02d)%s ", row.designator, row.number,
           record.continuation ? "+" : "");
  }
  if (flags.use_thread_name) {
    Append(buf, size, &used, "%s ", record.thread_name);
  }
  if (flags.use_op_id) {
    // An empty op ID prints as "-" so this part is never blank.
    Append(buf, size, &used, "%s ", record.op_id[0] != '\0' ? record.op_id : "-");
  }
  return used;
}
