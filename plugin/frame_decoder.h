// Turns a byte stream into frames: bytes are pushed in as they arrive, complete frames
// come out as a PDU, an event, or a fault with its reason.
//
// Three framings share it:
//   kPdus            the client-to-host pipe: 8-byte header {pduType, payloadLength} and
//                    the payload; the type is not looked at.
//   kPdusAndEvents   the host-to-client pipe: the same, except that type 4 is always an
//                    event frame {4, 4, code}.
//   kLengthPrefixed  the test socket: a 32-bit length, then that many bytes holding one
//                    whole PDU.
// Every length that arrives from outside is checked here, against frame_limits.h, before
// memory is set aside for it: the storage grows with the bytes that actually arrived (it
// doubles at most per read), so a header that announces 256 MiB and then stalls costs no
// more than what came.
//
// Design notes. The decoder does no I/O. A reader asks ReadSpace() for room, reads into
// it and calls Commit(n); Push() does the same from a caller's bytes (tests, fuzzing).
// Room is offered past the current frame when that frame is small, so one read can bring
// several small PDUs, and up to the current frame's end when it is large, so a large
// frame lands in place without a tail to move. The storage keeps up to kKeptCapacity
// between frames instead of going back to the allocator for every large PDU. A reader
// that wants to keep the frames it has popped while it reads on (the bridge's reader
// handing them to its sender) swaps in a spare block with SwapBuffer.
//
// Faults end the stream: once Next() has returned one, it returns it again. Refusals
// (kLengthPrefixed only: a length of 0, or bytes that are not one whole PDU) skip the
// frame and decoding goes on.
//
// Not thread-safe: one reader thread owns it. Frames returned by Next() point into the
// storage and stay valid until the next ReadSpace(), Push() or Finish(), or, for the
// frames popped before a SwapBuffer(), as long as the block handed out lives (and, while
// holding in place, until the hold ends with SwapBuffer()).
#ifndef PLUGIN_FRAME_DECODER_H_
#define PLUGIN_FRAME_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin/frame_buffer.h"

enum class FrameFault {
  kNone,
  kEndOfStream,      // the stream ended between frames
  kEndedInHeader,    // ... inside a header (or a length prefix)
  kEndedInEvent,     // ... inside an event frame's code
  kEndedInPayload,   // ... inside a PDU
  kBadEventLength,   // an event frame whose payload is not 4 bytes (length: its payload)
  kPayloadTooLarge,  // a PDU header above kMaxPduPayload (length: the announced payload)
  kFrameTooLarge,    // a length prefix above kMaxFrameLength (length: the prefix)
  kNoMemory,         // no storage for the frame (length: the frame's length)
  kEmptyFrame,       // refusal: a length prefix of 0
  kNotOnePdu,        // refusal: a prefixed frame that is not one whole PDU (length: its length)
};

struct DecodedFrame {
  enum class Kind {
    kNeedMore,  // no complete frame yet
    kPdu,       // data/length: the whole PDU, header included
    kEvent,     // event: the code
    kRefused,   // fault, length: a frame skipped; decoding goes on
    kFault,     // fault, length: the stream cannot be read further
  };
  Kind kind = Kind::kNeedMore;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t event = 0;
  FrameFault fault = FrameFault::kNone;
};

class FrameDecoder {
 public:
  enum class Framing { kPdus, kPdusAndEvents, kLengthPrefixed };

  // Offered room when the frame being read is small (or its header incomplete); a frame
  // with at least this much left is read to its end and no further.
  static constexpr size_t kBatchBytes = 64 * 1024;
  // First storage for a large frame; it then doubles per read at most.
  static constexpr size_t kFirstChunk = 256 * 1024;
  // Below this size the block grows rather than move a partly read frame to its front
  // (more than kCheapMove bytes of it); from this size on such moves are rare.
  static constexpr size_t kCompactFrom = 1024 * 1024;
  static constexpr size_t kCheapMove = 4 * 1024;
  // Storage kept once the frames in it are done; a larger block goes back.
  static constexpr size_t kKeptCapacity = 6 * 1024 * 1024;

  explicit FrameDecoder(Framing framing);
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Room for the next read; empty after a fault, or when no memory could be had (Next()
  // then reports kNoMemory). Call only once Next() has said kNeedMore.
  std::span<uint8_t> ReadSpace();
  // n bytes (at most the room offered) were read into ReadSpace().
  void Commit(size_t n);
  // Copies n bytes in, as reads of any size would bring them.
  void Push(const void* bytes, size_t n);
  // The stream has ended (end of file or a read error): what is left is either nothing
  // or a truncated frame, which Next() reports.
  void Finish();

  // The next complete frame, refusal or fault; kNeedMore when more bytes are needed.
  DecodedFrame Next();

  // Bytes received and not yet returned as frames.
  size_t buffered() const { return end_ - begin_; }
  size_t capacity() const { return buffer_.capacity(); }
  // Exchanges the storage for `spare`, carrying the bytes not yet returned over to it:
  // afterwards `spare` owns the block that holds the frames returned so far, and the
  // decoder holds nothing in place. False (nothing exchanged) when `spare` cannot be made
  // large enough.
  bool SwapBuffer(FrameBuffer& spare);

  // Holding: the storage stays where it is, so the frames returned so far stay valid
  // while reading goes on behind them; ReadSpace() then offers only the room left at the
  // end of the block. Hold only while CanHoldInPlace() says the frame being read (or, its
  // header incomplete, kHoldRoom bytes) fits there.
  static constexpr size_t kHoldRoom = 16 * 1024;
  bool CanHoldInPlace() const;
  void HoldInPlace() { holding_ = true; }

 private:
  // Bytes of the frame (length prefix included) starting at begin_, or 0 while its header
  // is incomplete or faulty.
  size_t CurrentFrameLength() const;
  DecodedFrame Fail(FrameFault fault, uint32_t length);
  DecodedFrame NextPrefixed();
  DecodedFrame NextPdu();

  const Framing framing_;
  const size_t headerBytes_;
  FrameBuffer buffer_;
  size_t begin_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // end of the bytes received
  bool ended_ = false;
  bool holding_ = false;
  DecodedFrame fault_;  // kind kFault once the stream failed
};

#endif  // PLUGIN_FRAME_DECODER_H_
