// LogRecord construction.
#include "common/log/log_record.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/vthread.h"

void LogRecord_Init(LogRecord* record, int level, int admit_file, int admit_stderr,
                    bool by_module) {
  // The record is zeroed first, so op ID, time texts and continuation start empty or false, and
  // every text field is terminated.
  memset(record, 0, sizeof(*record));
  // The level values are narrowed to int16_t.
  record->level = static_cast<int16_t>(level);
  record->admit_file = static_cast<int16_t>(admit_file);
  record->admit_stderr = static_cast<int16_t>(admit_stderr);
  record->by_module = by_module;
  const char* name = VThreadBase_CurName();
  // A null or empty thread name falls back to kLogUnknownThreadName.
  if (name == nullptr || name[0] == '\0') {
    name = kLogUnknownThreadName;
  }
  // At most kLogThreadNameMax (31) characters are copied, so the name and its terminator fit
  // thread_name; longer names are cut.
  size_t len = strnlen(name, kLogThreadNameMax);
  memcpy(record->thread_name, name, len);
  record->thread_name[len] = '\0';
}

void LogRecord_SetTime(LogRecord* record, uint64_t time_of_day_us) {
  // For example, 1715000000042000 microseconds give seconds 1715000000 and ms 42.
  const time_t seconds = static_cast<time_t>(time_of_day_us / 1000000);
  const unsigned ms = static_cast<unsigned>(time_of_day_us / 1000 % 1000);
  struct tm utc;
  // If the conversion fails, a zeroed tm is used instead. Its fields print as
  // "1900-01-00T00:00:00".
  if (gmtime_r(&seconds, &utc) == nullptr) {
    memset(&utc, 0, sizeof(utc));
  }
  // The year is clamped so that the text always has its fixed width.
  int year = utc.tm_year + 1900;
  if (year < 0) {
    year = 0;
  } else if (year > 9999) {
    year = 9999;
  }
  // The fields are reduced to their widths so that the text always fits.
  snprintf(record->time_text, sizeof(record->time_text), "%04u-%02u-%02uT%02u:%02u:%02u",
           static_cast<unsigned>(year) % 10000u, static_cast<unsigned>(utc.tm_mon + 1) % 100u,
           static_cast<unsigned>(utc.tm_mday) % 100u, static_cast<unsigned>(utc.tm_hour) % 100u,
           static_cast<unsigned>(utc.tm_min) % 100u, static_cast<unsigned>(utc.tm_sec) % 100u);
  // Gives for example ".042".
  snprintf(record->ms_text, sizeof(record->ms_text), ".%03u", ms % 1000u);
  // Clears any "[+s.mmm]" suffix, since ordinary stamps are always plain UTC.
  snprintf(record->zone_text, sizeof(record->zone_text), "Z");
}
