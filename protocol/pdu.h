// The frame that everything between the client process and the agent travels in.
//
// A PDU is an 8-byte header {pduType, payloadLength} and a payload. In memory the client
// handles a PDU through a pointer to its payload; the header sits in the 8 bytes before
// it. All integers are little-endian and packed; the structures below are laid out to
// match the wire exactly and are only ever read from buffers that hold enough bytes.
#ifndef PROTOCOL_PDU_H_
#define PROTOCOL_PDU_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)

struct PduHeader {
  uint32_t pduType;
  uint32_t payloadLength;
};

// Overlays PduHeader for a slice of a PDU that was cut by the sender.
struct SliceHeader {
  uint16_t uniqueId;
  uint8_t sliceFlag;
  uint8_t pduType;
  uint32_t sliceLength;
};

struct StreamHeader {
  uint32_t flag;
  uint32_t type;
  int32_t prnId;
  uint32_t jobId;
  uint32_t size;
};

struct QueryRoute {
  uint32_t marker;
  uint8_t reserved1[16];
  uint8_t hostUuid[16];
  uint8_t reserved2[4];
  uint64_t context;
};

struct EventFrame {
  PduHeader header;
  uint32_t event;
};

#pragma pack(pop)

static_assert(sizeof(PduHeader) == 8);
static_assert(sizeof(SliceHeader) == 8);
static_assert(sizeof(StreamHeader) == 20);
static_assert(sizeof(QueryRoute) == 48);
static_assert(sizeof(EventFrame) == 12);

constexpr uint32_t kPduHeaderSize = sizeof(PduHeader);
constexpr uint32_t kStreamHeaderSize = sizeof(StreamHeader);

enum PduType : uint32_t {
  PDU_TYPE_TASK = 0,
  PDU_TYPE_QUERY = 1,
  PDU_TYPE_STREAM = 2,
  PDU_TYPE_RESERVED = 3,
  PDU_TYPE_EVENT = 4,
};

enum SliceFlag : uint8_t {
  SLICE_FLAG_NONE = 0,
  SLICE_FLAG_FIRST = 1,
  SLICE_FLAG_MIDDLE = 2,
  SLICE_FLAG_LAST = 3,
};

enum TaskType : uint32_t {
  TASK_TYPE_EXCHANGE_PLATFORM = 0,
  TASK_TYPE_EXCHANGE_VERSION = 1,
  TASK_TYPE_START_PRINTER_MONITOR = 2,
  TASK_TYPE_STOP_PRINTER_MONITOR = 3,
  TASK_TYPE_PRINTER_INFO = 4,
  TASK_TYPE_PRINTER_REMOVED = 5,
  TASK_TYPE_SET_DEFAULT_PRINTER = 6,
  TASK_TYPE_REQUEST_CLIENT_INFO = 7,
  TASK_TYPE_CLIENT_INFO = 8,
  TASK_TYPE_STOP_PRINTER_SERVER = 9,
  TASK_TYPE_PRINTER_COUNT = 12,
};

// Stream flags (StreamHeader::flag). 0 marks the job processor's internal quit stream.
enum StreamFlag : uint32_t {
  STREAM_FLAG_QUIT = 0,
  STREAM_FLAG_START = 1,
  STREAM_FLAG_DATA = 2,
  STREAM_FLAG_END = 4,
};

// Stream type value and bits (StreamHeader::type).
constexpr uint32_t kStreamTypePdf = 3;
constexpr uint32_t kStreamTypeHasData = 0x2;
constexpr uint32_t kStreamTypeCompressed = 0x40;
constexpr uint32_t kStreamTypeRaw = 0x100;

constexpr uint32_t kQueryKindResponse = 1;
constexpr uint32_t kQueryRouteMarker = 0xFBC5491D;

// Transport result codes, returned along the send and receive paths.
enum TransportResult : uint32_t {
  TRANSPORT_OK = 0,
  TRANSPORT_FAILED = 1,
  TRANSPORT_NO_HANDLER = 4,
  TRANSPORT_UNSUPPORTED_PDU = 5,
  TRANSPORT_NO_EVENT_CALLBACK = 6,
  TRANSPORT_NO_SEND_CALLBACK = 7,
  TRANSPORT_THREAD_FAILED = 8,
  TRANSPORT_OUT_OF_MEMORY = 9,
};

// Versions are packed as major << 24 | minor << 16 | patch.
constexpr uint32_t MakeVersion(uint32_t major, uint32_t minor, uint32_t patch) {
  return major << 24 | minor << 16 | (patch & 0xFFFF);
}
constexpr uint32_t VersionMajor(uint32_t v) { return v >> 24; }
constexpr uint32_t VersionMinor(uint32_t v) { return (v >> 16) & 0xFF; }
constexpr uint32_t VersionPatch(uint32_t v) { return v & 0xFFFF; }

// Header of the PDU whose payload starts at `payload`.
inline PduHeader* HeaderOf(void* payload) {
  return reinterpret_cast<PduHeader*>(static_cast<uint8_t*>(payload) - kPduHeaderSize);
}
inline const PduHeader* HeaderOf(const void* payload) {
  return reinterpret_cast<const PduHeader*>(static_cast<const uint8_t*>(payload) -
                                            kPduHeaderSize);
}
inline void* PayloadOf(void* frame) { return static_cast<uint8_t*>(frame) + kPduHeaderSize; }

// The slice view of a header (the two share their 8 bytes).
inline SliceHeader AsSliceHeader(const PduHeader& header) {
  SliceHeader slice;
  memcpy(&slice, &header, sizeof(slice));
  return slice;
}

// A frame is a whole PDU when it has no payload or its slice flag is 0.
inline bool IsSlice(const PduHeader& header) {
  return header.payloadLength != 0 && AsSliceHeader(header).sliceFlag != 0;
}

// Zero-filled frame with header {PDU_TYPE_TASK, payloadLength}; returns its payload, or
// null when memory is exhausted (never throws).
void* AllocatePdu(uint32_t payloadLength);
// Zero-filled stream frame with header {PDU_TYPE_STREAM, 20 + dataLength}; null on
// exhaustion or when the length would overflow.
void* AllocateStreamPdu(uint32_t dataLength);
// Releases the whole frame of a payload from AllocatePdu/AllocateStreamPdu/CopyFrame.
// Null is ignored.
void FreePdu(void* payload);
// Copies a received frame (header included, `length` bytes) into a new zero-filled frame
// that FreePdu releases; returns the copy's payload or null. `length` must be at least 8.
void* CopyFrame(const void* frame, uint32_t length);

uint32_t PayloadLength(const void* payload);
// The last 8 payload bytes as a 64-bit value, or 0 when the payload is shorter.
uint64_t QueryContext(const void* payload);
void SetQueryContext(void* payload, uint64_t value);
// The route at the end of a query payload, or null when there is none.
const QueryRoute* QueryRouteOf(const void* payload);

#endif  // PROTOCOL_PDU_H_
