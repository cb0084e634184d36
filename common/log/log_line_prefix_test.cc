/*
 * Checks LogLinePrefix_Build against fixed texts. A table pairs records with flag sets and gives
 * the exact prefix each must produce, and one record with its widest fields must fit a
 * kLogLinePrefixMax buffer whole. Record gives every case the same time and thread name, so the
 * expected strings depend neither on the clock nor on the running thread. Prefix also checks that
 * the returned length matches the stored text.
 */
#include "common/log/log_line_prefix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The admit pair 5 / -1 and by_module false are fixed for all cases. The real thread name set by
// LogRecord_Init is overwritten with "worker". The time gives ".042" because 1715000000042000 /
// 1000 % 1000 = 42.
LogRecord Record(int level, bool continuation, const char* op_id) {
  LogRecord record;
  LogRecord_Init(&record, level, 5, -1, false);
  snprintf(record.thread_name, sizeof(record.thread_name), "worker");
  snprintf(record.op_id, sizeof(record.op_id), "%s", op_id);
  record.continuation = continuation;
  LogRecord_SetTime(&record, 1715000000042000ull);
  return record;
}

// Fails the test if the returned length differs from strlen(buf), which would mean the count and
// the terminator disagree.
std::string Prefix(const LogRecord& record, const LogLinePrefixFlags& flags) {
  char buf[kLogLinePrefixMax];
  size_t n = LogLinePrefix_Build(record, flags, buf, sizeof(buf));
  EXPECT_EQ(n, strlen(buf));
  return std::string(buf, n);
}

// The "level beyond the table" case expects level 27 to print as In(05). The "nothing" case
// expects the empty string when every flag is off.
TEST(LogLinePrefixTest, PartsInOrderEachFollowedByABlank) {
  LogLinePrefixFlags all;
  all.use_op_id = true;
  LogLinePrefixFlags no_ms;
  no_ms.use_milliseconds = false;
  LogLinePrefixFlags bare;
  bare.use_time_stamps = false;
  bare.use_level_designator = false;
  bare.use_thread_name = false;
  const struct {
    const char* what;
    LogRecord record;
    LogLinePrefixFlags flags;
    const char* prefix;
  } cases[] = {
      {"defaults", Record(5, false, ""), LogLinePrefixFlags(),
       "2024-05-06T12:53:20.042Z In(05) worker "},
      {"continuation", Record(3, true, ""), LogLinePrefixFlags(),
       "2024-05-06T12:53:20.042Z Wa(03)+ worker "},
      {"empty op ID", Record(2, false, ""), all, "2024-05-06T12:53:20.042Z Er(02) worker - "},
      {"op ID", Record(9, false, "op-1"), all, "2024-05-06T12:53:20.042Z Db(09) worker op-1 "},
      {"no milliseconds", Record(0, false, ""), no_ms, "2024-05-06T12:53:20Z No(00) worker "},
      {"level beyond the table", Record(27, false, ""), LogLinePrefixFlags(),
       "2024-05-06T12:53:20.042Z In(05) worker "},
      {"nothing", Record(5, false, ""), bare, ""},
  };
  // The case name is streamed into each failure so a mismatch shows which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(Prefix(c.record, c.flags), c.prefix) << c.what;
  }
}

// Uses level 23 with the continuation mark, a 31-character thread name, a 32-character op ID and a
// long signal-handler zone text, all in one prefix. The find on the full run of 'O' plus a blank
// proves the op ID was not cut.
TEST(LogLinePrefixTest, LongestPrefixFits) {
  LogRecord record = Record(23, true, "");
  memset(record.thread_name, 'T', kLogThreadNameMax);
  record.thread_name[kLogThreadNameMax] = '\0';
  memset(record.op_id, 'O', kLogOpIdMax);
  record.op_id[kLogOpIdMax] = '\0';
  snprintf(record.zone_text, sizeof(record.zone_text), "Z[+4294967295.999]");
  LogLinePrefixFlags all;
  all.use_op_id = true;
  const std::string prefix = Prefix(record, all);
  EXPECT_LT(prefix.size(), kLogLinePrefixMax);
  EXPECT_EQ(prefix.back(), ' ');
  EXPECT_NE(prefix.find(std::string(kLogOpIdMax, 'O') + " "), std::string::npos);
}

}  // namespace
