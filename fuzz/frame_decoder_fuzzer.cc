// FrameDecoder, the frame reading of both pipe ends and the test socket, against a
// reference reading of the same bytes.
//
// Input: byte 0 picks the framing (client-to-host pipe, host-to-client pipe with event
// frames, test socket); byte 1 seeds the sizes of the reads; the rest is the stream. The
// stream is fed in reads of varying size, through ReadSpace/Commit (as the listeners
// read) or Push, with the storage swapped out or held in place now and then (as the
// bridge's reader does), and then ended. Checked: the frames, events, refusals and the
// final fault come out exactly as a whole-stream reading of the framing rules gives them,
// byte for byte, and frames popped before a swap or during a hold keep their bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin/frame_buffer.h"
#include "plugin/frame_decoder.h"
#include "plugin/frame_limits.h"
#include "protocol/pdu.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kind = DecodedFrame::Kind;
using Framing = FrameDecoder::Framing;

struct Out {
  Kind kind;
  Bytes bytes;  // kPdu: the PDU
  uint32_t value = 0;  // kEvent: the code; kRefused/kFault: the length
  FrameFault fault = FrameFault::kNone;
  bool operator==(const Out&) const = default;
};

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

uint32_t Word(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, sizeof(value));
  return value;
}

// The framing rules, read off the whole stream at once.
std::vector<Out> Reference(Framing framing, const uint8_t* data, size_t size) {
  std::vector<Out> out;
  size_t pos = 0;
  for (;;) {
    const size_t left = size - pos;
    if (framing == Framing::kLengthPrefixed) {
      if (left == 0) return out.push_back({Kind::kFault, {}, 0, FrameFault::kEndOfStream}), out;
      if (left < 4) return out.push_back({Kind::kFault, {}, 0, FrameFault::kEndedInHeader}), out;
      const uint32_t length = Word(data + pos);
      if (length > kMaxFrameLength) {
        return out.push_back({Kind::kFault, {}, length, FrameFault::kFrameTooLarge}), out;
      }
      if (length == 0) {
        out.push_back({Kind::kRefused, {}, 0, FrameFault::kEmptyFrame});
        pos += 4;
        continue;
      }
      if (left - 4 < length) {
        return out.push_back({Kind::kFault, {}, 0, FrameFault::kEndedInPayload}), out;
      }
      const uint8_t* frame = data + pos + 4;
      if (length < kPduHeaderSize || Word(frame + 4) != length - kPduHeaderSize) {
        out.push_back({Kind::kRefused, {}, length, FrameFault::kNotOnePdu});
      } else {
        out.push_back({Kind::kPdu, Bytes(frame, frame + length)});
      }
      pos += 4 + size_t{length};
      continue;
    }
    if (left == 0) return out.push_back({Kind::kFault, {}, 0, FrameFault::kEndOfStream}), out;
    if (left < kPduHeaderSize) {
      return out.push_back({Kind::kFault, {}, 0, FrameFault::kEndedInHeader}), out;
    }
    const uint32_t type = Word(data + pos);
    const uint32_t payload = Word(data + pos + 4);
    if (framing == Framing::kPdusAndEvents && type == PDU_TYPE_EVENT) {
      if (payload != 4) {
        return out.push_back({Kind::kFault, {}, payload, FrameFault::kBadEventLength}), out;
      }
      if (left < kPduHeaderSize + 4) {
        return out.push_back({Kind::kFault, {}, 0, FrameFault::kEndedInEvent}), out;
      }
      out.push_back({Kind::kEvent, {}, Word(data + pos + kPduHeaderSize)});
      pos += kPduHeaderSize + 4;
      continue;
    }
    if (payload > kMaxPduPayload) {
      return out.push_back({Kind::kFault, {}, payload, FrameFault::kPayloadTooLarge}), out;
    }
    if (left - kPduHeaderSize < payload) {
      return out.push_back({Kind::kFault, {}, 0, FrameFault::kEndedInPayload}), out;
    }
    out.push_back({Kind::kPdu, Bytes(data + pos, data + pos + kPduHeaderSize + payload)});
    pos += kPduHeaderSize + size_t{payload};
  }
}

struct Popped {
  const uint8_t* data;
  size_t index;  // in the output
};

