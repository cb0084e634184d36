/*
 * Drives SendPDU against a fake transport whose send and sleep callbacks append every frame and
 * every pause to one shared list, then checks that list step by step. The cases cover when a PDU
 * is cut into slices and when it goes out whole, how long each pause is, the flag and uniqueId
 * each slice carries, and that the slice payloads join back to the original payload. Others cover
 * what stops a send early and whether slices from concurrent senders can still be rejoined per
 * uniqueId. SetUp resets the shared record before each test, and TearDown checks that the
 * instance's semaphore was left free.
 */
#include "client/transport/send_pdu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mxuser.h"
#include "protocol/pdu.h"
#include "protocol/transport_instance.h"
#include "testing/log_capture.h"
#include "testing/log_lines_for_test.h"

namespace {

// What the fake transport saw, in order: sleeps and written frames.
struct Step {
  // True for a pause recorded by RecordSleep, false for a frame recorded by RecordSend.
  bool is_sleep;
  uint32_t value;              // sleep ms, or frame length
  std::vector<uint8_t> frame;  // written bytes
};

std::mutex g_mutex;
std::vector<Step> g_steps;
uint32_t g_fail_at = 0;  // 1-based frame number whose write fails; 0 = none
// Counts writes across the whole test rather than per table case, so g_fail_at counts from the
// last SetUp.
uint32_t g_frames = 0;

// Records the frame before choosing its result, so a failed write still shows in g_steps. It
// returns TRANSPORT_FAILED only for the write whose running number equals g_fail_at; since the
// count starts at 1, a g_fail_at of 0 never matches.
uint32_t RecordSend(const void* frame, uint32_t length) {
  // Locked because the concurrent test's senders write from several threads at once.
  std::lock_guard<std::mutex> guard(g_mutex);
  const auto* bytes = static_cast<const uint8_t*>(frame);
  g_steps.push_back({false, length, {bytes, bytes + length}});
  return ++g_frames == g_fail_at ? TRANSPORT_FAILED : TRANSPORT_OK;
}

// Locked like RecordSend, so pauses and frames keep one shared order.
void RecordSleep(uint32_t ms) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_steps.push_back({true, ms, {}});
}

// With this no pause is recorded, so g_steps holds frames only.
void NoSleep(uint32_t) {}
// Makes every allocation fail, to reach SendPDU's out-of-memory path.
void* FailAllocate(size_t) { return nullptr; }
void* Allocate(size_t bytes) { return malloc(bytes); }
void Release(void* block) { free(block); }

// Records pauses and allocates with malloc; the fields are the sleep, allocate and release
// functions in that order.
const SendPduEnv kRecordingEnv{&RecordSleep, &Allocate, &Release};

// A whole PDU of `type` whose payload bytes count up from `seed`.
std::vector<uint8_t> MakeFrame(uint32_t type, uint32_t payload_length, uint8_t seed = 0) {
  // Header plus payload. The expected whole-frame sizes below (w8 for an empty payload, w4104 for
  // 4096 bytes) put kPduHeaderSize at 8.
  std::vector<uint8_t> frame(kPduHeaderSize + payload_length);
  PduHeader header{type, payload_length};
  memcpy(frame.data(), &header, sizeof(header));
  for (uint32_t i = 0; i < payload_length; ++i) {
    // Byte i is seed + 7*i, wrapping mod 256: with seed 3 the bytes run 3, 10, 17 and so on. Byte
    // 0 always equals the seed, which the concurrent test uses to tell senders apart.
    frame[kPduHeaderSize + i] = static_cast<uint8_t>(seed + i * 7);
  }
  return frame;
}

// Reads the front of a written frame as a slice header. For a whole PDU the flag field reads 0,
// which is how Describe and the checks tell whole PDUs from slices.
SliceHeader SliceOf(const std::vector<uint8_t>& frame) {
  SliceHeader header;
  memcpy(&header, frame.data(), sizeof(header));
  return header;
}

class SendPduTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive each test, so they are reset here.
    g_steps.clear();
    g_fail_at = 0;
    g_frames = 0;
    instance_.sendCallback = &RecordSend;
  }

  // The semaphore must be free again after every send, whatever happened.
  void TearDown() override {
    // TryDown succeeds only if the semaphore is up; the Up right after puts it back.
    ASSERT_TRUE(MXUser_TryDownSemaphore(instance_.sleepDoneSemaphore));
    MXUser_UpSemaphore(instance_.sleepDoneSemaphore);
  }

  TransportInstance instance_;
  LogCapture log_;
};

struct PacedCase {
  const char* where;
  uint32_t payload;
  uint32_t rate;
  // Expected steps: sleeps as "s<ms>", frames as "f<flag>:<payload bytes>", whole PDUs "w<bytes>".
  std::vector<std::string> steps;
};

std::string Describe(const Step& step) {
  if (step.is_sleep) {
    return "s" + std::to_string(step.value);
  }
  SliceHeader slice = SliceOf(step.frame);
  if (slice.sliceFlag == 0) {
    return "w" + std::to_string(step.value);
  }
  return "f" + std::to_string(slice.sliceFlag) + ":" + std::to_string(slice.sliceLength);
}

// Expected pauses equal payload bytes divided by the rate, rounded down: 4096/200 gives 20 ms,
// 1808/200 gives 9, 1/200 and 100/200 give 0, and 4096/4000 gives 1. A sliced PDU pauses before
// each slice, while a whole one pauses after its write. 10000 bytes split into 4096, 4096 and 1808
// with flags 1, 2 and 3, and an exact multiple of 4096 has no middle slice. Rates outside
// 200..4000, or 0, send the PDU whole with no pause.
TEST_F(SendPduTest, SlicesAndSleepsInTheDocumentedOrder) {
  const PacedCase cases[] = {
      {"three slices, sleep before each write",
       10000,
       200,
       {"s20", "f1:4096", "s20", "f2:4096", "s9", "f3:1808"}},
      {"exact multiple: last slice is full", 8192, 200, {"s20", "f1:4096", "s20", "f3:4096"}},
      {"at the slice size: whole, sleep after the write", 4096, 200, {"w4104", "s20"}},
      {"one byte over: a one-byte last slice", 4097, 200, {"s20", "f1:4096", "s0", "f3:1"}},
      {"fast rate", 10000, 4000, {"s1", "f1:4096", "s1", "f2:4096", "s0", "f3:1808"}},
      {"small PDU at slow rate", 100, 200, {"w108", "s0"}},
      {"empty payload is paced whole", 0, 200, {"w8", "s0"}},
      {"no rate: whole, no sleep", 100000, 0, {"w100008"}},
      {"rate below range: whole", 100000, 199, {"w100008"}},
      {"rate above range: whole", 100000, 4001, {"w100008"}},
  };
  for (const PacedCase& c : cases) {
    SCOPED_TRACE(c.where);
    // Cleared per case because every case sends on the same fixture. g_frames keeps counting,
    // which has no effect while g_fail_at is 0.
    g_steps.clear();
    instance_.mMaxTxRateKBps = c.rate;
    std::vector<uint8_t> frame = MakeFrame(PDU_TYPE_STREAM, c.payload, 3);
    ASSERT_EQ(SendPDU(instance_, frame.data(), kRecordingEnv), TRANSPORT_OK);

    std::vector<std::string> seen;
    std::vector<uint8_t> joined;
    for (const Step& step : g_steps) {
      seen.push_back(Describe(step));
      if (step.is_sleep) {
        continue;
      }
      SliceHeader slice = SliceOf(step.frame);
      if (slice.sliceFlag == 0) {
        EXPECT_EQ(step.frame, frame);  // a whole PDU goes out unchanged
        continue;
      }
      EXPECT_EQ(slice.pduType, PDU_TYPE_STREAM);
      // Each slice frame is a header plus exactly sliceLength payload bytes.
      EXPECT_EQ(step.value, kPduHeaderSize + slice.sliceLength);
      // A slice's payload starts at kPduHeaderSize too, so only the bytes after the header are
      // joined.
      joined.insert(joined.end(), step.frame.begin() + kPduHeaderSize, step.frame.end());
    }
    EXPECT_EQ(seen, c.steps);
    // Whole-PDU cases add nothing to joined, so the join check runs only for sliced cases.
    if (!joined.empty()) {
      EXPECT_TRUE(
          std::equal(joined.begin(), joined.end(), frame.begin() + kPduHeaderSize, frame.end()))
          << "slices do not join to the payload";
      EXPECT_EQ(joined.size(), c.payload);
    }
  }
}

