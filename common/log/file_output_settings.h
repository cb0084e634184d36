// FileOutputSettings: the "log." settings of a file output, resolved and validated.
//
// Read once when the output is created; values outside their range are corrected, each
// correction logged as a warning. Plain data owned by its file output.
#ifndef COMMON_LOG_FILE_OUTPUT_SETTINGS_H_
#define COMMON_LOG_FILE_OUTPUT_SETTINGS_H_

#include <cstdint>

#include "common/log/log_config_lookup.h"

struct FileOutputSettings {
  static constexpr int32_t kDefaultKeepOld = 3;
  static constexpr int32_t kMinRotateSize = 100000;
  static constexpr int32_t kDefaultPermissions = 0640;
  static constexpr int32_t kDefaultThrottleThreshold = 1000000;
  static constexpr int32_t kDefaultThrottleBytesPerSec = 1000;
  static constexpr int kDefaultFileLevel = 5;

  MallocedString suffix;  // null when none
  bool system_area_temp = false;
  bool use_time_stamps = true;
  bool use_milliseconds = true;
  bool use_thread_name = true;
  bool use_level_designator = true;
  bool use_op_id = false;
  bool append = false;
  bool sync_after_write = false;
  bool fast_rotation = false;
  int32_t keep_old = kDefaultKeepOld;
  int32_t rotate_size = 0;  // bytes; 0 = never rotate
  int32_t permissions = kDefaultPermissions;
  int32_t throttle_threshold = kDefaultThrottleThreshold;
  int32_t throttle_bytes_per_sec = kDefaultThrottleBytesPerSec;  // -1 never, 0 stop
  bool no_log_after_threshold = false;
  int file_level = kDefaultFileLevel;
  int stderr_level = -1;
};

// Reads every setting through the lookup, then validates them.
void FileOutputSettings_Read(const LogConfigLookup& lookup, FileOutputSettings* settings);

#endif  // COMMON_LOG_FILE_OUTPUT_SETTINGS_H_
