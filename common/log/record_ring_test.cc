/*
 * Exercises RecordRing with real LogRecords: order and record contents after popping, dropping of
 * whole oldest entries, entries that straddle the wrap point, cutting of long texts on pop,
 * refusal of entries too large for the ring, and a 32 KiB text in the facility's ring size.
 * Several tests keep a deque of expected texts that mirrors what the ring should still hold.
 */
#include "common/log/record_ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// Level and thread name differ per call so popped records can be told apart; the fixed time is in
// microseconds, which is why the milliseconds text reads ".123".
LogRecord MakeRecord(int level, const char* thread) {
  LogRecord record;
  LogRecord_Init(&record, level, 5, -1, false);
  snprintf(record.thread_name, sizeof(record.thread_name), "%s", thread);
  LogRecord_SetTime(&record, 1715000000123456ull);
  return record;
}

// Pops into a buffer of limit + 1 bytes and checks the terminator that Pop writes right after the
// text.
bool PopText(RecordRing* ring, std::string* text, LogRecord* record = nullptr,
             size_t limit = 1024) {
  std::vector<char> buf(limit + 1);
  LogRecord r;
  size_t length = 0;
  if (!ring->Pop(&r, buf.data(), limit, &length)) {
    return false;
  }
  EXPECT_EQ(buf[length], '\0');
  text->assign(buf.data(), length);
  if (record != nullptr) {
    *record = r;
  }
  return true;
}

TEST(RecordRingTest, ReturnsEntriesOldestFirstWithTheirRecords) {
  RecordRing ring;
  ASSERT_TRUE(ring.Allocate(4096));
  ASSERT_TRUE(ring.Add(MakeRecord(2, "one"), "first\n", 6));
  ASSERT_TRUE(ring.Add(MakeRecord(5, "two"), "second\n", 7));
  EXPECT_EQ(ring.Entries(), 2u);

  std::string text;
  LogRecord record;
  ASSERT_TRUE(PopText(&ring, &text, &record));
  EXPECT_EQ(text, "first\n");
  EXPECT_EQ(record.level, 2);
  EXPECT_STREQ(record.thread_name, "one");
  EXPECT_STREQ(record.time_text, "2024-05-06T12:53:20");
  EXPECT_STREQ(record.ms_text, ".123");
  ASSERT_TRUE(PopText(&ring, &text, &record));
  EXPECT_EQ(text, "second\n");
  EXPECT_STREQ(record.thread_name, "two");
  EXPECT_FALSE(PopText(&ring, &text));
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.UsedBytes(), 0u);
}

TEST(RecordRingTest, DropsWholeOldestEntriesToMakeRoom) {
  RecordRing ring;
  const size_t capacity = 1024;
  ASSERT_TRUE(ring.Allocate(capacity));
  // Two length bytes, the record and a 40-byte text, which is the size of every message below.
  const size_t entry = 2 + sizeof(LogRecord) + 40;
  std::deque<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    std::string text = "message " + std::to_string(i);
    text.resize(39, '.');
    text += '\n';
    ASSERT_TRUE(ring.Add(MakeRecord(5, "t"), text.data(), text.size()));
    expected.push_back(text);
    // More than the entry plus its length field must be free before an add.
    while (expected.size() * entry >= capacity) {
      expected.pop_front();
    }
    ASSERT_EQ(ring.Entries(), expected.size()) << "after add " << i;
    ASSERT_LT(ring.UsedBytes(), capacity);
  }
  std::string text;
  for (const std::string& want : expected) {
    ASSERT_TRUE(PopText(&ring, &text));
    EXPECT_EQ(text, want);
  }
  EXPECT_TRUE(ring.Empty());
}

TEST(RecordRingTest, KeepsEntriesIntactAcrossTheWrapPoint) {
  RecordRing ring;
  ASSERT_TRUE(ring.Allocate(997));  // odd size: entries and length fields straddle the end
  std::deque<std::string> queued;
  int next = 0;
  for (int round = 0; round < 400; ++round) {
    // Text lengths vary with next, and each text starts with the sequence number, so it can be
    // matched to the add that made it.
    std::string text = std::to_string(next) + ":" + std::string(next % 61, 'a' + next % 26) + "\n";
    LogRecord record = MakeRecord(next % 24, "w");
    // The sequence number also rides in the record and is checked against the text's prefix on
    // pop.
    record.admit_file = static_cast<int16_t>(next);
    if (!ring.Add(record, text.data(), text.size())) {
      FAIL() << "add failed at " << next;
    }
    queued.push_back(text);
    // The ring drops only from the oldest end, so trimming the front until the counts match tracks
    // exactly which texts it still holds.
    while (queued.size() > ring.Entries()) {
      queued.pop_front();  // dropped by the ring as the oldest
    }
    ++next;
    // Popping one entry per three adds keeps the ring filling, so it wraps many times over the 400
    // rounds.
    if (round % 3 == 0) {
      std::string got;
      LogRecord out;
      ASSERT_TRUE(PopText(&ring, &got, &out));
      ASSERT_EQ(got, queued.front());
      ASSERT_EQ(std::to_string(out.admit_file), got.substr(0, got.find(':')));
      queued.pop_front();
    }
  }
}

TEST(RecordRingTest, LongTextIsCutAtACharacterBoundaryAndTheRestSkipped) {
  RecordRing ring;
  ASSERT_TRUE(ring.Allocate(4096));
  std::string long_text;
  for (int i = 0; i < 100; ++i) {
    long_text += "\xE2\x82\xAC";  // the euro sign, three bytes
  }
  long_text += "\n";
  ASSERT_TRUE(ring.Add(MakeRecord(5, "t"), long_text.data(), long_text.size()));
  ASSERT_TRUE(ring.Add(MakeRecord(5, "t"), "next\n", 5));

  std::string text;
  ASSERT_TRUE(PopText(&ring, &text, nullptr, 20));
  // 19 bytes before the newline would split the seventh sign: six whole ones stay.
  EXPECT_EQ(text, long_text.substr(0, 18) + "\n");
  ASSERT_TRUE(PopText(&ring, &text, nullptr, 20));
  EXPECT_EQ(text, "next\n");
}

TEST(RecordRingTest, RefusesAnEntryThatCanNeverFit) {
  RecordRing ring;
  ASSERT_TRUE(ring.Allocate(512));
  ASSERT_TRUE(ring.Add(MakeRecord(5, "t"), "kept\n", 5));
  std::string big(600, 'x');
  // The 600 bytes of text alone exceed the 512-byte ring, so Add refuses before dropping anything.
  EXPECT_FALSE(ring.Add(MakeRecord(5, "t"), big.data(), big.size()));
  std::string text;
  ASSERT_TRUE(PopText(&ring, &text));
  EXPECT_EQ(text, "kept\n") << "a refused entry must not drop the others";
}

TEST(RecordRingTest, HoldsThirtyTwoKilobyteMessagesInTheFacilitySize) {
  RecordRing ring;
  ASSERT_TRUE(ring.Allocate(RecordRing::kDefaultCapacity));
  std::string big(32767, 'y');
  big.back() = '\n';
  ASSERT_TRUE(ring.Add(MakeRecord(5, "t"), big.data(), big.size()));
  ASSERT_TRUE(ring.Add(MakeRecord(5, "t"), big.data(), big.size()));
  EXPECT_EQ(ring.Entries(), 1u) << "two such entries plus headers exceed 64 KiB";
  std::string text;
  // A limit equal to the text length means no cut, so the text comes back whole.
  ASSERT_TRUE(PopText(&ring, &text, nullptr, 32767));
  EXPECT_EQ(text, big);
}

}  // namespace
