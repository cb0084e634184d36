// TransportInstance::DispatchEvent: joins sliced PDUs before they reach eventCallback.
//
// Runs on the one receiving thread of the process (client pipe listener, test socket
// thread, or the channel service's notification thread), so mergeBuffers needs no lock.
//
// Memory: a first slice starts the buffer of its uniqueId; later slices append; the last
// one delivers the joined PDU straight from the buffer. After delivery the buffer's
// storage moves to a spare entry (kSpareKey, outside the 16-bit id range) that the next
// first slice of any id takes over. A sender numbers its sliced PDUs in turn, so storage
// kept per id would pile up for up to 65536 ids; with one spare a stream of large PDUs
// still reuses one allocation while only PDUs being joined hold memory beyond it.
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "plugin/frame_limits.h"
#include "protocol/pdu.h"
#include "protocol/transport_instance.h"

namespace {

constexpr char kName[] = "DispatchEvent";
constexpr uint32_t kSpareKey = 0x10000;
// Result for a first or middle slice that was stored.
constexpr int kSliceStored = 1;

}  // namespace

int TransportInstance::DispatchEvent(uint32_t event, void* data, uint32_t length) {
  if (eventCallback == nullptr) {
    return TRANSPORT_NO_EVENT_CALLBACK;
  }
  if (length == 0) {
    return eventCallback(event, data, length);
  }
  if (data == nullptr || length < kPduHeaderSize) {
    LogError("%s, frame of %u bytes is shorter than a PDU header, dropped.\n", kName, length);
    return TRANSPORT_FAILED;
  }
  PduHeader header;
  memcpy(&header, data, sizeof(header));
  const SliceHeader slice = AsSliceHeader(header);
  if (slice.sliceFlag == SLICE_FLAG_NONE) {
    return eventCallback(event, data, length);
  }

  const uint32_t id = slice.uniqueId;
  LogVerbose("%s, sliced PDU, pduType=0x%x. uniqueId=%d, need to be merged.\n", kName,
             header.pduType, id);
  const uint32_t n = slice.sliceLength;
  if (n != length - kPduHeaderSize) {
    LogError("%s, slice of uniqueId=%d says %u payload bytes but carries %u, dropped.\n", kName, id,
             n, length - kPduHeaderSize);
    return TRANSPORT_FAILED;
  }
  if (slice.sliceFlag > SLICE_FLAG_LAST) {
    LogError("%s, slice of uniqueId=%d has unknown slice flag %d, dropped.\n", kName, id,
             slice.sliceFlag);
    return TRANSPORT_FAILED;
  }
  const uint8_t* payload = static_cast<const uint8_t*>(data) + kPduHeaderSize;

  std::vector<uint8_t>* buffer = nullptr;
  try {
    buffer = &mergeBuffers[id];
    if (slice.sliceFlag == SLICE_FLAG_FIRST) {
      // A first slice for an id still joining discards what was collected.
      buffer->clear();
      if (buffer->capacity() == 0) {
        auto spare = mergeBuffers.find(kSpareKey);
        if (spare != mergeBuffers.end()) {
          buffer->swap(spare->second);
          buffer->clear();
        }
      }
      buffer->resize(static_cast<size_t>(n) + kPduHeaderSize);
    } else {
      if (buffer->size() < kPduHeaderSize) {
        // Its first slice never came: there is no room for the joined header, and what
        // follows would be the tail of a PDU without its head.
        LogError("%s, slice of uniqueId=%d arrived without its first slice, dropped.\n", kName, id);
        buffer->clear();
        return TRANSPORT_FAILED;
      }
      if (buffer->size() - kPduHeaderSize + n > kMaxPduPayload) {
        LogError("%s, joined PDU of uniqueId=%d would exceed %u bytes, dropped.\n", kName, id,
                 kMaxPduPayload);
        buffer->clear();
        return TRANSPORT_FAILED;
      }
      buffer->resize(buffer->size() + n);
    }
  } catch (const std::bad_alloc&) {
    LogError("%s, out of memory while joining uniqueId=%d, PDU dropped.\n", kName, id);
    if (buffer != nullptr) {
      std::vector<uint8_t>().swap(*buffer);
    }
    return TRANSPORT_OUT_OF_MEMORY;
  }
  if (n > 0) {
    memcpy(buffer->data() + buffer->size() - n, payload, n);
  }
  if (slice.sliceFlag != SLICE_FLAG_LAST) {
    return kSliceStored;
  }

  const PduHeader joined = {slice.pduType, static_cast<uint32_t>(buffer->size() - kPduHeaderSize)};
  memcpy(buffer->data(), &joined, sizeof(joined));
  LogVerbose("%s, last slice, type:[%x], size:[%d] uniqueId:[%d]\n", kName, joined.pduType,
             joined.payloadLength, id);
  const int result = eventCallback(event, buffer->data(), static_cast<uint32_t>(buffer->size()));
  buffer->clear();
  // Keep the larger storage as the spare for the next joined PDU, whatever its id; the
  // id itself keeps none.
  try {
    std::vector<uint8_t>& spare = mergeBuffers[kSpareKey];
    if (buffer->capacity() > spare.capacity()) {
      spare.swap(*buffer);
    }
  } catch (const std::bad_alloc&) {
  }
  std::vector<uint8_t>().swap(*buffer);
  return result;
}
