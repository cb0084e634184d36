// Slice reassembly: TransportInstance::DispatchEvent fed a sequence of frames built from
// the input, each either a well-formed slice or whole PDU or arbitrary bytes.
//
// Checked against a model of the joining rules: a whole PDU (slice flag 0) goes on
// unchanged; a last slice delivers {pduType, joined length} followed by the payloads of
// its id's slices since that id's first slice; a slice whose id has no first slice, a
// slice whose length field disagrees with its frame and an unknown slice flag deliver
// nothing; nothing else is delivered. Every delivered frame is read to its last byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "protocol/pdu.h"
#include "protocol/transport_instance.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes>* g_delivered = nullptr;

int Record(uint32_t event, void* data, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  g_delivered->emplace_back(bytes, bytes + length);
  return 0;
}

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

Bytes Frame(uint16_t id, uint8_t flag, uint8_t type, uint32_t length_field, const Bytes& payload) {
  SliceHeader header = {id, flag, type, length_field};
  Bytes frame(sizeof(header));
  memcpy(frame.data(), &header, sizeof(header));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<Bytes> delivered;
  g_delivered = &delivered;
  auto instance = std::make_unique<TransportInstance>(&Record);
  std::map<uint16_t, Bytes> joining;  // the model: payload so far of each id being joined

  while (input.remaining_bytes() > 0) {
    const uint8_t kind = input.ConsumeIntegralInRange<uint8_t>(0, 3);
    Bytes frame;
    Bytes expected;  // what this frame must deliver; empty: nothing
    if (kind == 0) {
      // Arbitrary bytes: whatever they say, nothing is read beyond them.
      frame = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64));
      instance->DispatchEvent(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
      // The model cannot follow arbitrary bytes: start both afresh.
      joining.clear();
      instance = std::make_unique<TransportInstance>(&Record);
      delivered.clear();
      continue;
    }
    const uint16_t id = input.ConsumeIntegralInRange<uint16_t>(0, 3) == 3
                            ? input.ConsumeIntegral<uint16_t>()
                            : input.ConsumeIntegralInRange<uint16_t>(0, 2);
    const uint8_t flag = kind == 1 ? 0 : input.ConsumeIntegralInRange<uint8_t>(1, 5);
    const uint8_t type = input.ConsumeIntegralInRange<uint8_t>(0, 4);
    const Bytes payload = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300));
    const bool honest = kind != 3 || input.ConsumeBool();
    const uint32_t length_field =
        honest ? static_cast<uint32_t>(payload.size()) : input.ConsumeIntegral<uint32_t>();
    // A whole PDU's first word is its type; a slice's is {uniqueId, flag, type}.
    frame = flag == SLICE_FLAG_NONE ? Frame(type, 0, 0, length_field, payload)
                                    : Frame(id, flag, type, length_field, payload);

    if (flag == SLICE_FLAG_NONE) {
      expected = frame;
    } else if (length_field != payload.size() || flag > SLICE_FLAG_LAST) {
      // dropped, the model is unchanged
    } else if (flag == SLICE_FLAG_FIRST) {
      joining[id] = payload;
    } else {
      auto it = joining.find(id);
      if (it != joining.end()) {
        it->second.insert(it->second.end(), payload.begin(), payload.end());
        if (flag == SLICE_FLAG_LAST) {
          const PduHeader joined = {type, static_cast<uint32_t>(it->second.size())};
          expected.resize(sizeof(joined));
          memcpy(expected.data(), &joined, sizeof(joined));
          expected.insert(expected.end(), it->second.begin(), it->second.end());
          joining.erase(it);
        }
      }
    }

    delivered.clear();
    instance->DispatchEvent(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
    if (expected.empty()) {
      Require(delivered.empty());
    } else {
      Require(delivered.size() == 1 && delivered[0] == expected);
    }
  }
  g_delivered = nullptr;
  return 0;
}
