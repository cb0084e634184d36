// FileOutputSettings: the "log." settings of a file output.
#include "common/log/file_output_settings.h"

#include "common/log/log.h"

namespace {

using Sources = LogConfigLookup::Sources;

// Logs the rejected value and its replacement under the "LogFileInt32" tag, then stores the
// replacement. For example, keepOld -1 logs "log.keepOld (-1) is invalid. Set to 3."
void Correct(const char* key, int32_t* value, int32_t corrected) {
  Log_Level(kLogWarning, "%s: %s (%d) is invalid. Set to %d.\n", "LogFileInt32", key, *value,
            corrected);
  *value = corrected;
}

}  // namespace

// suffix and systemAreaTemp are read from the dictionary only, and stderrLevel from the store
// only; every other key uses the lookup's default sources.
void FileOutputSettings_Read(const LogConfigLookup& lookup, FileOutputSettings* s) {
  s->suffix = lookup.String("log.suffix", nullptr, Sources::kDictionaryOnly);
  s->system_area_temp = lookup.Bool("log.systemAreaTemp", false, Sources::kDictionaryOnly);
  s->use_time_stamps = lookup.Bool("log.useTimeStamps", true);
  s->use_milliseconds = lookup.Bool("log.useMilliseconds", true);
  s->use_thread_name = lookup.Bool("log.useThreadName", true);
  s->use_level_designator = lookup.Bool("log.useLevelDesignator", true);
  s->use_op_id = lookup.Bool("log.useOpID", false);
  s->append = lookup.Bool("log.append", false);
  s->sync_after_write = lookup.Bool("log.syncAfterWrite", false);
  s->fast_rotation = lookup.Bool("log.fastRotation", false);
  s->keep_old = lookup.Int32("log.keepOld", FileOutputSettings::kDefaultKeepOld);
  s->rotate_size = lookup.Int32("log.rotateSize", 0);
  s->permissions = lookup.Int32("log.permissions", FileOutputSettings::kDefaultPermissions);
  s->throttle_threshold =
      lookup.Int32("log.throttleThreshold", FileOutputSettings::kDefaultThrottleThreshold);
  s->throttle_bytes_per_sec =
      lookup.Int32("log.throttleBytesPerSec", FileOutputSettings::kDefaultThrottleBytesPerSec);
  s->no_log_after_threshold = lookup.Bool("log.noLogAfterThreshold", false);
  s->file_level = lookup.Level("log.fileLevel", FileOutputSettings::kDefaultFileLevel);
  s->stderr_level = lookup.Level("log.stderrLevel", -1, Sources::kStoreOnly);

  // 0 is valid and means no copies are kept; only negative values are replaced.
  if (s->keep_old < 0) {
    Correct("log.keepOld", &s->keep_old, FileOutputSettings::kDefaultKeepOld);
  }
  if (s->rotate_size < 0) {
    Correct("log.rotateSize", &s->rotate_size, 0);
  } else if (s->rotate_size > 0 && s->rotate_size < FileOutputSettings::kMinRotateSize) {
    Log_Level(kLogWarning, "%s: log.rotateSize (%d) is too small. Set to %d.\n", "LogFileVariables",
              s->rotate_size, FileOutputSettings::kMinRotateSize);
    s->rotate_size = FileOutputSettings::kMinRotateSize;
  }
  // 0 and negative values restore the default 0640, which the %d note prints in decimal as 416.
  if (s->permissions < 1) {
    Correct("log.permissions", &s->permissions, FileOutputSettings::kDefaultPermissions);
  }
  if (s->throttle_threshold < 0) {
    Correct("log.throttleThreshold", &s->throttle_threshold,
            FileOutputSettings::kDefaultThrottleThreshold);
  }
  // -1 stands for never throttle and is kept. A configured 0 is turned into -1, so a configured 0
  // cannot stop logging.
  if (s->throttle_bytes_per_sec < -1) {
    Correct("log.throttleBytesPerSec", &s->throttle_bytes_per_sec,
            FileOutputSettings::kDefaultThrottleBytesPerSec);
  } else if (s->throttle_bytes_per_sec == 0) {
    Correct("log.throttleBytesPerSec", &s->throttle_bytes_per_sec, -1);
  }
  // This runs after validation, so setting 0 (stop) here is not undone by the correction above.
  if (s->no_log_after_threshold) {
    s->throttle_bytes_per_sec = 0;
  }
}
