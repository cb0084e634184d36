#include "plugin/frame_decoder.h"

#include <algorithm>
#include <cstring>

#include "plugin/frame_limits.h"
#include "protocol/pdu.h"

namespace {

constexpr size_t kPrefixBytes = sizeof(uint32_t);

uint32_t ReadWord(const uint8_t* p) {
  uint32_t word;
  memcpy(&word, p, sizeof(word));
  return word;
}

DecodedFrame Frame(DecodedFrame::Kind kind) {
  DecodedFrame frame;
  frame.kind = kind;
  return frame;
}

}  // namespace

FrameDecoder::FrameDecoder(Framing framing)
    : framing_(framing),
      headerBytes_(framing == Framing::kLengthPrefixed ? kPrefixBytes : kPduHeaderSize) {}

size_t FrameDecoder::CurrentFrameLength() const {
  if (end_ - begin_ < headerBytes_) {
    return 0;
  }
  const uint8_t* p = buffer_.data() + begin_;
  if (framing_ == Framing::kLengthPrefixed) {
    const uint32_t length = ReadWord(p);
    return length == 0 || length > kMaxFrameLength ? 0 : kPrefixBytes + length;
  }
  const uint32_t type = ReadWord(p);
  const uint32_t payload = ReadWord(p + sizeof(uint32_t));
  if (framing_ == Framing::kPdusAndEvents && type == PDU_TYPE_EVENT) {
    return payload == sizeof(uint32_t) ? sizeof(EventFrame) : 0;
  }
  return payload > kMaxPduPayload ? 0 : size_t{kPduHeaderSize} + payload;
}

