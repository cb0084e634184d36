// Joining of sliced PDUs by TransportInstance::DispatchEvent, driven directly with frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/transport_instance.h"
#include "testing/log_capture.h"
#include "testing/plugin_test_support.h"

namespace {

using plugin_test::Bytes;
using plugin_test::EventRecorder;
using plugin_test::Pattern;
using plugin_test::Pdu;
using plugin_test::RawFrame;
using plugin_test::Slice;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { EventRecorder::Get().Clear(); }

  // The frame is taken by value so DispatchEvent gets a writable buffer of its own.
  int Feed(Bytes frame) {
    return instance_.DispatchEvent(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  }

  LogCapture capture_;
  TransportInstance instance_{&EventRecorder::Callback};
};

struct JoinCase {
  const char* name;
  std::vector<Bytes> frames;
  std::vector<Bytes> delivered;  // whole PDUs, in order
};

TEST_F(DispatchTest, SlicesAreJoinedIntoWholePdus) {
  const Bytes a = Pattern(10000, 1);
  const Bytes b = Pattern(300, 2);
  const Bytes c = Pattern(40, 3);
  const Bytes sub = [&] { return Bytes(a.begin(), a.begin() + 4096); }();
  auto part = [](const Bytes& bytes, size_t from, size_t n) {
    return Bytes(bytes.begin() + static_cast<long>(from),
                 bytes.begin() + static_cast<long>(from + n));
  };
  // Slice arguments are uniqueId, flag, PDU type and payload; flags 1, 2 and 3 are first, middle
  // and last, and 4096 + 4096 + 1808 = 10000 in the first case.
  const std::vector<JoinCase> cases = {
      {"10000 bytes of type 5 in slices of 4096, 4096 and 1808",
       {Slice(7, 1, 5, part(a, 0, 4096)), Slice(7, 2, 5, part(a, 4096, 4096)),
        Slice(7, 3, 5, part(a, 8192, 1808))},
       {Pdu(5, a)}},
      {"slices of two ids interleaved",
       {Slice(1, 1, 2, part(b, 0, 100)), Slice(2, 1, 0, part(c, 0, 20)),
        Slice(1, 2, 2, part(b, 100, 100)), Slice(2, 3, 0, part(c, 20, 20)),
        Slice(1, 3, 2, part(b, 200, 100))},
       {Pdu(0, c), Pdu(2, b)}},
      {"a last slice without payload completes what came before",
       {Slice(3, 1, 1, part(b, 0, 150)), Slice(3, 2, 1, part(b, 150, 150)), Slice(3, 3, 1, {})},
       {Pdu(1, b)}},
      {"a first slice restarts an id that was still joining",
       {Slice(4, 1, 2, part(b, 0, 50)), Slice(4, 2, 2, part(b, 50, 50)),
        Slice(4, 1, 2, part(c, 0, 10)), Slice(4, 3, 2, part(c, 10, 30))},
       {Pdu(2, c)}},
      {"two PDUs in turn under one id",
       {Slice(9, 1, 2, part(b, 0, 200)), Slice(9, 3, 2, part(b, 200, 100)),
        Slice(9, 1, 0, part(c, 0, 25)), Slice(9, 3, 0, part(c, 25, 15))},
       {Pdu(2, b), Pdu(0, c)}},
      {"slices and whole PDUs mixed",
       {Slice(5, 1, 2, part(b, 0, 100)), Pdu(1, c), Slice(5, 3, 2, part(b, 100, 200))},
       {Pdu(1, c), Pdu(2, b)}},
      {"highest uniqueId", {Slice(0xFFFF, 1, 0, sub), Slice(0xFFFF, 3, 0, {})}, {Pdu(0, sub)}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder::Get().Clear();
    for (const Bytes& frame : c.frames) Feed(frame);
    EXPECT_EQ(EventRecorder::Get().Received(), c.delivered);
  }
  // None of these cases may go through a drop path.
  EXPECT_FALSE(capture_.Contains("dropped")) << capture_.Dump();
}

TEST_F(DispatchTest, ResultsTellStoredSlicesFromDeliveredPdus) {
  EXPECT_EQ(Feed(Slice(1, 1, 2, Pattern(10, 0))), 1);
  EXPECT_EQ(Feed(Slice(1, 2, 2, Pattern(10, 0))), 1);
  // A last slice returns whatever the callback returns, here 0 from EventRecorder.
  EXPECT_EQ(Feed(Slice(1, 3, 2, Pattern(10, 0))), 0);  // the callback's result
  TransportInstance no_callback(nullptr);
  Bytes frame = Slice(1, 1, 2, Pattern(10, 0));
  // 18 bytes is the 8-byte header plus 10 of payload; with no callback the call returns before any
  // joining begins.
  EXPECT_EQ(no_callback.DispatchEvent(DataReceived, frame.data(), 18), 6);
  EXPECT_TRUE(no_callback.mergeBuffers.empty());
}

TEST_F(DispatchTest, WholePdusPassUntouched) {
  // Unsliced PDUs never touch the merge buffers and arrive as the caller's own frame.
  Bytes whole = Pdu(2, Pattern(5000, 9));
  void* seen = nullptr;
  // A captureless lambda is needed to convert to the callback's function pointer type, so it
  // reports through a static slot.
  static void** seen_slot;
  seen_slot = &seen;
  instance_.eventCallback = [](uint32_t, void* data, uint32_t) {
    *seen_slot = data;
    return 0;
  };
  instance_.DispatchEvent(DataReceived, whole.data(), static_cast<uint32_t>(whole.size()));
  // The callback got the caller's own buffer, not a copy.
  EXPECT_EQ(seen, whole.data());
  instance_.eventCallback = &EventRecorder::Callback;

  // A header-only frame with no slice flag goes through unchanged.
  Feed(RawFrame(2, 0));  // an empty stream PDU
  Bytes none;
  instance_.DispatchEvent(DataReceived, none.data(), 0);  // length 0 passes as is
  EXPECT_TRUE(instance_.mergeBuffers.empty());
  auto events = EventRecorder::Get().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, RawFrame(2, 0));
  EXPECT_EQ(events[1].length, 0u);
}

// After the first delivery the storage moves to the spare entry, and the next first slice under id
// 3 takes it back, so both 16000-byte PDUs come out of the same storage.
TEST_F(DispatchTest, SecondPduUnderAnIdReusesTheStorage) {
  const void* first = nullptr;
  const void* second = nullptr;
  static const void** slot;
  slot = &first;
  instance_.eventCallback = [](uint32_t, void* data, uint32_t) {
    *slot = data;
    return 0;
  };
  Feed(Slice(3, 1, 2, Pattern(8000, 1)));
  Feed(Slice(3, 3, 2, Pattern(8000, 2)));
  slot = &second;
  Feed(Slice(3, 1, 2, Pattern(8000, 3)));
  Feed(Slice(3, 3, 2, Pattern(8000, 4)));
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
}

struct BadCase {
  const char* name;
  std::vector<Bytes> frames;
  const char* log;
};

TEST_F(DispatchTest, BrokenSlicesAreDroppedWithALogLine) {
  const std::vector<BadCase> cases = {
      {"middle slice whose first slice was lost",
       {Slice(6, 2, 2, Pattern(3, 0)), Slice(6, 3, 2, Pattern(20, 0))},
       "DispatchEvent, slice of uniqueId=6 arrived without its first slice, dropped."},
      {"last slice alone, shorter than a header",
       {Slice(8, 3, 2, Pattern(4, 0))},
       "DispatchEvent, slice of uniqueId=8 arrived without its first slice, dropped."},
      {"frame shorter than a header",
       {Bytes{1, 0, 1, 2, 9}},
       "DispatchEvent, frame of 5 bytes is shorter than a PDU header, dropped."},
      {"slice length that disagrees with the frame",
       {RawFrame(0x02010001, 500, Pattern(10, 0))},
       "DispatchEvent, slice of uniqueId=1 says 500 payload bytes but carries 10, dropped."},
      {"unknown slice flag",
       {Slice(2, 4, 2, Pattern(10, 0))},
       "DispatchEvent, slice of uniqueId=2 has unknown slice flag 4, dropped."},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder::Get().Clear();
    capture_.Clear();
    for (const Bytes& frame : c.frames) Feed(frame);
    // Every broken case is dropped without reaching the callback.
    EXPECT_TRUE(EventRecorder::Get().Events().empty());
    EXPECT_TRUE(capture_.Contains(c.log)) << capture_.Dump();
  }
  // The ids are usable again afterwards.
  EventRecorder::Get().Clear();
  // A first slice restarts id 6 after its earlier drops.
  Feed(Slice(6, 1, 2, Pattern(30, 5)));
  Feed(Slice(6, 3, 2, {}));
  EXPECT_EQ(EventRecorder::Get().Received(), std::vector<Bytes>{Pdu(2, Pattern(30, 5))});
}

TEST_F(DispatchTest, JoinedPduAboveTheLimitIsDropped) {
  // 65 slices of 4 MiB would pass 256 MiB: the id is dropped, nothing is delivered, and
  // memory stays at what was joined so far.
  const Bytes chunk(4 * 1024 * 1024, 0xAB);
  Feed(Slice(11, 1, 2, chunk));
  // Somewhere in these middle slices the total would pass the limit; that slice is refused and the
  // buffer is cleared, and later middle slices are dropped for lacking a first slice.
  for (int i = 0; i < 64; ++i) Feed(Slice(11, 2, 2, chunk));
  EXPECT_TRUE(capture_.Contains("joined PDU of uniqueId=11 would exceed")) << capture_.Dump();
  // After the clear, the last slice also finds no first slice and is dropped.
  Feed(Slice(11, 3, 2, chunk));
  EXPECT_TRUE(EventRecorder::Get().Events().empty());
  // Nothing of the 4 MiB slices stays stored under the id.
  EXPECT_EQ(instance_.mergeBuffers[11].size(), 0u);
}

}  // namespace