// Pops what the decoder has; true once it reported a fault. `popped` receives where
// each PDU lies in the decoder's storage.
bool Drain(FrameDecoder& decoder, std::vector<Out>& out, std::vector<Popped>& popped) {
  for (;;) {
    const DecodedFrame frame = decoder.Next();
    switch (frame.kind) {
      case Kind::kNeedMore:
        return false;
      case Kind::kPdu:
        popped.push_back({frame.data, out.size()});
        out.push_back({Kind::kPdu, Bytes(frame.data, frame.data + frame.length)});
        break;
      case Kind::kEvent:
        out.push_back({Kind::kEvent, {}, frame.event});
        break;
      case Kind::kRefused:
        out.push_back({Kind::kRefused, {}, frame.length, frame.fault});
        break;
      case Kind::kFault:
        out.push_back({Kind::kFault, {}, frame.length, frame.fault});
        // Once failed, always failed.
        Require(decoder.Next().kind == Kind::kFault);
        return true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  static constexpr Framing kFramings[] = {Framing::kPdus, Framing::kPdusAndEvents,
                                          Framing::kLengthPrefixed};
  const Framing framing = kFramings[input[0] % 3];
  uint32_t seed = input[1] * 2654435761u + 1;
  const uint8_t* data = input + 2;
  const size_t length = size - 2;
  auto next_random = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };

  FrameDecoder decoder(framing);
  std::vector<Out> got;
  FrameBuffer spare;
  std::vector<Popped> held;  // frames popped while the storage is held in place
  bool holding = false;
  size_t pos = 0;
  bool failed = false;
  while (!failed && pos < length) {
    const size_t want = 1 + next_random() % 97;
    if (!holding && next_random() % 2 == 0) {
      const size_t n = want < length - pos ? want : length - pos;
      decoder.Push(data + pos, n);
      pos += n;
    } else {
      const std::span<uint8_t> room = decoder.ReadSpace();
      if (room.empty()) {
        if (!holding) break;  // Next() reports why
        // The block is full behind the held frames: the hold ends with a swap.
        Require(decoder.SwapBuffer(spare));
        holding = false;
        held.clear();
        continue;
      }
      size_t n = want < room.size() ? want : room.size();
      if (n > length - pos) n = length - pos;
      memcpy(room.data(), data + pos, n);
      decoder.Commit(n);
      pos += n;
    }
    std::vector<Popped> popped;
    failed = Drain(decoder, got, popped);
    // Frames popped earlier in the hold are still there, unchanged.
    for (const Popped& p : held) {
      const Bytes& bytes = got[p.index].bytes;
      Require(memcmp(p.data, bytes.data(), bytes.size()) == 0);
    }
    if (failed) break;
    const uint32_t choice = next_random() % 8;
    if (holding) {
      held.insert(held.end(), popped.begin(), popped.end());
      if (choice < 2) {
        Require(decoder.SwapBuffer(spare));
        for (const Popped& p : held) {
          const Bytes& bytes = got[p.index].bytes;
          Require(memcmp(p.data, bytes.data(), bytes.size()) == 0);
        }
        holding = false;
        held.clear();
      }
    } else if (!popped.empty() && choice < 2 && decoder.SwapBuffer(spare)) {
      // The bridge's reader keeps the frames it popped while it reads on: they stay in
      // the block it took, unchanged.
      for (const Popped& p : popped) {
        const Bytes& bytes = got[p.index].bytes;
        Require(memcmp(p.data, bytes.data(), bytes.size()) == 0);
      }
    } else if (!popped.empty() && choice == 2 && decoder.CanHoldInPlace()) {
      decoder.HoldInPlace();
      holding = true;
      held = popped;
    }
  }
  if (!failed) {
    decoder.Finish();
    std::vector<Popped> popped;
    failed = Drain(decoder, got, popped);
  }
  Require(failed);
  // A stream that ended states no length (the decoder may name what it was reading).
  for (Out& out : got) {
    if (out.fault == FrameFault::kEndOfStream || out.fault == FrameFault::kEndedInHeader ||
        out.fault == FrameFault::kEndedInEvent || out.fault == FrameFault::kEndedInPayload) {
      out.value = 0;
    }
  }
  const std::vector<Out> expected = Reference(framing, data, length);
  if (got != expected) {
    auto print = [](const char* what, const std::vector<Out>& outs) {
      fprintf(stderr, "%s:", what);
      for (const Out& out : outs) {
        fprintf(stderr, " {kind %d, %zu bytes, value %u, fault %d}", static_cast<int>(out.kind),
                out.bytes.size(), out.value, static_cast<int>(out.fault));
      }
      fprintf(stderr, "\n");
    };
    print("decoded", got);
    print("expected", expected);
  }
  Require(got == expected);
  return 0;
}
