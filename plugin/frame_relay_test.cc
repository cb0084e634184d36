// The relay between a reader and its sender thread: every frame is sent once, whole and
// in the order read, whether it went over to the sender thread with its block or was sent
// by the reader itself, and nothing is sent after the relay is gone.
#include "plugin/frame_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/frame_decoder.h"
#include "plugin/plugin_test_support.h"

namespace {

using plugin_test::Bytes;
using plugin_test::Pattern;
using plugin_test::Pdu;

struct Sent {
  Bytes frame;
  std::thread::id thread;
};

struct RelayCase {
  const char* name;
  std::vector<size_t> payloads;  // frames in reading order
  size_t piece;                  // bytes per read
  bool slow_sender;              // the sender takes its time, so the reader finds it busy
};

class FrameRelayTest : public ::testing::TestWithParam<RelayCase> {};

TEST_P(FrameRelayTest, FramesLeaveWholeOnceAndInOrder) {
  const RelayCase& c = GetParam();
  std::vector<Bytes> frames;
  Bytes stream;
  for (size_t i = 0; i < c.payloads.size(); ++i) {
    frames.push_back(Pdu(0, Pattern(c.payloads[i], static_cast<uint8_t>(i))));
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }

  std::mutex mutex;
  std::vector<Sent> sent;
  bool any_large = false;  // a frame large enough to go over to the sender thread
  {
    FrameRelay relay([&](uint8_t* frame, uint32_t length) {
      if (c.slow_sender) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back({Bytes(frame, frame + length), std::this_thread::get_id()});
    });
    ASSERT_TRUE(relay.Start());
    FrameDecoder decoder(FrameDecoder::Framing::kPdus);
    std::vector<FrameRelay::FrameRef> batch;
    for (size_t at = 0; at < stream.size(); at += c.piece) {
      decoder.Push(stream.data() + at, std::min(c.piece, stream.size() - at));
      DecodedFrame frame;
      while ((frame = decoder.Next()).kind == DecodedFrame::Kind::kPdu) {
        batch.push_back({frame.data, frame.length});
      }
      ASSERT_EQ(frame.kind, DecodedFrame::Kind::kNeedMore);
      for (const auto& f : batch) any_large |= f.length >= FrameRelay::kInlineBytes;
      // As the listener does before it reads again.
      if (!relay.TryHand(decoder, batch)) relay.Hand(decoder, batch);
      ASSERT_TRUE(batch.empty());
    }
    relay.Flush();
  }  // the relay is gone: nothing may be sent after this

  const size_t count = sent.size();
  ASSERT_EQ(count, frames.size());
  bool on_sender_thread = false;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(sent[i].frame, frames[i]) << "frame " << i;
    on_sender_thread |= sent[i].thread != std::this_thread::get_id();
  }
  // Batches with a large frame go over to the sender thread; others are sent by the reader
  // (the sender is never busy when no batch went over).
  EXPECT_EQ(on_sender_thread, any_large);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sent.size(), count);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameRelayTest,
    ::testing::Values(
        RelayCase{"SmallFramesSentByTheReader", {40, 0, 4000, 12, 70000, 3}, 1000, false},
        RelayCase{"LargeFramesGoToTheSender", {300000, 500000, 8, 400000, 2}, 600000, false},
        RelayCase{"BusySenderMakesTheReaderWait", {300000, 300000, 300000, 300000}, 300000, true},
        RelayCase{"FramesSplitAcrossHandOvers", {200000, 5, 200000, 7, 200000}, 262144, true},
        RelayCase{"ManySmallFramesStayWithTheReader", std::vector<size_t>(200, 3000), 700000,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