// Slicing needs both supportSlice and a semaphore on the instance. Without either, even 10000
// bytes at 200 KB/s go out as one unchanged write with no pause at all.
TEST_F(SendPduTest, DirectSendWhenPacingIsSwitchedOff) {
  struct Case {
    const char* where;
    uint8_t support_slice;
    bool drop_semaphore;
  } const cases[] = {
      {"agent does not take slices", 0, false},
      {"record built without its semaphore", 1, true},
  };
  std::vector<uint8_t> frame = MakeFrame(PDU_TYPE_TASK, 10000);
  instance_.mMaxTxRateKBps = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    g_steps.clear();
    instance_.supportSlice = c.support_slice;
    MXUserSemaphore* semaphore = instance_.sleepDoneSemaphore;
    if (c.drop_semaphore) {
      instance_.sleepDoneSemaphore = nullptr;
    }
    EXPECT_EQ(SendPDU(instance_, frame.data(), kRecordingEnv), TRANSPORT_OK);
    // Restored before the checks, so TearDown finds the semaphore even if an assertion below stops
    // the loop.
    instance_.sleepDoneSemaphore = semaphore;
    ASSERT_EQ(g_steps.size(), 1u);
    EXPECT_EQ(g_steps[0].frame, frame);
  }
}

// The logged type word holds uniqueId in its low 16 bits, the slice flag in the next 8 and the PDU
// type above them, printed in hex. The logged next tx time is the 9 ms pause taken before that
// last slice.
TEST_F(SendPduTest, LogsTheSlicingDecisionAndTheLastSlice) {
  instance_.mMaxTxRateKBps = 200;
  instance_.sliceIdCounter = 0x1234;
  std::vector<uint8_t> frame = MakeFrame(PDU_TYPE_STREAM, 10000);
  ASSERT_EQ(SendPDU(instance_, frame.data(), kRecordingEnv), TRANSPORT_OK);
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "SendPDU, payload size:[10000] > mMaxSliceSize:[4096], will be sliced.\n"));
  // Type word of the last slice: uniqueId 0x1234, flag 3, PDU type 2.
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "SendPDU, last slice size:[1808], type:[2031234], next tx time:[9ms].\n"));

  // A payload exactly at the slice size is sent unsliced, and the log gives the pause that follows
  // the whole write.
  frame = MakeFrame(PDU_TYPE_TASK, 4096);
  ASSERT_EQ(SendPDU(instance_, frame.data(), kRecordingEnv), TRANSPORT_OK);
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "SendPDU, payload:[4096] <= mMaxSliceSize:[4096], sleep [20ms].\n"));
}

// Rate 4000 keeps 5000 bytes sliced (4096 + 904) with short pauses. All slices of one PDU share
// one uniqueId, and the next PDU takes the next counter value, which wraps from 65535 to 0 like a
// 16-bit number.
TEST_F(SendPduTest, ConsecutiveUniqueIdsWrapAfter65535) {
  instance_.mMaxTxRateKBps = 4000;
  instance_.sliceIdCounter = 65534;
  std::vector<uint8_t> frame = MakeFrame(PDU_TYPE_TASK, 5000);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 3; ++i) {
    g_steps.clear();
    ASSERT_EQ(SendPDU(instance_, frame.data(), kRecordingEnv), TRANSPORT_OK);
    for (const Step& step : g_steps) {
      if (!step.is_sleep) {
        // g_steps.back() is the last slice, because a sliced PDU pauses before each write, never
        // after.
        EXPECT_EQ(SliceOf(step.frame).uniqueId, SliceOf(g_steps.back().frame).uniqueId);
      }
    }
    ids.push_back(SliceOf(g_steps.back().frame).uniqueId);
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{65534, 65535, 0}));
}

