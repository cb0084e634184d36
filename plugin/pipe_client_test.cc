// The client end of the pipe bridge, driven through real pipes: this process's standard
// input and output are swapped for two pipes whose far ends the test holds, and the
// plugin is bound in the client role as the client process binds it (or, in the owner
// tests, a pipe client is handed a recording owner and no plugin is bound). A test binary
// of its own: main() gives GoogleTest a copy of the real standard output first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "plugin/fd_io.h"
#include "plugin/pipe_client.h"
#include "plugin/plugin_entry_points.h"
#include "protocol/pdu.h"
#include "testing/log_capture.h"
#include "testing/plugin_test_support.h"
#include "testing/recording_pipe_owner.h"

namespace {

using plugin_test::Bytes;
using plugin_test::EventFrameBytes;
using plugin_test::EventRecorder;
using plugin_test::Pattern;
using plugin_test::Pdu;
using plugin_test::RawFrame;
using plugin_test::Slice;

// Standard input and output swapped for two pipes whose far ends the test holds.
class StdioPipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EventRecorder::Get().Clear();
    saved_in_ = dup(STDIN_FILENO);
    saved_out_ = dup(STDOUT_FILENO);
    ASSERT_EQ(pipe2(to_client_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_client_, O_CLOEXEC), 0);
    ASSERT_EQ(dup2(to_client_[0], STDIN_FILENO), STDIN_FILENO);
    ASSERT_EQ(dup2(from_client_[1], STDOUT_FILENO), STDOUT_FILENO);
    close(to_client_[0]);
    close(from_client_[1]);
  }

  void TearDown() override {
    CloseInput();
    RestoreStdio();
  }

  void RestoreStdio() {
    dup2(saved_in_, STDIN_FILENO);
    dup2(saved_out_, STDOUT_FILENO);
    close(saved_in_);
    close(saved_out_);
    close(from_client_[0]);
  }

  void Send(const Bytes& bytes) {
    ASSERT_TRUE(WriteFully(to_client_[1], bytes.data(), bytes.size()));
  }
  void CloseInput() {
    if (to_client_[1] >= 0) {
      close(to_client_[1]);
      to_client_[1] = -1;
    }
  }
  // Reads exactly n bytes the plugin wrote to standard output.
  Bytes ReadOutput(size_t n) {
    Bytes bytes(n);
    EXPECT_EQ(ReadFully(from_client_[0], -1, bytes.data(), n), ReadResult::kOk);
    return bytes;
  }

  plugin_test::ScopedHome home_;  // no settings: not in test mode
  LogCapture capture_;
  int saved_in_ = -1;
  int saved_out_ = -1;
  int to_client_[2] = {-1, -1};
  int from_client_[2] = {-1, -1};
};

// The plugin bound in the client role on the swapped standard input and output.
class PipeClientTest : public StdioPipesTest {
 protected:
  void SetUp() override {
    StdioPipesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(InitializeTransportPlugin(&instance_, Client), 1);
    ASSERT_NE(instance_.sendCallback.load(), nullptr);
  }

  void TearDown() override {
    CloseInput();
    EXPECT_EQ(TearDownTransportPlugin(), 1);
    EXPECT_EQ(instance_.sendCallback.load(), nullptr);
    RestoreStdio();
  }

  uint32_t SendPdu(const Bytes& frame) {
    return instance_.sendCallback.load()(frame.data(), static_cast<uint32_t>(frame.size()));
  }

  TransportInstance instance_{&EventRecorder::Callback};
};

// ---- The owner handed in.

// With no plugin bound at all, a pipe client reports every frame and event to the owner
// it was given, and ends with one ChannelDisconnected; the process-wide callback hears
// nothing.
TEST_F(StdioPipesTest, PipeClientReportsToTheOwnerItWasGiven) {
  RecordingPipeOwner owner;
  {
    PipeClient client(&owner);
    ASSERT_TRUE(client.Initialize());
    const Bytes first = Pdu(0, Pattern(40, 1));
    const Bytes empty = Pdu(3, Bytes{});
    Bytes input = EventFrameBytes(ChannelConnected);
    for (const Bytes& part : {first, EventFrameBytes(MessageDone), empty,
                              EventFrameBytes(MessageAborted), EventFrameBytes(StopClient)}) {
      input.insert(input.end(), part.begin(), part.end());
    }
    Send(input);
    ASSERT_TRUE(owner.WaitForEvent(ChannelDisconnected, plugin_test::kWait));
    EXPECT_EQ(owner.events(), (std::vector<TransportEvent>{ChannelConnected, MessageDone,
                                                           MessageAborted, ChannelDisconnected}));
    EXPECT_EQ(owner.received(), (std::vector<Bytes>{first, empty}));

    // Writes still go to standard output, whole.
    const Bytes out = Pdu(1, Pattern(20, 7));
    ASSERT_TRUE(client.WritePipe(reinterpret_cast<const char*>(out.data()),
                                 static_cast<uint32_t>(out.size())));
    EXPECT_EQ(ReadOutput(out.size()), out);
  }
  EXPECT_TRUE(owner.sent().empty());
  EXPECT_TRUE(EventRecorder::Get().Events().empty());
  EXPECT_EQ(capture_.Count("PipeListeningProc, pipe closed, exiting listener."), 1);
}

