// The frame decoder fed by tables of streams, each cut into pieces in every way a reader
// could see them: all at once, 0- and 1-byte pieces, 7- and 8-byte pieces, and two pieces
// split at every offset (so every header is split everywhere).
#include "plugin/frame_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/frame_limits.h"
#include "plugin/plugin_test_support.h"
#include "protocol/transport_instance.h"

namespace {

using plugin_test::Bytes;
using plugin_test::EventFrameBytes;
using plugin_test::Pattern;
using plugin_test::Pdu;
using plugin_test::RawFrame;
using Kind = DecodedFrame::Kind;
using Framing = FrameDecoder::Framing;

// What one Next() returned, with the PDU's bytes copied out.
struct Outcome {
  Kind kind;
  Bytes pdu;
  uint32_t event = 0;
  FrameFault fault = FrameFault::kNone;
  uint32_t length = 0;
  // The defaulted comparison lets EXPECT_EQ compare whole outcome lists field by field, so a PDU's
  // bytes and a fault's length must both match.
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{kind " << static_cast<int>(o.kind) << ", pdu of " << o.pdu.size() << " bytes, event "
      << o.event << ", fault " << static_cast<int>(o.fault) << ", length " << o.length << "}";
}

// The remaining fields keep their defaults. A PDU's length is checked only through the size of its
// copied bytes, and Drain builds its outcomes the same way.
Outcome PduOut(const Bytes& frame) { return {Kind::kPdu, frame}; }
Outcome EventOut(uint32_t code) { return {Kind::kEvent, {}, code}; }
// length defaults to 0, which is what Next() reports for faults such as kEndOfStream and
// kEndedInHeader.
Outcome Fault(FrameFault fault, uint32_t length = 0) {
  return {Kind::kFault, {}, 0, fault, length};
}
Outcome Refused(FrameFault fault, uint32_t length = 0) {
  return {Kind::kRefused, {}, 0, fault, length};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// The length goes in by memcpy in host byte order, the way the decoder reads it back; a 5-byte
// frame gets the prefix 5 followed by its 5 bytes.
Bytes Prefixed(const Bytes& frame) {
  Bytes out(4);
  const uint32_t length = static_cast<uint32_t>(frame.size());
  memcpy(out.data(), &length, 4);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}
Bytes Length(uint32_t length) {
  Bytes out(4);
  memcpy(out.data(), &length, 4);
  return out;
}

// Pops until more bytes are needed; stops after a fault.
bool Drain(FrameDecoder& decoder, std::vector<Outcome>& out) {
  // Refusals are recorded and decoding goes on. kNeedMore returns true, while a fault ends the
  // loop with false, since Next() would return that fault again on every call.
  for (;;) {
    DecodedFrame frame = decoder.Next();
    switch (frame.kind) {
      case Kind::kNeedMore:
        return true;
      case Kind::kPdu:
        out.push_back(PduOut(Bytes(frame.data, frame.data + frame.length)));
        break;
      case Kind::kEvent:
        out.push_back(EventOut(frame.event));
        break;
      case Kind::kRefused:
        out.push_back(Refused(frame.fault, frame.length));
        break;
      case Kind::kFault:
        out.push_back(Fault(frame.fault, frame.length));
        return false;
    }
  }
}

// Feeds `stream` in pieces of the sizes given (repeated; 0 is an empty push), then ends it.
std::vector<Outcome> Decode(Framing framing, const Bytes& stream, const std::vector<size_t>& sizes,
                            bool finish) {
  FrameDecoder decoder(framing);
  std::vector<Outcome> out;
  size_t at = 0;
  // i steps through sizes cyclically even when a piece of 0 leaves at unchanged, so {0, 1}
  // alternates an empty push with one byte. An empty stream pushes nothing.
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
    decoder.Push(stream.data() + at, n);
    at += n;
    // Stopping at the first fault leaves the rest of the stream unpushed and skips Finish, so the
    // expected list ends with that fault; NothingAfterAFault relies on this for the PDU behind it.
    if (!Drain(decoder, out)) return out;
  }
  // Without Finish, a trailing partial frame is never reported: OpenStreamWaits expects only the
  // complete PDU and nothing for its 3 loose bytes.
  if (finish) {
    decoder.Finish();
    Drain(decoder, out);
  }
  return out;
}

struct StreamCase {
  const char* name;
  Framing framing;
  Bytes stream;
  bool finish;  // the stream ends after its bytes
  std::vector<Outcome> expected;
};

const Bytes kTask = Pdu(0, Pattern(40, 1));
// A header with no payload, so the frame ends right after its 8 header bytes.
const Bytes kEmpty = Pdu(2, Bytes{});
// More than kBatchBytes remain after its header, so the decoder offers room only up to this
// frame's end.
const Bytes kLarge = Pdu(2, Pattern(FrameDecoder::kBatchBytes + 1000, 3));

// Fault lengths follow what Next() reports. EndInPayload announces 100 bytes and delivers 10, so
// its fault has length 100. EndInHeader leaves 7 bytes after a PDU, short of the 8-byte header, so
// its length is 0. The AtTheBoundWaits cases expect nothing, since a header at the bound passes
// its check and the decoder waits.
std::vector<StreamCase> Cases() {
  // In PrefixedRefusalsSkipTheFrame, a prefix of 0 skips just its 4 bytes. The 5 bytes are too
  // short for a PDU header, so they are refused with length 5. The 12-byte frame announces 100
  // payload bytes but carries 4, so it is refused with length 12. The PDU after them still
  // decodes.
  return {
      {"PdusBackToBack",
       Framing::kPdus,
       Cat({kTask, kEmpty, kTask}),
       true,
       {PduOut(kTask), PduOut(kEmpty), PduOut(kTask), Fault(FrameFault::kEndOfStream)}},
      {"OpenStreamWaits", Framing::kPdus, Cat({kTask, Bytes{1, 2, 3}}), false, {PduOut(kTask)}},
      {"HostSideIgnoresTheEventType",
       Framing::kPdus,
       EventFrameBytes(5),
       true,
       {PduOut(EventFrameBytes(5)), Fault(FrameFault::kEndOfStream)}},
      {"EventBetweenPdus",
       Framing::kPdusAndEvents,
       Cat({kTask, EventFrameBytes(ChannelConnected), kEmpty, EventFrameBytes(MessageDone)}),
       true,
       {PduOut(kTask), EventOut(ChannelConnected), PduOut(kEmpty), EventOut(MessageDone),
        Fault(FrameFault::kEndOfStream)}},
      {"LargePduAmongSmallOnes",
       Framing::kPdusAndEvents,
       Cat({kTask, kLarge, EventFrameBytes(1), kTask}),
       true,
       {PduOut(kTask), PduOut(kLarge), EventOut(1), PduOut(kTask),
        Fault(FrameFault::kEndOfStream)}},
      {"EndInHeader",
       Framing::kPdus,
       Cat({kTask, Bytes{0, 0, 0, 0, 9, 0, 0}}),
       true,
       {PduOut(kTask), Fault(FrameFault::kEndedInHeader)}},
      {"EndInPayload",
       Framing::kPdus,
       RawFrame(0, 100, Pattern(10, 0)),
       true,
       {Fault(FrameFault::kEndedInPayload, 100)}},
      {"EndInEventCode",
       Framing::kPdusAndEvents,
       RawFrame(4, 4, Bytes{5, 0}),
       true,
       {Fault(FrameFault::kEndedInEvent, 4)}},
      {"EventWithLongPayload",
       Framing::kPdusAndEvents,
       RawFrame(4, 8, Pattern(8, 0)),
       false,
       {Fault(FrameFault::kBadEventLength, 8)}},
      {"EventWithNoPayload",
       Framing::kPdusAndEvents,
       Cat({RawFrame(4, 0), kTask}),
       false,
       {Fault(FrameFault::kBadEventLength, 0)}},
      {"PayloadAtTheBoundWaits", Framing::kPdus, RawFrame(2, kMaxPduPayload), false, {}},
      {"PayloadAboveTheBound",
       Framing::kPdus,
       Cat({kTask, RawFrame(2, kMaxPduPayload + 1), kTask}),
       false,
       {PduOut(kTask), Fault(FrameFault::kPayloadTooLarge, kMaxPduPayload + 1)}},
      {"ClientSidePayloadAboveTheBound",
       Framing::kPdusAndEvents,
       RawFrame(2, 0xFFFFFFF0),
       false,
       {Fault(FrameFault::kPayloadTooLarge, 0xFFFFFFF0)}},
      {"NothingAfterAFault",
       Framing::kPdus,
       Cat({RawFrame(0, 0xFFFFFF00), kTask}),
       true,
       {Fault(FrameFault::kPayloadTooLarge, 0xFFFFFF00)}},
      {"PrefixedPdus",
       Framing::kLengthPrefixed,
       Cat({Prefixed(kTask), Prefixed(kLarge)}),
       true,
       {PduOut(kTask), PduOut(kLarge), Fault(FrameFault::kEndOfStream)}},
      {"PrefixedRefusalsSkipTheFrame",
       Framing::kLengthPrefixed,
       Cat({Length(0), Prefixed(Bytes{1, 2, 3, 4, 5}), Prefixed(RawFrame(0, 100, Pattern(4, 0))),
            Prefixed(kTask)}),
       false,
       {Refused(FrameFault::kEmptyFrame), Refused(FrameFault::kNotOnePdu, 5),
        Refused(FrameFault::kNotOnePdu, 12), PduOut(kTask)}},
      {"PrefixAtTheBoundWaits", Framing::kLengthPrefixed, Length(kMaxFrameLength), false, {}},
      {"PrefixAboveTheBound",
       Framing::kLengthPrefixed,
       Cat({Length(kMaxFrameLength + 1), kTask}),
       false,
       {Fault(FrameFault::kFrameTooLarge, kMaxFrameLength + 1)}},
      {"PrefixEndsInPrefix",
       Framing::kLengthPrefixed,
       Bytes{12, 0},
       true,
       {Fault(FrameFault::kEndedInHeader)}},
      {"PrefixEndsInFrame",
       Framing::kLengthPrefixed,
       Cat({Length(100), Pattern(30, 0)}),
       true,
       {Fault(FrameFault::kEndedInPayload, 100)}},
  };
}

struct Schedule {
  std::string name;
  std::vector<size_t> sizes;
};

// "whole" asks for one more byte than the stream, so the cap in Decode hands everything over in
// one push; {8, 0} alternates 8-byte pieces with empty pushes.
std::vector<Schedule> Schedules(size_t stream_size) {
  std::vector<Schedule> schedules = {
      {"whole", {stream_size + 1}}, {"0 and 1", {0, 1}}, {"1", {1}}, {"7", {7}}, {"8", {8}},
      {"0 and 8", {8, 0}}};
  // Two pieces split at every offset of the first 40 bytes (every header of the short
  // streams, and the first frames of the long ones).
  for (size_t split = 1; split < stream_size && split <= 40; ++split) {
    schedules.push_back({"split at " + std::to_string(split), {split, stream_size}});
  }
  return schedules;
}

class FrameDecoderTableTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrameDecoderTableTest, EveryCutOfTheStreamDecodesAlike) {
  const StreamCase& c = GetParam();
  for (const Schedule& schedule : Schedules(c.stream.size())) {
    SCOPED_TRACE("pieces: " + schedule.name);
    EXPECT_EQ(Decode(c.framing, c.stream, schedule.sizes, c.finish), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameDecoderTableTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The reader's interface: room offered, storage kept, storage handed over.

TEST(FrameDecoderTest, SmallFramesShareOneRead) {
  FrameDecoder decoder(Framing::kPdus);
  const Bytes stream = Cat({kTask, kTask, kEmpty, kTask});
  std::span<uint8_t> room = decoder.ReadSpace();
  // An empty decoder grows its block to max(kBatchBytes, min(kFirstChunk, kCompactFrom)), which is
  // 256 KiB, while it waits for a header, so all four PDUs fit in one read.
  ASSERT_GE(room.size(), FrameDecoder::kBatchBytes);
  memcpy(room.data(), stream.data(), stream.size());
  decoder.Commit(stream.size());
  std::vector<Outcome> out;
  EXPECT_TRUE(Drain(decoder, out));
  EXPECT_EQ(out,
            (std::vector<Outcome>{PduOut(kTask), PduOut(kTask), PduOut(kEmpty), PduOut(kTask)}));
}

TEST(FrameDecoderTest, LargeFrameIsReadToItsEndAndNoFurther) {
  FrameDecoder decoder(Framing::kPdus);
  const Bytes frame = Pdu(2, Pattern(3u << 20, 5));
  size_t at = 0;
  DecodedFrame popped;
  while ((popped = decoder.Next()).kind == Kind::kNeedMore) {
    std::span<uint8_t> room = decoder.ReadSpace();
    ASSERT_FALSE(room.empty());
    // The room must stop at the frame's end only while at least kBatchBytes remain; nearer the
    // end, the room may run past it for frames that follow.
    if (frame.size() - at >= FrameDecoder::kBatchBytes) {
      ASSERT_LE(room.size(), frame.size() - at) << "room past the frame at " << at;
    }
    // Capped reads make the block grow step by step. After a first 256 KiB read the block is full,
    // so ReadSpace grows it to min(end + left, 512 KiB), which is 512 KiB, and offers its second
    // half.
    const size_t n = std::min({room.size(), size_t{1} << 20, frame.size() - at});
    memcpy(room.data(), frame.data() + at, n);
    decoder.Commit(n);
    at += n;
  }
  ASSERT_EQ(popped.kind, Kind::kPdu);
  EXPECT_EQ(Bytes(popped.data, popped.data + popped.length), frame);
  EXPECT_EQ(at, frame.size());
}

TEST(FrameDecoderTest, AnnouncedLengthReservesOnlyWhatArrives) {
  FrameDecoder decoder(Framing::kPdus);
  // Push's own ReadSpace reserved kFirstChunk before the header had arrived. More than kBatchBytes
  // of that block is still free afterwards, so the header's huge length adds no storage.
  decoder.Push(RawFrame(2, kMaxPduPayload).data(), 8);
  EXPECT_EQ(decoder.Next().kind, Kind::kNeedMore);
  decoder.ReadSpace();
  EXPECT_LE(decoder.capacity(), FrameDecoder::kFirstChunk);
}

TEST(FrameDecoderTest, StorageIsKeptUpToTheBoundAndGivenBackAbove) {
  struct Case {
    size_t payload;
    bool kept;
  };
  // A 4 MiB frame ends in a block below kKeptCapacity, which is kept. A frame one byte past the
  // bound needs a larger block, which goes back.
  for (const Case c : {Case{4u << 20, true}, Case{FrameDecoder::kKeptCapacity + 1, false}}) {
    SCOPED_TRACE(c.payload);
    FrameDecoder decoder(Framing::kPdus);
    const Bytes frame = Pdu(2, Pattern(c.payload, 6));
    decoder.Push(frame.data(), frame.size());
    ASSERT_EQ(decoder.Next().kind, Kind::kPdu);
    const size_t used = decoder.capacity();
    EXPECT_GE(used, frame.size());
    // With every byte popped, ReadSpace rewinds to the block's start and frees a block above
    // kKeptCapacity. It then reserves a fresh first chunk, so the capacity changes but stays under
    // the bound.
    decoder.ReadSpace();
    EXPECT_EQ(decoder.capacity() == used, c.kept);
    EXPECT_LE(decoder.capacity(), FrameDecoder::kKeptCapacity);
  }
}

TEST(FrameDecoderTest, SwappedOutFramesStayWhileTheStreamGoesOn) {
  FrameDecoder decoder(Framing::kPdus);
  const Bytes second = Pdu(0, Pattern(100, 9));
  const Bytes stream = Cat({kTask, second});
  decoder.Push(stream.data(), kTask.size() + 5);  // the second frame's header is split
  DecodedFrame first = decoder.Next();
  ASSERT_EQ(first.kind, Kind::kPdu);
  ASSERT_EQ(decoder.Next().kind, Kind::kNeedMore);

  FrameBuffer spare;
  // The empty spare is grown to hold the 5 carried header bytes, which are copied to its start
  // before the two blocks change hands.
  ASSERT_TRUE(decoder.SwapBuffer(spare));
  EXPECT_EQ(spare.data(), first.data);  // the handed-out block holds the popped frame
  decoder.Push(stream.data() + kTask.size() + 5, stream.size() - kTask.size() - 5);
  DecodedFrame next = decoder.Next();
  ASSERT_EQ(next.kind, Kind::kPdu);
  EXPECT_EQ(Bytes(next.data, next.data + next.length), second);
  EXPECT_EQ(Bytes(first.data, first.data + first.length), kTask);
}

TEST(FrameDecoderTest, HeldFramesStayWhileReadingGoesOnBehindThem) {
  FrameDecoder decoder(Framing::kPdus);
  const Bytes next = Pdu(0, Pattern(300, 4));
  decoder.Push(kTask.data(), kTask.size());
  DecodedFrame held = decoder.Next();
  ASSERT_EQ(held.kind, Kind::kPdu);
  // With the popped frame gone, no header is pending, so the check asks for kHoldRoom free bytes
  // behind the held frame in the 256 KiB block.
  ASSERT_TRUE(decoder.CanHoldInPlace());
  decoder.HoldInPlace();
  // Room only behind the held frame, which neither moves nor is read over.
  std::span<uint8_t> room = decoder.ReadSpace();
  ASSERT_GE(room.size(), next.size());
  EXPECT_EQ(room.data(), held.data + held.length);
  memcpy(room.data(), next.data(), next.size());
  decoder.Commit(next.size());
  DecodedFrame second = decoder.Next();
  ASSERT_EQ(second.kind, Kind::kPdu);
  EXPECT_EQ(Bytes(second.data, second.data + second.length), next);
  EXPECT_EQ(Bytes(held.data, held.data + held.length), kTask);

  // A frame that does not fit in the block cannot be held for.
  const Bytes large = RawFrame(2, 1u << 20);
  FrameDecoder fresh(Framing::kPdus);
  fresh.Push(large.data(), 8);
  EXPECT_EQ(fresh.Next().kind, Kind::kNeedMore);
  fresh.ReadSpace();
  // About 1 MiB of the announced frame is still missing, but the block has roughly 256 KiB left,
  // so holding is refused.
  EXPECT_FALSE(fresh.CanHoldInPlace());

  // Handing the block over ends the hold: the decoder reads into its new block.
  FrameBuffer spare;
  // SwapBuffer also clears the hold, so later reads may again rewind and compact the new block.
  ASSERT_TRUE(decoder.SwapBuffer(spare));
  EXPECT_EQ(spare.data(), held.data);
  decoder.Push(kTask.data(), kTask.size());
  EXPECT_EQ(decoder.Next().kind, Kind::kPdu);
}

TEST(FrameDecoderTest, NoRoomAfterTheStreamEnded) {
  FrameDecoder decoder(Framing::kPdus);
  decoder.Finish();
  EXPECT_TRUE(decoder.ReadSpace().empty());
  // An empty stream never enters Decode's push loop; Finish with nothing held gives kEndOfStream
  // with length 0.
  EXPECT_EQ(Decode(Framing::kPdus, Bytes{}, {1}, true),
            std::vector<Outcome>{Fault(FrameFault::kEndOfStream)});
}

}  // namespace
