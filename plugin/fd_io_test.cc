// Pipe reads and writes of the bridge, on real pipes: a read that finds the pipe empty
// waits for bytes or the wake descriptor, a read told not to wait says so, the end of the
// stream reaches the decoder, and a write to a pipe whose reader has gone fails with EPIPE
// on any thread without a SIGPIPE left behind.
#include "plugin/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "plugin/frame_decoder.h"
#include "plugin/plugin_test_support.h"

namespace {

using plugin_test::Bytes;
using plugin_test::Pattern;
using plugin_test::Pdu;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(FdIoTest, ReadGoesFirstAndWaitsOnlyWhenEmpty) {
  struct Case {
    const char* name;
    Bytes written;      // before the read
    bool close_writer;  // before the read
    bool wake;          // the wake descriptor is readable before the read
    ReadResult result;
    size_t got;
  };
  const Case cases[] = {
      {"bytes there", Bytes{1, 2, 3}, false, false, ReadResult::kOk, 3},
      {"bytes win over a wake", Bytes{1, 2, 3}, false, true, ReadResult::kOk, 3},
      {"empty and woken", Bytes{}, false, true, ReadResult::kWoken, 0},
      {"writer gone", Bytes{}, true, false, ReadResult::kEndOfStream, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe data;
    Pipe wake;
    ASSERT_TRUE(SetNonBlocking(data.read_end()));
    if (!c.written.empty()) {
      ASSERT_TRUE(WriteFully(data.write_end(), c.written.data(), c.written.size()));
    }
    if (c.close_writer) data.CloseWrite();
    if (c.wake) {
      ASSERT_TRUE(WriteFully(wake.write_end(), "w", 1));
    }
    uint8_t buffer[16];
    size_t got = 99;
    EXPECT_EQ(ReadSome(data.read_end(), wake.read_end(), buffer, sizeof(buffer), &got), c.result);
    EXPECT_EQ(got, c.got);
  }
}

TEST(FdIoTest, EmptyPipeWaitsUntilBytesCome) {
  Pipe data;
  Pipe wake;
  ASSERT_TRUE(SetNonBlocking(data.read_end()));
  std::thread writer([&] { WriteFully(data.write_end(), "abc", 3); });
  uint8_t buffer[16];
  size_t got = 0;
  EXPECT_EQ(ReadSome(data.read_end(), wake.read_end(), buffer, sizeof(buffer), &got,
                     /*poll_first=*/true),
            ReadResult::kOk);
  writer.join();
  EXPECT_GE(got, 1u);
}

TEST(FdIoTest, ReadIntoFeedsTheDecoderAndEndsItsStream) {
  Pipe data;
  ASSERT_TRUE(SetNonBlocking(data.read_end()));
  FrameDecoder decoder(FrameDecoder::Framing::kPdus);
  bool drained = false;
  // Nothing there: a read told not to wait leaves the decoder as it was.
  EXPECT_EQ(ReadInto(decoder, data.read_end(), -1, drained, /*wait=*/false), ReadResult::kEmpty);
  EXPECT_EQ(decoder.Next().kind, DecodedFrame::Kind::kNeedMore);

  const Bytes frame = Pdu(0, Pattern(100, 1));
  ASSERT_TRUE(WriteFully(data.write_end(), frame.data(), frame.size()));
  data.CloseWrite();
  EXPECT_EQ(ReadInto(decoder, data.read_end(), -1, drained), ReadResult::kOk);
  EXPECT_TRUE(drained);  // it got less than the room offered
  DecodedFrame popped = decoder.Next();
  ASSERT_EQ(popped.kind, DecodedFrame::Kind::kPdu);
  EXPECT_EQ(Bytes(popped.data, popped.data + popped.length), frame);
  EXPECT_EQ(ReadInto(decoder, data.read_end(), -1, drained), ReadResult::kEndOfStream);
  popped = decoder.Next();
  EXPECT_EQ(popped.kind, DecodedFrame::Kind::kFault);
  EXPECT_EQ(popped.fault, FrameFault::kEndOfStream);
}

TEST(FdIoTest, WriteToAGoneReaderFailsWithoutSigpipeOnEveryThread) {
  // Each thread: the first and a later write fail with EPIPE, nothing stays pending, and
  // SIGPIPE stays blocked for the thread afterwards (one guard per thread).
  auto check = [] {
    Pipe pipe;
    pipe.CloseRead();
    const Bytes bytes = Pattern(70000, 2);
    for (int attempt = 0; attempt < 2; ++attempt) {
      errno = 0;
      EXPECT_FALSE(WriteFully(pipe.write_end(), bytes.data(), bytes.size()));
      EXPECT_EQ(errno, EPIPE);
      EXPECT_FALSE(SigpipePending());
    }
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 1);
  };
  std::thread first(check);
  first.join();
  std::thread second(check);
  second.join();
}

}  // namespace
