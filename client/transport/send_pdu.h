// The one way the client writes a PDU to its transport: whole, or paced and cut into
// slices when the agent accepts slices and a valid send rate is configured.
//
// Pacing gives a frame of L payload bytes L / rate milliseconds (1 KB = 1000 bytes), so
// the client's traffic stays near the configured rate; a payload above the instance's
// mMaxSliceSize then travels as slices that the receiver joins by uniqueId. The
// instance's semaphore serialises the paced frames of all threads and is held across
// each frame's sleep and write; it is released between slices, so other senders' frames
// may go out between the slices of one PDU.
//
// Threads: any thread may send. The instance outlives every call.
#ifndef CLIENT_TRANSPORT_SEND_PDU_H_
#define CLIENT_TRANSPORT_SEND_PDU_H_

#include <cstddef>
#include <cstdint>

struct TransportInstance;

// Lowest and highest send rate in KB/s that switches pacing on.
inline constexpr uint32_t kMinTxRateKBps = 200;
inline constexpr uint32_t kMaxTxRateKBps = 4000;

// What SendPDU sleeps and allocates with. Tests swap in a recording sleeper or a failing
// allocator; production uses DefaultSendPduEnv().
struct SendPduEnv {
  void (*sleep_ms)(uint32_t ms);
  // Must not throw; null means exhausted.
  void* (*allocate)(size_t bytes);
  void (*release)(void* block);
};

const SendPduEnv& DefaultSendPduEnv();

// Sends the whole PDU `frame` (header and payload; the caller keeps and frees it) through
// instance.sendCallback. Returns a transport result code: 7 without a send callback, 9
// when the slice buffer cannot be had, else what the callback returned for the last frame
// written (0 when all went out). A failed slice stops the PDU there.
uint32_t SendPDU(TransportInstance& instance, const void* frame);
uint32_t SendPDU(TransportInstance& instance, const void* frame, const SendPduEnv& env);

// The sleep a paced frame of `payloadBytes` gets at `kBps`, in milliseconds.
inline uint32_t PacingDelayMs(uint32_t payloadBytes, uint32_t kBps) {
  return kBps == 0 ? 0 : payloadBytes / kBps;
}

#endif  // CLIENT_TRANSPORT_SEND_PDU_H_