// ---- How the listener ends.

struct Ending {
  const char* name;
  bool close_input;  // else: this event frame
  uint32_t event;
};

class PipeClientEndingTest : public PipeClientTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(PipeClientEndingTest, EventsReachTheCallbackUntilTheListenerEnds) {
  const Ending& ending = GetParam();
  Send(EventFrameBytes(ChannelConnected));
  ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelConnected));
  const Bytes task = Pdu(0, Pattern(40, 1));
  Send(task);
  ASSERT_TRUE(EventRecorder::Get().WaitFor(DataReceived));
  Send(EventFrameBytes(MessageDone));
  Send(Pdu(0, Bytes{}));  // an empty payload travels as an 8-byte frame

  if (ending.close_input) {
    ASSERT_TRUE(EventRecorder::Get().WaitFor(DataReceived, 2));
    CloseInput();
  } else {
    Bytes tail = EventFrameBytes(ending.event);
    Bytes after = Pdu(0, Pattern(8, 2));  // behind the stop frame: never read
    tail.insert(tail.end(), after.begin(), after.end());
    Send(tail);
  }
  ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelDisconnected));
  ASSERT_TRUE(capture_.WaitFor("PipeListeningProc, exit work thread!", plugin_test::kWait));

  auto events = EventRecorder::Get().Events();
  std::vector<uint32_t> codes;
  for (const auto& e : events) codes.push_back(e.event);
  EXPECT_EQ(codes, (std::vector<uint32_t>{ChannelConnected, DataReceived, MessageDone, DataReceived,
                                          ChannelDisconnected}));
  EXPECT_EQ(events[1].data, task);
  EXPECT_EQ(events[3].data, Pdu(0, Bytes{}));
  EXPECT_FALSE(events[0].has_data);
  EXPECT_EQ(events[4].length, 0u);
  EXPECT_EQ(capture_.Count("PipeListeningProc, pipe closed, exiting listener."), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PipeClientEndingTest,
    ::testing::Values(Ending{"ChannelDisconnected", false, ChannelDisconnected},
                      Ending{"StopClient", false, StopClient}, Ending{"EndOfInput", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bad input from the host.

struct BadInput {
  const char* name;
  Bytes bytes;
  bool then_close;  // close the input after the bytes
  bool ends;        // the listener ends on it
  const char* log;
};

class PipeClientBadInputTest : public PipeClientTest,
                               public ::testing::WithParamInterface<BadInput> {};

TEST_P(PipeClientBadInputTest, IsLoggedAndRefused) {
  const BadInput& input = GetParam();
  Send(input.bytes);
  if (input.then_close) CloseInput();
  ASSERT_TRUE(capture_.WaitFor(input.log, plugin_test::kWait)) << capture_.Dump();
  if (!input.ends) {
    // The listener goes on: a good frame still arrives.
    const Bytes good = Pdu(2, Pattern(12, 3));
    Send(good);
    ASSERT_TRUE(EventRecorder::Get().WaitFor(DataReceived));
    EXPECT_EQ(EventRecorder::Get().Received(), std::vector<Bytes>{good});
    CloseInput();
  }
  ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelDisconnected));
  ASSERT_TRUE(capture_.WaitFor("PipeListeningProc, exit work thread!", plugin_test::kWait));
  EXPECT_EQ(EventRecorder::Get().Count(ChannelDisconnected), 1);
  if (input.ends) {
    EXPECT_TRUE(EventRecorder::Get().Received().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PipeClientBadInputTest,
    ::testing::Values(
        BadInput{"HugeLength", RawFrame(2, 0xFFFFFFF0), false, true,
                 "ReadPipe, PDU payload length 4294967280 exceeds the limit of 268435456 "
                 "bytes, frame refused."},
        BadInput{"TruncatedPdu", RawFrame(0, 100, Pattern(10, 0)), true, true,
                 "ReadPipe, Read PDU Data failed."},
        BadInput{"TruncatedHeader", Bytes{1, 2, 3}, true, true,
                 "ReadPipe, Read PDU header failed (pipe closed or read error)."},
        BadInput{"EventWithLongPayload", RawFrame(4, 8, Pattern(8, 0)), false, true,
                 "ReadPipe, event frame with a payload of 8 bytes refused."},
        BadInput{"TruncatedEvent", RawFrame(4, 4, Bytes{5, 0}), true, true,
                 "ReadPipe, Read event failed."},
        BadInput{"EventCodeDataReceived", EventFrameBytes(DataReceived), false, false,
                 "ReadPipe, unknown event code 2 refused."},
        BadInput{"EventCodeUnknown", EventFrameBytes(0xFFFFFFFF), false, false,
                 "ReadPipe, unknown event code 4294967295 refused."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Sending and joining.

// Payload of sender t's i-th PDU: sizes from 0 to ~70 KiB (so some writes exceed the
// pipe's atomic size), the sender and sequence number in the first 8 bytes when they fit.
Bytes SenderPayload(int t, int i) {
  Bytes payload =
      Pattern(static_cast<size_t>((i * 4099 + t * 17) % 70000), static_cast<uint8_t>(t));
  if (payload.size() >= 8) {
    memcpy(payload.data(), &t, 4);
    memcpy(payload.data() + 4, &i, 4);
  }
  return payload;
}

TEST_F(PipeClientTest, FramesFromSeveralThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (SendPdu(Pdu(static_cast<uint32_t>(t), SenderPayload(t, i))) != 0) ++failures;
      }
    });
  }
  std::map<int, int> next;  // per sender: the next sequence number expected
  int whole = 0;
  for (int frames = 0; frames < kThreads * kPerThread; ++frames) {
    Bytes header = ReadOutput(8);
    uint32_t type, length;
    memcpy(&type, header.data(), 4);
    memcpy(&length, header.data() + 4, 4);
    ASSERT_LT(type, static_cast<uint32_t>(kThreads));
    Bytes payload = ReadOutput(length);
    if (length < 8) {
      EXPECT_EQ(payload, Pattern(length, static_cast<uint8_t>(type)));
      ++whole;
      continue;
    }
    int sender, seq;
    memcpy(&sender, payload.data(), 4);
    memcpy(&seq, payload.data() + 4, 4);
    ASSERT_EQ(sender, static_cast<int>(type));
    ASSERT_EQ(payload, SenderPayload(sender, seq));
    EXPECT_GE(seq, next[sender]);  // each sender's frames stay in order
    next[sender] = seq + 1;
    ++whole;
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(whole, kThreads * kPerThread);
}

TEST_F(PipeClientTest, SlicedPdusAreJoinedBeforeDispatch) {
  const Bytes big = Pattern(9000, 4);
  Send(Slice(21, 1, 2, Bytes(big.begin(), big.begin() + 4096)));
  Send(Slice(21, 2, 2, Bytes(big.begin() + 4096, big.begin() + 8192)));
  Send(Slice(21, 3, 2, Bytes(big.begin() + 8192, big.end())));
  ASSERT_TRUE(EventRecorder::Get().WaitFor(DataReceived));
  EXPECT_EQ(EventRecorder::Get().Received(), std::vector<Bytes>{Pdu(2, big)});
}

TEST_F(PipeClientTest, TearDownDoesNotWaitForTheHost) {
  // The host keeps its end open: the listener still ends when the transport goes.
  Send(EventFrameBytes(ChannelConnected));
  ASSERT_TRUE(EventRecorder::Get().WaitFor(ChannelConnected));
  EXPECT_EQ(TearDownTransportPlugin(), 1);
  EXPECT_EQ(instance_.sendCallback.load(), nullptr);
  EXPECT_EQ(EventRecorder::Get().Count(ChannelDisconnected), 1);
  EventRecorder::Get().Clear();
  Send(EventFrameBytes(ChannelConnected));
  usleep(50000);
  EXPECT_TRUE(EventRecorder::Get().Events().empty());
  EXPECT_EQ(TearDownTransportPlugin(), 1);  // a second tear-down does nothing
}

TEST_F(PipeClientTest, ClientWhoseListenerCannotStartIsNotBound) {
  // A bound client without a listener would never learn that the channel closed and
  // would wait forever: binding fails instead, and nothing stays installed.
  EXPECT_EQ(TearDownTransportPlugin(), 1);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;  // no descriptor left for the listener's wake pipe
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) filler.push_back(fd);
  const int result = InitializeTransportPlugin(&instance_, Client);
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(instance_.sendCallback.load(), nullptr);
  EXPECT_TRUE(capture_.Contains("InitializeTransportPlugin, Initialize pipe failed."))
      << capture_.Dump();
  EXPECT_EQ(TearDownTransportPlugin(), 1);  // nothing is bound any more
}

}  // namespace

int main(int argc, char** argv) {
  // The tests put a pipe on descriptor 1: GoogleTest keeps writing to the real output.
  fflush(stdout);
  int real_out = dup(STDOUT_FILENO);
  if (real_out >= 0) {
    fcntl(real_out, F_SETFD, FD_CLOEXEC);
    if (FILE* out = fdopen(real_out, "w")) stdout = out;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
