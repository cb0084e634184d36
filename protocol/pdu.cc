#include "protocol/pdu.h"

#include <cstdlib>
#include <cstring>

// Frames come from calloc (copies of received frames from malloc) so that allocation
// failure is a null result rather than an exception, and so that every sender starts
// from zero-filled padding.

void* AllocatePdu(uint32_t payloadLength) {
  auto* frame = static_cast<uint8_t*>(calloc(1, size_t{kPduHeaderSize} + payloadLength));
  if (frame == nullptr) {
    return nullptr;
  }
  auto* header = reinterpret_cast<PduHeader*>(frame);
  header->pduType = PDU_TYPE_TASK;
  header->payloadLength = payloadLength;
  return frame + kPduHeaderSize;
}

void* AllocateStreamPdu(uint32_t dataLength) {
  if (dataLength > UINT32_MAX - kStreamHeaderSize) {
    return nullptr;
  }
  void* payload = AllocatePdu(kStreamHeaderSize + dataLength);
  if (payload != nullptr) {
    HeaderOf(payload)->pduType = PDU_TYPE_STREAM;
  }
  return payload;
}

void FreePdu(void* payload) {
  if (payload != nullptr) {
    free(HeaderOf(payload));
  }
}

void* CopyFrame(const void* frame, uint32_t length) {
  if (frame == nullptr || length < kPduHeaderSize) {
    return nullptr;
  }
  // Every byte is overwritten at once: zero-filling it first would only cost a pass over
  // each received frame.
  auto* copy = static_cast<uint8_t*>(malloc(length));
  if (copy == nullptr) {
    return nullptr;
  }
  memcpy(copy, frame, length);
  return copy + kPduHeaderSize;
}

uint32_t PayloadLength(const void* payload) { return HeaderOf(payload)->payloadLength; }

uint64_t QueryContext(const void* payload) {
  uint32_t length = PayloadLength(payload);
  if (length < sizeof(uint64_t)) {
    return 0;
  }
  uint64_t value;
  memcpy(&value, static_cast<const uint8_t*>(payload) + length - sizeof(value), sizeof(value));
  return value;
}

void SetQueryContext(void* payload, uint64_t value) {
  uint32_t length = PayloadLength(payload);
  if (length >= sizeof(uint64_t)) {
    memcpy(static_cast<uint8_t*>(payload) + length - sizeof(value), &value, sizeof(value));
  }
}

const QueryRoute* QueryRouteOf(const void* payload) {
  uint32_t length = PayloadLength(payload);
  if (length < sizeof(QueryRoute)) {
    return nullptr;
  }
  const auto* route = reinterpret_cast<const QueryRoute*>(static_cast<const uint8_t*>(payload) +
                                                          length - sizeof(QueryRoute));
  return route->marker == kQueryRouteMarker ? route : nullptr;
}
