// Frame reading as the pipe ends and the test socket do it: a byte stream from outside is
// cut into frames by their length fields and each frame is filled through FrameBuffer.
//
// The first input byte picks the framing, the rest is the stream:
//   even: the pipes' framing, an 8-byte PDU header whose payloadLength bytes follow
//         (the client's pipe end also takes 4-byte event frames, type 4);
//   odd:  the test socket's framing, a 32-bit length and then that many bytes, which
//         must hold one whole PDU.
// Checked: every frame handed on is exactly the bytes of the stream it was cut from,
// lengths beyond the limits end the stream before any storage is set aside for them,
// and a stream that ends inside a frame hands nothing on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/frame_buffer.h"
#include "plugin/frame_limits.h"
#include "protocol/pdu.h"

namespace {

// The stream, read as the listeners read their descriptor: exactly n bytes or failure.
class ByteSource {
 public:
  ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ReadExact(void* dst, size_t n) {
    if (n > size_ - offset_) {
      offset_ = size_;
      return false;
    }
    memcpy(dst, data_ + offset_, n);
    offset_ += n;
    return true;
  }
  const uint8_t* at(size_t offset) const { return data_ + offset; }
  size_t offset() const { return offset_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

void ReadPipeFrames(ByteSource& source) {
  FrameBuffer frame;
  auto read_exact = [&source](uint8_t* dst, size_t n) { return source.ReadExact(dst, n); };
  for (;;) {
    const size_t start = source.offset();
    PduHeader header;
    if (!source.ReadExact(&header, sizeof(header))) return;
    if (header.pduType == PDU_TYPE_EVENT) {
      uint32_t code = 0;
      if (header.payloadLength != sizeof(code) || !source.ReadExact(&code, sizeof(code))) return;
      continue;
    }
    if (header.payloadLength > kMaxPduPayload) return;
    if (frame.Fill(&header, sizeof(header), header.payloadLength, read_exact) !=
        FrameBuffer::FillResult::kOk) {
      return;
    }
    Require(frame.size() == kPduHeaderSize + size_t{header.payloadLength});
    Require(memcmp(frame.data(), source.at(start), frame.size()) == 0);
    Require(source.offset() == start + frame.size());
    frame.Reset();
  }
}

void ReadSocketFrames(ByteSource& source) {
  FrameBuffer frame;
  auto read_exact = [&source](uint8_t* dst, size_t n) { return source.ReadExact(dst, n); };
  for (;;) {
    uint32_t length = 0;
    if (!source.ReadExact(&length, sizeof(length))) return;
    if (length > kMaxFrameLength) return;
    if (length == 0) continue;
    const size_t start = source.offset();
    if (frame.Fill(nullptr, 0, length, read_exact) != FrameBuffer::FillResult::kOk) return;
    Require(frame.size() == length);
    Require(memcmp(frame.data(), source.at(start), length) == 0);
    PduHeader header = {};
    if (length >= sizeof(header)) {
      memcpy(&header, frame.data(), sizeof(header));
      // A whole PDU is handed on; its payload is read up to its stated length only.
      if (header.payloadLength == length - sizeof(header)) {
        volatile uint8_t last = frame.data()[length - 1];
        (void)last;
      }
    }
    frame.Reset();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteSource source(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    ReadPipeFrames(source);
  } else {
    ReadSocketFrames(source);
  }
  return 0;
}