// Write 2 fails. RecordSend still records that second slice, and SendPDU returns the failure
// without sending slice 3.
TEST_F(SendPduTest, FailedSliceStopsThePdu) {
  instance_.mMaxTxRateKBps = 4000;
  g_fail_at = 2;
  std::vector<uint8_t> frame = MakeFrame(PDU_TYPE_TASK, 10000);
  EXPECT_EQ(SendPDU(instance_, frame.data(), kRecordingEnv), TRANSPORT_FAILED);
  std::vector<uint8_t> flags;
  for (const Step& step : g_steps) {
    if (!step.is_sleep) {
      flags.push_back(SliceOf(step.frame).sliceFlag);
    }
  }
  EXPECT_EQ(flags, (std::vector<uint8_t>{1, 2}));  // the last slice never went out
}

// Neither failure writes or pauses. A missing callback has its own code. At rate 200 the 10000
// bytes need slicing, so SendPDU allocates, and a failed allocation ends the send before any
// write.
TEST_F(SendPduTest, FailuresBeforeAnythingIsWritten) {
  std::vector<uint8_t> frame = MakeFrame(PDU_TYPE_TASK, 10000);

  instance_.sendCallback = nullptr;
  EXPECT_EQ(SendPDU(instance_, frame.data(), kRecordingEnv), TRANSPORT_NO_SEND_CALLBACK);

  instance_.sendCallback = &RecordSend;
  instance_.mMaxTxRateKBps = 200;
  const SendPduEnv no_memory{&RecordSleep, &FailAllocate, &Release};
  EXPECT_EQ(SendPDU(instance_, frame.data(), no_memory), TRANSPORT_OUT_OF_MEMORY);
  EXPECT_TRUE(Logged(log_, kLogError, "SendPDU, failed to allocate memory.\n"));
  EXPECT_TRUE(g_steps.empty());
}

// Each PDU becomes four slices (4096, 4096, 4096 and 17). NoSleep makes every step a frame. The 80
// PDUs take 80 consecutive uniqueIds, which stay distinct even across a wrap, so map entries never
// mix PDUs.
TEST_F(SendPduTest, ConcurrentSendersKeepEachPduInOrder) {
  instance_.mMaxTxRateKBps = 4000;
  const SendPduEnv env{&NoSleep, &Allocate, &Release};
  constexpr int kSenders = 4;
  constexpr int kPdusEach = 20;
  constexpr uint32_t kPayload = 4096 * 3 + 17;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::vector<uint8_t> frame = MakeFrame(PDU_TYPE_TASK, kPayload, static_cast<uint8_t>(s));
      for (int i = 0; i < kPdusEach; ++i) {
        EXPECT_EQ(SendPDU(instance_, frame.data(), env), TRANSPORT_OK);
      }
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  // Join by uniqueId as a receiver does: every PDU must come out whole, its slices in
  // order, although the senders' slices interleave.
  std::map<uint16_t, std::vector<uint8_t>> joined;
  std::map<uint16_t, uint8_t> last_flag;
  int complete = 0;
  for (const Step& step : g_steps) {
    SliceHeader slice = SliceOf(step.frame);
    // operator[] yields 0 for an id not seen yet, which is what a first slice must find.
    uint8_t previous = last_flag[slice.uniqueId];
    bool in_order = slice.sliceFlag == SLICE_FLAG_FIRST
                        ? previous == 0
                        : previous == SLICE_FLAG_FIRST || previous == SLICE_FLAG_MIDDLE;
    EXPECT_TRUE(in_order) << "uniqueId " << slice.uniqueId;
    last_flag[slice.uniqueId] = slice.sliceFlag;
    std::vector<uint8_t>& buffer = joined[slice.uniqueId];
    buffer.insert(buffer.end(), step.frame.begin() + kPduHeaderSize, step.frame.end());
    if (slice.sliceFlag == SLICE_FLAG_LAST) {
      // Byte 0 of each payload is its sender's seed, so the expected payload is rebuilt from the
      // joined buffer itself.
      std::vector<uint8_t> expected = MakeFrame(PDU_TYPE_TASK, kPayload, buffer[0]);
      expected.erase(expected.begin(), expected.begin() + kPduHeaderSize);
      EXPECT_EQ(buffer, expected);
      ++complete;
    }
  }
  EXPECT_EQ(complete, kSenders * kPdusEach);
}

}  // namespace