std::span<uint8_t> FrameDecoder::ReadSpace() {
  if (fault_.kind == DecodedFrame::Kind::kFault || ended_) {
    return {};
  }
  if (begin_ == end_ && !holding_) {
    begin_ = end_ = 0;
    if (buffer_.capacity() > kKeptCapacity) {
      buffer_.Release();
    }
  }
  const size_t held = end_ - begin_;
  const size_t frame = CurrentFrameLength();
  // Bytes still missing from the frame (or header) being read; 0 when a complete frame
  // is still to be popped (Push() may run ahead of Next()).
  const size_t needed = frame != 0 ? frame : headerBytes_;
  const size_t left = needed > held ? needed - held : 0;
  const bool large = frame != 0 && left >= kBatchBytes;
  // Room below which the block is made larger (or compacted): a large frame reads into
  // what there is and grows only once that is nearly used up.
  const size_t wanted = kBatchBytes;
  if (holding_) {
    // Nothing moves: only the room at the end of the block.
    const size_t room = buffer_.capacity() - end_;
    return {buffer_.data() + end_, large ? std::min(room, left) : room};
  }

  // Moving the bytes of a partly read frame to the front costs a copy of them: done
  // when they are few, or once the block is large enough that it comes rarely; a
  // smaller block grows instead.
  if (buffer_.capacity() - end_ < wanted && begin_ > 0 &&
      (held <= kCheapMove || buffer_.capacity() >= kCompactFrom)) {
    memmove(buffer_.data(), buffer_.data() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  if (buffer_.capacity() - end_ < wanted) {
    // A large frame's storage follows the bytes that arrive, not the length its header
    // announces: it at most doubles per read. Room for small frames doubles up to
    // kCompactFrom at once.
    const size_t step = std::max(buffer_.capacity() * 2, kFirstChunk);
    const size_t capacity = large ? std::min(end_ + left, std::max(step, end_ + 1))
                                  : std::max(end_ + wanted, std::min(step, kCompactFrom));
    if (!buffer_.Reserve(capacity)) {
      fault_ = Fail(FrameFault::kNoMemory, static_cast<uint32_t>(std::max(frame, held)));
      return {};
    }
  }
  size_t room = buffer_.capacity() - end_;
  if (large) {
    room = std::min(room, left);
  }
  return {buffer_.data() + end_, room};
}

void FrameDecoder::Commit(size_t n) { end_ += std::min(n, buffer_.capacity() - end_); }

void FrameDecoder::Push(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    // Whatever is complete must leave first, as a reader would pop it before reading on.
    std::span<uint8_t> room = ReadSpace();
    if (room.empty()) {
      return;
    }
    const size_t step = std::min(n, room.size());
    memcpy(room.data(), p, step);
    Commit(step);
    p += step;
    n -= step;
  }
}

void FrameDecoder::Finish() { ended_ = true; }

bool FrameDecoder::CanHoldInPlace() const {
  const size_t held = end_ - begin_;
  const size_t frame = CurrentFrameLength();
  const size_t needed = frame != 0 ? frame - std::min(frame, held) : kHoldRoom;
  return buffer_.capacity() - end_ >= std::max(needed, size_t{1});
}

bool FrameDecoder::SwapBuffer(FrameBuffer& spare) {
  const size_t held = end_ - begin_;
  if (!spare.Reserve(std::max(held, size_t{1}))) {
    return false;
  }
  if (held > 0) {
    memcpy(spare.data(), buffer_.data() + begin_, held);
  }
  buffer_.swap(spare);
  begin_ = 0;
  end_ = held;
  holding_ = false;
  return true;
}

DecodedFrame FrameDecoder::Fail(FrameFault fault, uint32_t length) {
  DecodedFrame frame = Frame(DecodedFrame::Kind::kFault);
  frame.fault = fault;
  frame.length = length;
  fault_ = frame;
  return frame;
}

DecodedFrame FrameDecoder::Next() {
  if (fault_.kind == DecodedFrame::Kind::kFault) {
    return fault_;
  }
  const size_t held = end_ - begin_;
  if (held < headerBytes_) {
    if (!ended_) {
      return Frame(DecodedFrame::Kind::kNeedMore);
    }
    return Fail(held == 0 ? FrameFault::kEndOfStream : FrameFault::kEndedInHeader, 0);
  }
  return framing_ == Framing::kLengthPrefixed ? NextPrefixed() : NextPdu();
}

DecodedFrame FrameDecoder::NextPrefixed() {
  uint8_t* p = buffer_.data() + begin_;
  const uint32_t length = ReadWord(p);
  if (length == 0) {
    begin_ += kPrefixBytes;
    DecodedFrame refused = Frame(DecodedFrame::Kind::kRefused);
    refused.fault = FrameFault::kEmptyFrame;
    return refused;
  }
  if (length > kMaxFrameLength) {
    return Fail(FrameFault::kFrameTooLarge, length);
  }
  if (end_ - begin_ < kPrefixBytes + length) {
    return ended_ ? Fail(FrameFault::kEndedInPayload, length)
                  : Frame(DecodedFrame::Kind::kNeedMore);
  }
  begin_ += kPrefixBytes + length;
  uint8_t* frame = p + kPrefixBytes;
  if (length < kPduHeaderSize || ReadWord(frame + sizeof(uint32_t)) != length - kPduHeaderSize) {
    DecodedFrame refused = Frame(DecodedFrame::Kind::kRefused);
    refused.fault = FrameFault::kNotOnePdu;
    refused.length = length;
    return refused;
  }
  DecodedFrame pdu = Frame(DecodedFrame::Kind::kPdu);
  pdu.data = frame;
  pdu.length = length;
  return pdu;
}

DecodedFrame FrameDecoder::NextPdu() {
  uint8_t* p = buffer_.data() + begin_;
  const uint32_t type = ReadWord(p);
  const uint32_t payload = ReadWord(p + sizeof(uint32_t));
  const size_t held = end_ - begin_;
  if (framing_ == Framing::kPdusAndEvents && type == PDU_TYPE_EVENT) {
    if (payload != sizeof(uint32_t)) {
      return Fail(FrameFault::kBadEventLength, payload);
    }
    if (held < sizeof(EventFrame)) {
      return ended_ ? Fail(FrameFault::kEndedInEvent, payload)
                    : Frame(DecodedFrame::Kind::kNeedMore);
    }
    DecodedFrame event = Frame(DecodedFrame::Kind::kEvent);
    event.event = ReadWord(p + kPduHeaderSize);
    begin_ += sizeof(EventFrame);
    return event;
  }
  if (payload > kMaxPduPayload) {
    return Fail(FrameFault::kPayloadTooLarge, payload);
  }
  const uint32_t length = kPduHeaderSize + payload;
  if (held < length) {
    return ended_ ? Fail(FrameFault::kEndedInPayload, payload)
                  : Frame(DecodedFrame::Kind::kNeedMore);
  }
  begin_ += length;
  DecodedFrame pdu = Frame(DecodedFrame::Kind::kPdu);
  pdu.data = p;
  pdu.length = length;
  return pdu;
}
